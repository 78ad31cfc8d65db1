/*
 * Stands in for the videobuf engine by defining its functions, so the control server can be tested
 * without a device. A call from the server is written down as text, runs the action scripted for
 * that function, if there is one, and returns the scripted result or 0. On success, the functions
 * that hand out data copy a record the test prepared. Everything is kept in globals, so a test
 * calls reset() first, then sets scripts and records, sends its request and compares calls().
 */
#include "engine_calls.h"

#include <cerrno>
#include <map>

namespace engine_calls {

// Handed out by videobuf_play_getstate() only. Starting or stopping playback does not change it,
// so the test sets whatever state it needs.
wire::videobuf_play_params play_state;
wire::videobuf_fileinfo file_info;
play_seek_result seek_result{};

namespace {

// The action runs before the result is returned, which lets a test set errno or log a warning as a
// failing engine call would.
struct Script {
    int result = 0;
    std::function<void()> action;
};

// Keyed by function name without arguments, so a script applies to each later call of that
// function until it is replaced or reset() clears it.
std::map<std::string, Script> g_scripts;
std::vector<std::string> g_calls;
// Only its address is used, as a non-null engine handle; nothing is read from it.
int g_storage;

// Records the call before looking for a script, so calls that are made to fail show up in the list
// too.
int call(const std::string& function, const std::string& args = "")
{
    g_calls.push_back(function + "(" + args + ")");
    auto s = g_scripts.find(function);
    if (s == g_scripts.end())
        return 0;
    // A script may carry a result alone, and calling an empty std::function would throw.
    if (s->second.action)
        s->second.action();
    return s->second.result;
}

std::string play_args(const wire::videobuf_play_params& p)
{
    return "flags=" + std::to_string(p.flags) + " buffer=" + std::to_string(p.buffer) +
           " frame=" + std::to_string(p.frame);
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
    play_state = wire::videobuf_play_params{};
    file_info = wire::videobuf_fileinfo{};
    seek_result = play_seek_result{};
}

// Forgets the calls but keeps scripts and records, for tests that run several requests against one
// setup.
void reset_calls()
{
    g_calls.clear();
}

std::vector<std::string> calls()
{
    return g_calls;
}

void script(const std::string& function, int result, std::function<void()> action)
{
    g_scripts[function] = Script{result, std::move(action)};
}

} // namespace engine_calls

using namespace engine_calls;

videobuf_engine* videobuf_init(const char*, const wire::vbuf_config*)
{
    // A script with any result other than 0 makes the creation fail with a null engine.
    return call("videobuf_init") == 0 ? handle() : nullptr;
}

void videobuf_destroy(videobuf_engine*)
{
    call("videobuf_destroy");
}

int videobuf_start(videobuf_engine*)
{
    return call("videobuf_start");
}

int videobuf_record_start(videobuf_engine*, const wire::videobuf_record_params* p)
{
    return call("videobuf_record_start", "flags=" + std::to_string(p->flags) + " buffer=" + std::to_string(p->buffer) +
                                             " user=" + std::to_string(p->user_data));
}

int videobuf_record_stop(videobuf_engine*)
{
    return call("videobuf_record_stop");
}

int videobuf_record_getstate(videobuf_engine*, wire::videobuf_record_state*)
{
    return call("videobuf_record_getstate");
}

// A fixed answer that is not recorded, so a state query by the caller does not disturb the
// expected call list.
int videobuf_is_recording(videobuf_engine*)
{
    return 0;
}

int videobuf_is_playing(videobuf_engine*)
{
    return 0;
}

int videobuf_getfiles(videobuf_engine*)
{
    return call("videobuf_getfiles");
}

int videobuf_getfileinfo(videobuf_engine*, uint32_t index, wire::videobuf_fileinfo* out)
{
    int r = call("videobuf_getfileinfo", std::to_string(index));
    // The output is left alone on failure, so a server that ignored the result would send a record
    // nobody filled.
    if (r == 0)
        *out = file_info;
    return r;
}

int videobuf_file_reset(videobuf_engine*, int index)
{
    return call("videobuf_file_reset", std::to_string(index));
}

int videobuf_play_start(videobuf_engine*, wire::videobuf_play_params* p, uint64_t* data)
{
    // The suffix appears only when a data pointer is passed, so an expected text without it also
    // checks that the server passes null.
    return call("videobuf_play_start", play_args(*p) + (data != nullptr ? " data" : ""));
}

int videobuf_play_pause(videobuf_engine*)
{
    return call("videobuf_play_pause");
}

int videobuf_play_seek(videobuf_engine*, const uint32_t* seek, play_seek_result* out)
{
    int r = call("videobuf_play_seek", std::to_string(*seek));
    if (r == 0 && out != nullptr)
        *out = seek_result;
    return r;
}

int videobuf_play_getstate(videobuf_engine*, wire::videobuf_play_params* inout)
{
    int r = call("videobuf_play_getstate");
    if (r == 0)
        *inout = play_state;
    return r;
}

int videobuf_play_mark(videobuf_engine*, const wire::videobuf_mark_params* p)
{
    return call("videobuf_play_mark", "buffer=" + std::to_string(p->buffer) + " type=" + std::to_string(p->type) +
                                          " position=" + std::to_string(p->position));
}

int videobuf_play_stop(videobuf_engine*, const wire::videobuf_play_params* p)
{
    return call("videobuf_play_stop", play_args(*p));
}

int videobuf_play_stop_all(videobuf_engine*)
{
    return call("videobuf_play_stop_all");
}

void videobuf_set_register_hook(videobuf_register_hook, void*) {}
