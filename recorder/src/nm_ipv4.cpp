// NetworkManager over the system bus: one connection per request, a proxy
// per object on it, properties through "Get". Every call has a time-out of
// its own and the request as a whole one more, so a NetworkManager that
// hangs cannot hold the mainloop past the firmware's ping watchdog. A
// simulated camera talks only to the bus named in DBUS_SYSTEM_BUS_ADDRESS.
#include "nm_ipv4.h"

#include "rpmsg.h"

#include "vqe_common/camera_root.h"
#include "vqe_common/logger.h"
#include "wire/records.h"
#include "wire/rpmsg.h"

#include <sdbus-c++/sdbus-c++.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Reads and switches the camera's IPv4 setup by choosing between two NetworkManager profiles, one
// for DHCP and one for a static address. A set request is text that is split and checked before an
// nm_request opens the bus; switch_profile then finds both profiles, updates and activates the
// wanted one and stops the other from connecting by itself. A get request looks for whichever of
// the two is active and turns its first usable address into text of the form "mode address prefix
// gateway". Failures travel as exceptions up to the two helper functions, which report them and
// return 1.
const char kService[] = "org.freedesktop.NetworkManager";
const char kManager[] = "/org/freedesktop/NetworkManager";
const char kManagerIface[] = "org.freedesktop.NetworkManager";
const char kSettings[] = "/org/freedesktop/NetworkManager/Settings";
const char kSettingsIface[] = "org.freedesktop.NetworkManager.Settings";
const char kConnectionIface[] = "org.freedesktop.NetworkManager.Settings.Connection";
const char kActiveIface[] = "org.freedesktop.NetworkManager.Connection.Active";
const char kIp4Iface[] = "org.freedesktop.NetworkManager.IP4Config";
const char kProperties[] = "org.freedesktop.DBus.Properties";
const char kDhcp[] = "lan-dhcp";
const char kStatic[] = "lan-static";
const char kLinkLocal[] = "169.254.1.1";
constexpr uint32_t kStoreToDisk = 0x1;
// Contains the kStoreToDisk bit as well, so the change to the blocked profile is also saved.
constexpr uint32_t kStoreBlockAutoconnect = 0x21;

using Settings = std::map<std::string, std::map<std::string, sdbus::Variant>>;
using Addresses = std::vector<std::vector<uint32_t>>;

// Shared by all requests: request_ms is read once when a request is created, call_ms before every
// call.
nm_timing g_timing;

