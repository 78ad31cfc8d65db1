/*
 * Stands in for the firmware link with one that follows a queue of cycles. Each lumivant_init pops
 * a cycle and either fails with its errno or arms a mainloop timer, whose callback end_run plays
 * the cycle's signal and exit bits. The tests call script first, then read the counters and last
 * arguments, which sit in plain globals.
 */
#include "lumivant_double.h"

#include "lumivant.h"
#include "mainloop.h"

#include <cerrno>
#include <csignal>
#include <deque>

struct lumivant_priv {
    link_double::Cycle cycle;
    uint64_t timer;
};

namespace link_double {
namespace {

std::deque<Cycle> g_script;
int g_inits = 0;
int g_destroys = 0;
unsigned g_index = 0;
std::string g_firmware;
std::string g_channel;

constexpr int k_end_after_ms = 3;

void end_run(uint64_t, void* user)
{
    const Cycle& cycle = static_cast<lumivant_priv*>(user)->cycle;
    if (cycle.signal != 0)
        raise(cycle.signal);
    // Bits go out lowest first as indices, not masks: bits 0x5 gives mainloop_exit(0), then
    // mainloop_exit(2).
    for (unsigned bit = 0; bit < 32; ++bit) {
        if (!(cycle.bits & (1u << bit)))
            continue;
        if (bit == MAINLOOP_EXIT_BIT_ERROR)
            mainloop_set_error(cycle.error);
        mainloop_exit(bit);
    }
    // What error lines and calls on the way out leave behind.
    errno = EBADF;
}

} // namespace

void script(const std::vector<Cycle>& cycles)
{
    // Cycles left from an earlier script are dropped, but the last index, firmware and channel
    // stay until the next lumivant_init.
    g_script.assign(cycles.begin(), cycles.end());
    g_inits = 0;
    g_destroys = 0;
}

int inits()
{
    return g_inits;
}

int destroys()
{
    return g_destroys;
}

unsigned lastIndex()
{
    return g_index;
}

std::string lastFirmware()
{
    return g_firmware;
}

std::string lastChannel()
{
    return g_channel;
}

} // namespace link_double

using namespace link_double;

lumivant_priv* lumivant_init(unsigned rproc_index, const char* firmware, const char* channel)
{
    // Counted before the outcome is known, so failed bring-ups are included in inits().
    ++g_inits;
    g_index = rproc_index;
    g_firmware = firmware != nullptr ? firmware : "";
    g_channel = channel != nullptr ? channel : "";
    // Past the end of the script the link fails, so a runaway loop of
    // cycles ends.
    Cycle cycle;
    cycle.fail = true;
    cycle.error = ENODEV;
    if (!g_script.empty()) {
        cycle = g_script.front();
        g_script.pop_front();
    }
    if (cycle.fail) {
        errno = cycle.error;
        return nullptr;
    }
    auto* priv = new lumivant_priv{cycle, 0};
    priv->timer = timer_add(k_end_after_ms, "link_double", end_run, priv);
    return priv;
}

void lumivant_destroy(lumivant_priv* priv)
{
    if (priv == nullptr)
        return;
    ++g_destroys;
    // The timer holds priv as its user pointer, so it goes before the memory does.
    timer_del(priv->timer);
    delete priv;
}
