/*
 * Gives the engine's entry points a body that consists of one shared step, call(), plus a little
 * wrapping. An engine function turns its identifying argument into text and hands it to call(),
 * which logs it, runs the scripted action and yields the scripted result. Functions with an
 * out-parameter then copy a prepared record into it, but only on result 0. Log, scripts and
 * records are plain globals without locking, so they belong to one thread and carry over between
 * tests until reset() is called.
 */
#include "engine_double.h"

#include <cerrno>

namespace engine_double {

wire::videobuf_record_state record_state;
wire::videobuf_play_params play_state;
wire::videobuf_fileinfo file_info;
play_seek_result seek_result{};
uint64_t user_data = 0;
wire::vbuf_config last_config;

namespace {

struct Script {
    int result = 0;
    std::function<void()> action;
};

std::map<std::string, Script> g_scripts;
std::vector<std::string> g_calls;
// Only its address is used, as a handle that is not null; there is no engine object behind it.
int g_storage;

// Logs before it looks for a script, so failing calls appear in the log too. Empty args give the
// bare name, while "-1" gives "videobuf_record_start(-1)". The action runs after the logging, so
// an errno it sets is the one left for the caller.
int call(const std::string& function, const std::string& args = "")
{
    g_calls.push_back(args.empty() ? function : function + "(" + args + ")");
    auto s = g_scripts.find(function);
    if (s == g_scripts.end())
        return 0;
    if (s->second.action)
        s->second.action();
    return s->second.result;
}

} // namespace

videobuf_engine* handle()
{
    return reinterpret_cast<videobuf_engine*>(&g_storage);
}

void reset()
{
    g_scripts.clear();
    g_calls.clear();
    record_state = wire::videobuf_record_state{};
    play_state = wire::videobuf_play_params{};
    file_info = wire::videobuf_fileinfo{};
    seek_result = play_seek_result{};
    user_data = 0;
    last_config = wire::vbuf_config{};
}

// Keeps scripts and records, so a test can prepare them first and still see only the calls of the
// next request.
void reset_calls_only()
{
    g_calls.clear();
}

std::vector<std::string> calls()
{
    return g_calls;
}

void script(const std::string& function, int result, std::function<void()> action)
{
    // Replaces the whole entry: script(f, 0) also drops an action set earlier.
    g_scripts[function] = Script{result, std::move(action)};
}

} // namespace engine_double

using namespace engine_double;

// The engine refuses a null handle as the real one does.
#define REFUSE_NULL(engine)          \
    do {                             \
        if ((engine) == nullptr)     \
            return -EINVAL;          \
    } while (0)

videobuf_engine* videobuf_init(const char*, const wire::vbuf_config* conf)
{
    // Copied before the scripted result is known, so a refused configuration is kept as well. conf
    // must not be null.
    last_config = *conf;
    return call("videobuf_init") == 0 ? handle() : nullptr;
}

void videobuf_destroy(videobuf_engine*)
{
    call("videobuf_destroy");
}

int videobuf_start(videobuf_engine* engine)
{
    // The call is logged before the null check. An empty log therefore proves that a handler
    // stopped by itself and did not lean on this refusal.
    int r = call("videobuf_start");
    REFUSE_NULL(engine);
    return r;
}

int videobuf_record_start(videobuf_engine* engine, const wire::videobuf_record_params* params)
{
    int r = call("videobuf_record_start", std::to_string(params->buffer));
    REFUSE_NULL(engine);
    return r;
}

int videobuf_record_stop(videobuf_engine* engine)
{
    int r = call("videobuf_record_stop");
    REFUSE_NULL(engine);
    return r;
}

int videobuf_record_getstate(videobuf_engine* engine, wire::videobuf_record_state* out)
{
    int r = call("videobuf_record_getstate");
    REFUSE_NULL(engine);
    // On failure the caller's record stays untouched, so zeros in a failed answer are the
    // handler's own work.
    if (r == 0)
        *out = record_state;
    return r;
}

int videobuf_getfileinfo(videobuf_engine* engine, uint32_t index, wire::videobuf_fileinfo* out)
{
    // The cast makes an index of 0xFFFFFFFF show as -1 in the log.
    int r = call("videobuf_getfileinfo", std::to_string(static_cast<int>(index)));
    REFUSE_NULL(engine);
    if (r == 0)
        *out = file_info;
    return r;
}

int videobuf_file_reset(videobuf_engine* engine, int index)
{
    int r = call("videobuf_file_reset", std::to_string(index));
    REFUSE_NULL(engine);
    return r;
}

int videobuf_play_start(videobuf_engine* engine, wire::videobuf_play_params* params, uint64_t* data)
{
    int r = call("videobuf_play_start", std::to_string(params->buffer));
    REFUSE_NULL(engine);
    if (r == 0 && data != nullptr)
        *data = user_data;
    return r;
}

int videobuf_play_pause(videobuf_engine* engine)
{
    int r = call("videobuf_play_pause");
    REFUSE_NULL(engine);
    return r;
}

int videobuf_play_seek(videobuf_engine* engine, const uint32_t* seek, play_seek_result* out)
{
    // Logged in decimal: a seek of 0x29 reads "videobuf_play_seek(41)".
    int r = call("videobuf_play_seek", std::to_string(*seek));
    REFUSE_NULL(engine);
    if (r == 0 && out != nullptr)
        *out = seek_result;
    return r;
}

int videobuf_play_getstate(videobuf_engine* engine, wire::videobuf_play_params* inout)
{
    int r = call("videobuf_play_getstate");
    REFUSE_NULL(engine);
    if (r == 0)
        *inout = play_state;
    return r;
}

int videobuf_play_mark(videobuf_engine* engine, const wire::videobuf_mark_params* params)
{
    int r = call("videobuf_play_mark", std::to_string(params->buffer));
    REFUSE_NULL(engine);
    return r;
}

int videobuf_play_stop(videobuf_engine* engine, const wire::videobuf_play_params* params)
{
    int r = call("videobuf_play_stop", std::to_string(params->buffer));
    REFUSE_NULL(engine);
    return r;
}

int videobuf_is_recording(videobuf_engine* engine)
{
    int r = call("videobuf_is_recording");
    REFUSE_NULL(engine);
    return r;
}

int videobuf_is_playing(videobuf_engine* engine)
{
    int r = call("videobuf_is_playing");
    REFUSE_NULL(engine);
    return r;
}