// One request's bus connection and deadline. Proxies refer to the connection without owning it, so
// this object must outlive them; each one here is a temporary that ends with its statement.
class nm_request {
public:
    nm_request()
    {
        // With a camera root set, a missing or empty address is an error, because sdbus would
        // otherwise fall back to the host's own system bus.
        if (!vqe_common::cameraRoot().empty()) {
            const char* address = getenv("DBUS_SYSTEM_BUS_ADDRESS");
            if (address == nullptr || *address == '\0')
                throw std::runtime_error("no system bus of the simulated camera (DBUS_SYSTEM_BUS_ADDRESS)");
        }
        // The deadline is fixed before connecting, so time spent opening the bus counts against
        // the request.
        deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_timing.request_ms);
        bus_ = sdbus::createSystemBusConnection();
    }

    // Gives a call the smaller of its own limit and what is left of the request: with 300 ms left
    // and a call limit of 1000 ms it gets 300 ms. Once nothing is left it throws, so no further
    // call is started. Ask for it anew for each call; a stored value would ignore time already
    // used.
    std::chrono::microseconds timeout() const
    {
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            throw std::runtime_error("NetworkManager did not answer in time");
        return std::min(left, std::chrono::microseconds(std::chrono::milliseconds(g_timing.call_ms)));
    }

    std::unique_ptr<sdbus::IProxy> proxy(const std::string& path) { return sdbus::createProxy(*bus_, kService, path); }

    sdbus::Variant get(const std::string& path, const char* iface, const char* name)
    {
        // "Get" returns the property wrapped in a variant; the caller unwraps it with get<T>,
        // which throws when the type does not match.
        sdbus::Variant value;
        proxy(path)->callMethod("Get").onInterface(kProperties).withArguments(iface, name).withTimeout(timeout())
            .storeResultsTo(value);
        return value;
    }

    std::vector<sdbus::ObjectPath> list_connections()
    {
        std::vector<sdbus::ObjectPath> paths;
        proxy(kSettings)->callMethod("ListConnections").onInterface(kSettingsIface).withTimeout(timeout())
            .storeResultsTo(paths);
        return paths;
    }

    Settings get_settings(const std::string& path)
    {
        Settings settings;
        proxy(path)->callMethod("GetSettings").onInterface(kConnectionIface).withTimeout(timeout())
            .storeResultsTo(settings);
        return settings;
    }

    void update(const std::string& path, const Settings& settings, uint32_t flags)
    {
        std::map<std::string, sdbus::Variant> args;
        std::map<std::string, sdbus::Variant> result;
        proxy(path)->callMethod("Update2").onInterface(kConnectionIface).withArguments(settings, flags, args)
            .withTimeout(timeout()).storeResultsTo(result);
    }

    void activate(const std::string& path)
    {
        sdbus::ObjectPath active;
        // The two "/" paths are the bus's way of naming no object, which leaves the choice of
        // device to NetworkManager.
        proxy(kManager)->callMethod("ActivateConnection").onInterface(kManagerIface)
            .withArguments(sdbus::ObjectPath(path), sdbus::ObjectPath("/"), sdbus::ObjectPath("/"))
            .withTimeout(timeout()).storeResultsTo(active);
    }

private:
    std::unique_ptr<sdbus::IConnection> bus_;
    std::chrono::steady_clock::time_point deadline_;
};

// The result is in network byte order, the form NetworkManager uses for its address arrays, so it
// must not be converted before it is sent or passed to dotted. `error` becomes the exception text
// when `text` is not a dotted IPv4 address.
uint32_t address_of(const std::string& text, const char* error)
{
    in_addr a;
    if (inet_pton(AF_INET, text.c_str(), &a) != 1)
        throw std::invalid_argument(error);
    return a.s_addr;
}

std::string dotted(uint32_t value)
{
    in_addr a;
    a.s_addr = value;
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &a, text, sizeof text) == nullptr)
        throw std::invalid_argument("ip addr conversion failed");
    return text;
}

// The text ends at its first NUL or its length; every single blank
// separates, so two blanks make an empty token.
std::vector<std::string> split(const char* text, size_t length)
{
    std::string s(text, strnlen(text, length));
    std::vector<std::string> tokens;
    size_t start = 0;
    for (;;) {
        size_t blank = s.find(' ', start);
        // "a 0" gives two tokens, while "a  0" or "a 0 " gives three, which nm_set_ipv4_addr then
        // rejects by their count. Empty text gives one empty token, so the result is never empty.
        tokens.push_back(s.substr(start, blank == std::string::npos ? std::string::npos : blank - start));
        if (blank == std::string::npos)
            return tokens;
        start = blank + 1;
    }
}

uint32_t prefix_of(const std::string& token)
{
    // The checks run in this order for a reason: at most two digits reach stoul, so it can neither
    // fail nor overflow. "24" and "08" pass, "33", "-1" and "/24" do not.
    if (token.empty() || token.size() > 2 || token.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(token) > 32)
        throw std::invalid_argument("arg 3 is not a netmask");
    return static_cast<uint32_t>(std::stoul(token));
}

