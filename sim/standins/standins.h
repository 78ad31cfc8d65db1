// Stand-ins of the outside programs behind the self-tests and SSD health,
// installed under a camera root: smartctl, smartd's init script and the
// system test. Each answers from files under <root>/sim/ that tests and
// people write, and records how it was called.
//
//   sim/smart/<disk>.c, <disk>.a        smartctl -c / -a output (disk: sda, sdb)
//   sim/smart/<disk>.<mode>.rc          its exit code (mode c, a, t, X)
//   sim/smart/calls.log                 one line of arguments per call
//   sim/smartd.state                    "running" or "stopped"
//   sim/smartd.stuck                    present: start and stop change nothing
//   sim/smartd.stop_delay               seconds a stop takes (a slow daemon)
//   sim/smartd.log                      one verb per call
//   sim/system_test/text, xml           results (defaults: one passed test)
//   sim/system_test/no_xml              present: no XML result
//   sim/system_test/hold                present: the test keeps running
//   sim/system_test/rc, kill            exit code, or a signal it ends by
//   sim/system_test/calls.log
#pragma once

#include <string>

namespace sim {

// false with the reason in `why`.
bool install_selftest_standins(const std::string& root, std::string* why);

} // namespace sim
