// Stand-in for the firmware link until the real one exists: it registers
// one idle timer so that the mainloop has something to wait on, and a
// signal ends the program within one period.
#include "lumivant.h"
#include "mainloop.h"

#include <cerrno>
#include <new>

struct lumivant_priv {
    uint64_t idle_timer;
};

namespace {

constexpr int k_idle_period_ms = 100;

void idle(uint64_t id, void*)
{
    timer_rearm(id, k_idle_period_ms);
}

} // namespace

lumivant_priv* lumivant_init(unsigned, const char*, const char*)
{
    auto* priv = new (std::nothrow) lumivant_priv();
    if (priv == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    priv->idle_timer = timer_add(k_idle_period_ms, "lumivant_idle", idle, nullptr);
    if (priv->idle_timer == 0) {
        delete priv;
        errno = ENOMEM;
        return nullptr;
    }
    return priv;
}

void lumivant_destroy(lumivant_priv* priv)
{
    if (priv == nullptr)
        return;
    timer_del(priv->idle_timer);
    delete priv;
}