// Switches to `selected`, blocking `other`. Both are looked up first: with
// the selected profile missing nothing is changed, so the camera never ends
// up with no profile that connects.
void switch_profile(nm_request& nm, const char* selected, const char* other, Addresses* addresses)
{
    std::string selected_path, other_path;
    Settings selected_settings, other_settings;
    // Reads the settings of each profile in turn, all under the one request deadline. A time-out
    // or a profile without an id throws here, before anything has been changed.
    for (const sdbus::ObjectPath& path : nm.list_connections()) {
        Settings settings = nm.get_settings(path);
        const std::string id = settings.at("connection").at("id").get<std::string>();
        // When several profiles share an id, the first one listed is used and the others are left
        // alone.
        if (id == selected && selected_path.empty()) {
            selected_path = path;
            selected_settings = std::move(settings);
        } else if (id == other && other_path.empty()) {
            other_path = path;
            other_settings = std::move(settings);
        }
    }
    // With neither profile present this returns quietly and the request counts as done; with just
    // the other one present it is an error.
    if (selected_path.empty()) {
        if (other_path.empty())
            return;
        throw std::runtime_error(std::string("no profile ") + selected + ", nothing changed");
    }
    // The static case replaces the whole address list; for DHCP the pointer is null and the stored
    // addresses stay as they are.
    if (addresses != nullptr)
        selected_settings["ipv4"]["addresses"] = sdbus::Variant(*addresses);
    selected_settings["connection"]["autoconnect"] = sdbus::Variant(true);
    // The update has to come before activation, since activating first would bring up the old
    // addresses. The other profile is blocked last, so a failure in either of these two calls
    // leaves its autoconnect setting unchanged.
    nm.update(selected_path, selected_settings, kStoreToDisk);
    nm.activate(selected_path);
    if (!other_path.empty()) {
        other_settings["connection"]["autoconnect"] = sdbus::Variant(false);
        // The complete settings read earlier are sent back with one value changed, because Update2
        // replaces the profile's settings rather than merging them.
        nm.update(other_path, other_settings, kStoreBlockAutoconnect);
    }
}

void nm_set_dhcp(const std::vector<std::string>& tokens)
{
    // The first token is not examined; the mode is the second one, and the token count has already
    // picked this function.
    if (tokens[1] != "0")
        throw std::invalid_argument("arg 1 has to be 0 or 1");
    nm_request nm;
    switch_profile(nm, kDhcp, kStatic, nullptr);
}

void nm_set_static(const std::vector<std::string>& tokens)
{
    if (tokens[1] != "1")
        throw std::invalid_argument("arg 1 has to be 0 or 1");
    // All fields are parsed before the connection is opened, so a bad address, prefix or gateway
    // costs no bus call and changes nothing.
    const uint32_t address = address_of(tokens[2], "arg 2 is not an ip addr");
    const uint32_t prefix = prefix_of(tokens[3]);
    const uint32_t gateway = address_of(tokens[4], "arg 4 is not a gateway");
    Addresses addresses = {{address_of(kLinkLocal, "ip addr conversion failed"), 24,
                            address_of("0.0.0.0", "ip addr conversion failed")},
                           {address, prefix, gateway}};
    nm_request nm;
    switch_profile(nm, kStatic, kDhcp, &addresses);
}

void nm_set_ipv4_addr(const char* text, size_t length)
{
    std::vector<std::string> tokens = split(text, length);
    // The count includes the leading token: two for DHCP, five for static. Checking it here is
    // what lets both functions index their tokens without further tests.
    if (tokens.size() == 2)
        nm_set_dhcp(tokens);
    else if (tokens.size() == 5)
        nm_set_static(tokens);
    else
        throw std::length_error("bad number of parameters");
}

std::string nm_ip4config_to_text(nm_request& nm, const std::string& mode, const std::string& config, bool is_static)
{
    Addresses addresses = nm.get(config, kIp4Iface, "Addresses").get<Addresses>();
    const uint32_t link_local = address_of(kLinkLocal, "ip addr conversion failed");
    for (const std::vector<uint32_t>& entry : addresses) {
        // Skips entries too short to hold address and prefix and, for the static profile, the
        // link-local address that nm_set_static adds, so the caller sees the configured address.
        // Under DHCP a link-local address would be reported.
        if (entry.size() < 2 || (is_static && entry[0] == link_local))
            continue;
        const uint32_t gateway = entry.size() >= 3 ? entry[2] : 0;
        std::string gateway_text;
        if (gateway != 0) {
            gateway_text = dotted(gateway);
        } else {
            // NetworkManager puts the gateway on the first entry only; the
            // configuration's own "Gateway" holds it for all.
            gateway_text = nm.get(config, kIp4Iface, "Gateway").get<std::string>();
            if (gateway_text.empty())
                gateway_text = "0.0.0.0";
        }
        return mode + " " + dotted(entry[0]) + " " + std::to_string(entry[1]) + " " + gateway_text;
    }
    // An active profile without a usable address is not an error: the mode is still reported, with
    // zeros for the rest.
    return mode + " 0.0.0.0 0 0.0.0.0";
}

