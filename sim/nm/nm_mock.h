// A NetworkManager on a private system bus for tests: starts sim/nm/nm-mock
// (dbus-daemon and python3-dbusmock's networkmanager template) in a
// directory of its own, points DBUS_SYSTEM_BUS_ADDRESS at it, and shapes
// the mock through its org.freedesktop.DBus.Mock interface. Start one per
// test binary and reset() it between cases.
#pragma once

#include <gio/gio.h>
#include <string>
#include <sys/types.h>
#include <vector>

namespace sim {

class NmMock {
public:
    NmMock() = default;
    ~NmMock();
    NmMock(const NmMock&) = delete;
    NmMock& operator=(const NmMock&) = delete;

    // Starts the bus and the mock (no devices): true when both answer.
    bool start(int timeout_ms = 20000);
    // The same with the bus under `root` (root/run/dbus/system_bus_socket,
    // where a camera root has its system bus).
    bool startIn(const std::string& root, int timeout_ms = 20000);
    void stop();
    const std::string& address() const { return address_; }

    // Back to the template's state: no devices, no configurations.
    bool reset();
    // An activated Ethernet-type device named `iface` (state as given);
    // returns its object path, empty on failure.
    std::string addDevice(const std::string& iface, unsigned state = 100);
    // A device object whose properties are exactly `properties` (a{sv} in
    // GVariant text form), e.g. one without "Interface" or of wrong types.
    std::string addRawDevice(const std::string& name, const std::string& properties);
    // Gives the device an IPv4 configuration listing these addresses in
    // order; `config` "/" sets the path "/" (no configuration).
    bool setAddresses(const std::string& device, const std::string& config,
                      const std::vector<std::string>& addresses);
    // Any object with these properties (GVariant text a{sv}).
    bool addObject(const std::string& path, const std::string& interface, const std::string& properties);
    bool emitStateChanged(const std::string& device, unsigned now, unsigned before, unsigned reason);
    // Replaces a method of an object with python code (dbusmock's AddMethod).
    bool addMethod(const std::string& path, const std::string& interface, const std::string& name,
                   const std::string& in_sig, const std::string& out_sig, const std::string& code);

    // The camera's profiles (camera_profiles.py): eth0, "lan-dhcp" (active
    // unless `active` is false), "lan-static" and "third", with Update2 and
    // an ActivateConnection that gives eth0 an IPv4 configuration.
    bool addCameraProfiles(bool active = true);
    // dbusmock's call log of one object: each call's arguments in GVariant
    // text form, in order.
    std::vector<std::string> methodCalls(const std::string& path, const std::string& method);
    bool clearCalls(const std::string& path);
    // A profile with these settings (GVariant text a{sa{sv}}); NetworkManager's
    // own ActivateConnection of the camera profiles for a connection path.
    bool addProfile(const std::string& settings);
    bool activate(const std::string& connection);

private:
    bool launch(const std::string& root, const std::string& logs, int timeout_ms);
    bool call(const std::string& path, const char* method, GVariant* args);

    std::string dir_;
    std::string address_;
    pid_t pid_ = -1;
    GDBusConnection* connection_ = nullptr;
};

} // namespace sim
