/*
 * Forks a helper script, reads the bus address from the script's output file and then talks to the
 * mock over one private D-Bus connection. The shaping methods build a GVariant argument tuple and
 * hand it to call(), which sends a single blocking request and reduces the outcome to true or
 * false. They need a successful start() or startIn() first, because call() refuses to work without
 * a connection. stop() undoes the start in reverse order: connection, process group, then the
 * temporary directory if there is one.
 */
#include "nm_mock.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace sim {

namespace {

constexpr char kManagerPath[] = "/org/freedesktop/NetworkManager";
constexpr char kMockInterface[] = "org.freedesktop.DBus.Mock";
constexpr char kDeviceInterface[] = "org.freedesktop.NetworkManager.Device";

// Returns null after printing the reason when the text does not parse. Passing the type lets the
// parser accept text that cannot be typed by itself: "{}" is a valid empty a{sv} here, but
// ambiguous without the hint.
GVariant* parse(const std::string& type, const std::string& text)
{
    GError* error = nullptr;
    GVariant* value = g_variant_parse(G_VARIANT_TYPE(type.c_str()), text.c_str(), nullptr, nullptr, &error);
    if (value == nullptr) {
        fprintf(stderr, "NmMock: cannot parse %s: %s\n", text.c_str(), error->message);
        g_error_free(error);
    }
    return value;
}

} // namespace

NmMock::~NmMock()
{
    stop();
}

bool NmMock::start(int timeout_ms)
{
    // mkdtemp() replaces the X's in place, so this has to be a writable array and not a pointer to
    // a literal.
    char dir[] = "/tmp/nm.XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return false;
    // Recorded before launch(), so that stop() removes the directory even when the launch fails.
    dir_ = dir;
    return launch(dir_, dir_, timeout_ms);
}

bool NmMock::startIn(const std::string& root, int timeout_ms)
{
    // The root is the caller's: stop() leaves it alone.
    const std::string logs = root + "/run";
    // Creates one level only, so `root` itself must exist; a "run" directory that is already there
    // is fine.
    if (mkdir(logs.c_str(), 0755) != 0 && errno != EEXIST)
        return false;
    return launch(root, logs, timeout_ms);
}