std::string nm_get_ipv4_addr()
{
    nm_request nm;
    auto active = nm.get(kManager, kManagerIface, "ActiveConnections").get<std::vector<sdbus::ObjectPath>>();
    for (const sdbus::ObjectPath& path : active) {
        const std::string id = nm.get(path, kActiveIface, "Id").get<std::string>();
        // Other active connections are passed over; the first one with either id decides the
        // answer. If neither is active, the request fails instead of reporting zeros.
        if (id == kDhcp || id == kStatic) {
            const bool is_static = id == kStatic;
            auto config = nm.get(path, kActiveIface, "Ip4Config").get<sdbus::ObjectPath>();
            return nm_ip4config_to_text(nm, is_static ? "1" : "0", config, is_static);
        }
    }
    throw std::invalid_argument("unexpected ip configuration");
}

void report(const char* text)
{
    printf("%s\n", text);
    // Flushed at once, so the line is not held back when stdout is a pipe or a file.
    fflush(stdout);
    vqe_common::logWarn("ipv4: %s\n", text);
}

} // namespace

int set_ipv4_addr_helper(const char* text, size_t length)
{
    // No exception may leave this function, since its caller is a message handler without a catch
    // of its own; the second catch covers types not derived from std::exception.
    try {
        nm_set_ipv4_addr(text, length);
        return 0;
    } catch (const std::exception& e) {
        report(e.what());
    } catch (...) {
        report("strange exception");
    }
    return 1;
}

int get_ipv4_addr_helper(void* out, size_t size)
{
    try {
        if (size != wire::ipv4_text::kSize)
            throw std::invalid_argument("get_ipv4_addr bad request ");
        std::string text = nm_get_ipv4_addr();
        // A text of exactly `size` bytes is accepted and then has no terminating NUL. Shorter text
        // leaves the remaining bytes untouched, so the caller clears the buffer beforehand.
        if (text.size() > size)
            throw std::length_error("ip cfg string too large");
        memcpy(out, text.data(), text.size());
        return 0;
    } catch (const std::exception& e) {
        report(e.what());
    } catch (...) {
        report("strange exception");
    }
    return 1;
}

void handle_set_ipv4_addr(lumivant_priv* priv, uint8_t* message, size_t length)
{
    vqe_common::logTrace("Enter %s()\n", __func__);
    // The text length is what remains after the header, so `length` must be at least kHeaderSize;
    // a smaller value would wrap around to a huge one.
    int status = set_ipv4_addr_helper(reinterpret_cast<const char*>(message) + wire::kHeaderSize,
                                      length - wire::kHeaderSize);
    rpmsg_reply(priv, message, message, status, wire::kHeaderSize);
}

void handle_get_ipv4_addr(lumivant_priv* priv, uint8_t* message, size_t)
{
    vqe_common::logTrace("Enter %s()\n", __func__);
    uint8_t* text = message + wire::kHeaderSize;
    // Clears the whole field before the helper fills it, which pads short text with NULs. After a
    // failure the reply keeps its full size and carries zeros instead of request bytes.
    memset(text, 0, wire::ipv4_text::kSize);
    int status = get_ipv4_addr_helper(text, wire::ipv4_text::kSize) == 1 ? get_error() : 0;
    rpmsg_reply(priv, message, message, status, wire::kHeaderSize + wire::ipv4_text::kSize);
}

void nm_set_timing(const nm_timing& timing)
{
    g_timing = timing;
}
