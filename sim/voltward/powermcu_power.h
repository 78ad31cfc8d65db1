// The power service's answers taken from the power microcontroller model, as
// the real service asks the chip. A chip in its boot loader answers nothing,
// so neither does the service.
#pragma once

#include "powermcu.h"
#include "voltward_service.h"

namespace sim {

class PowerMcuPower : public PowerBackend {
public:
    explicit PowerMcuPower(const std::string& root) : store_(root) {}

    bool available() override { return !store_.read().boot_loader; }
    std::string version() override { return store_.read().version; }
    std::string errorLog() override { return store_.read().error_log; }
    int voltageMv() override { return store_.read().voltage_mv; }
    int fan() override { return store_.read().fan; }
    void clearErrorLog() override { change([](PowerMcuState& s) { s.error_log.clear(); }); }
    void setFan(int percent) override { change([&](PowerMcuState& s) { s.fan = percent; }); }
    void setTemperature(float celsius) override { change([&](PowerMcuState& s) { s.temperature = celsius; }); }
    void watchdogOff() override { change([](PowerMcuState& s) { s.watchdog = false; }); }

private:
    // The boot loader takes no commands from the service.
    void change(const std::function<void(PowerMcuState&)>& what)
    {
        store_.modify([&](PowerMcuState& s) {
            if (!s.boot_loader)
                what(s);
        });
    }

    PowerMcuStore store_;
};

} // namespace sim