bool NmMock::launch(const std::string& root, const std::string& logs, int timeout_ms)
{
    const std::string out = logs + "/nm-mock.out";
    pid_ = fork();
    if (pid_ < 0)
        return false;
    if (pid_ == 0) {
        if (freopen(out.c_str(), "w", stdout) == nullptr ||
            freopen((logs + "/nm-mock.err").c_str(), "w", stderr) == nullptr)
            _exit(127);
        // Makes the child the leader of a group whose id equals pid_. stop() signals -pid_, which
        // reaches the script together with the processes it started in that group.
        setpgid(0, 0);
        // A test binary that dies takes its bus along.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        execl(NM_MOCK_SCRIPT, NM_MOCK_SCRIPT, root.c_str(), "--no-seed", static_cast<char*>(nullptr));
        // Reached only if execl() fails. _exit() skips the exit handlers and the stdio buffers
        // copied from the parent, which exit() would run and flush a second time.
        _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // The file is read from its beginning in each pass, so a line caught half-written is seen
        // whole in a later one. A line "bus: unix:path=/x" yields the address "unix:path=/x", the
        // prefix being five characters long.
        std::ifstream in(out);
        std::string line;
        bool ready = false;
        while (std::getline(in, line)) {
            if (line.rfind("bus: ", 0) == 0)
                address_ = line.substr(5);
            ready = ready || line == "ready";
        }
        if (ready)
            break;
        int status = 0;
        // WNOHANG makes this a poll: a script that exits early ends the wait at once instead of
        // using up the whole timeout.
        if (waitpid(pid_, &status, WNOHANG) == pid_ || std::chrono::steady_clock::now() > deadline) {
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Code in this process, and children started later, that look up the system bus by this
    // variable now find the mock's bus.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    GError* error = nullptr;
    // A connection of its own, not GLib's shared one, so stop() may close it. The
    // MESSAGE_BUS_CONNECTION flag makes GDBus register with the bus daemon (Hello), without which
    // the daemon would not route the calls.
    connection_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    // pid_ stays set on this failure, so stop() or the destructor still ends the process.
    if (connection_ == nullptr) {
        fprintf(stderr, "NmMock: cannot connect: %s\n", error->message);
        g_error_free(error);
        return false;
    }
    return true;
}

// Each block resets its own field, so a repeated call, such as the destructor's after an explicit
// stop(), finds nothing left to do.
void NmMock::stop()
{
    if (connection_ != nullptr) {
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
        connection_ = nullptr;
    }
    if (pid_ > 0) {
        kill(-pid_, SIGTERM);
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // waitpid() gives 0 while the child is still running. After ten seconds the group is
        // killed outright, and the blocking waitpid() then reaps the child so that no zombie
        // remains.
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(-pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        pid_ = -1;
    }
    if (!dir_.empty()) {
        const std::string command = "rm -rf '" + dir_ + "'";
        if (system(command.c_str()) != 0)
            fprintf(stderr, "NmMock: cannot remove %s\n", dir_.c_str());
        dir_.clear();
    }
}

// Takes over a floating `args` on every path: the send consumes it, and the early return sinks and
// drops it. An invalid object path is turned away first because GDBus would return null without
// setting `error`, and the message below would then read through a null pointer. The reply's
// content is discarded.
bool NmMock::call(const std::string& path, const char* method, GVariant* args)
{
    if (connection_ == nullptr || args == nullptr || !g_variant_is_object_path(path.c_str())) {
        if (args != nullptr)
            g_variant_unref(g_variant_ref_sink(args));
        return false;
    }
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.NetworkManager", path.c_str(),
                                                  kMockInterface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                  10000, nullptr, &error);
    if (reply == nullptr) {
        fprintf(stderr, "NmMock: %s on %s failed: %s\n", method, path.c_str(), error->message);
        g_error_free(error);
        return false;
    }
    g_variant_unref(reply);
    return true;
}

bool NmMock::reset()
{
    // Reset belongs to the template's main object, above the manager.
    return call("/org/freedesktop", "Reset", g_variant_new("()"));
}

// For "eth0.1" the object is named eth0_1 while the interface name passed along stays "eth0.1".
// Names that differ only in replaced characters, such as "eth0.1" and "eth0-1", end up at the same
// path. The path is put together here because call() drops the reply.
std::string NmMock::addDevice(const std::string& iface, unsigned state)
{
    // The object path takes the name with what a path cannot hold replaced.
    std::string name = iface;
    for (char& c : name) {
        if (!g_ascii_isalnum(c) && c != '_')
            c = '_';
    }
    if (!call(kManagerPath, "AddEthernetDevice", g_variant_new("(ssi)", name.c_str(), iface.c_str(), state)))
        return "";
    return std::string(kManagerPath) + "/Devices/" + name;
}

// `name` goes into the path unchanged, unlike in addDevice(), so it must already be a valid path
// element.
std::string NmMock::addRawDevice(const std::string& name, const std::string& properties)
{
    const std::string path = std::string(kManagerPath) + "/Devices/" + name;
    return addObject(path, kDeviceInterface, properties) ? path : "";
}

bool NmMock::addObject(const std::string& path, const std::string& interface, const std::string& properties)
{
    GVariant* props = parse("a{sv}", properties);
    if (props == nullptr)
        return false;
    GVariantBuilder methods;
    g_variant_builder_init(&methods, G_VARIANT_TYPE("a(ssss)"));
    // In the format, "@a{sv}" takes the finished value, while the plain "a(ssss)" takes a builder
    // and ends it. The builder is empty, so the object starts without methods of its own.
    return call(kManagerPath, "AddObject",
                g_variant_new("(ss@a{sv}a(ssss))", path.c_str(), interface.c_str(), props, &methods));
}

bool NmMock::setAddresses(const std::string& device, const std::string& config,
                          const std::vector<std::string>& addresses)
{
    if (config != "/") {
        std::ostringstream data;
        data << "{'AddressData': <@aa{sv} [";
        for (size_t i = 0; i < addresses.size(); ++i)
            data << (i ? ", " : "") << "{'address': <'" << addresses[i] << "'>, 'prefix': <uint32 24>}";
        data << "]>}";
        if (!addObject(config, "org.freedesktop.NetworkManager.IP4Config", data.str()))
            return false;
    }
    // Comes after the configuration object exists, so the device does not point at a path with
    // nothing behind it.
    return call(device, "AddProperty",
                g_variant_new("(ssv)", kDeviceInterface, "Ip4Config", g_variant_new_object_path(config.c_str())));
}

bool NmMock::emitStateChanged(const std::string& device, unsigned now, unsigned before, unsigned reason)
{
    // The mock takes signal arguments as an array of variants; their number and types have to
    // match the signature "uuu" given below.
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
    g_variant_builder_add(&args, "v", g_variant_new_uint32(now));
    g_variant_builder_add(&args, "v", g_variant_new_uint32(before));
    g_variant_builder_add(&args, "v", g_variant_new_uint32(reason));
    return call(device, "EmitSignal", g_variant_new("(sssav)", kDeviceInterface, "StateChanged", "uuu", &args));
}

// Sent to the object itself, unlike addObject(), which asks the manager and passes the path as an
// argument, so the object must exist already.
bool NmMock::addMethod(const std::string& path, const std::string& interface, const std::string& name,
                       const std::string& in_sig, const std::string& out_sig, const std::string& code)
{
    return call(path, "AddMethod",
                g_variant_new("(sssss)", interface.c_str(), name.c_str(), in_sig.c_str(), out_sig.c_str(),
                              code.c_str()));
}

} // namespace sim
