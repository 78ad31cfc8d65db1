/*
 * Blocking D-Bus calls ask NetworkManager which device is Ethernet and which IPv4 address to show
 * for it, and a signal handler turns that device's state changes into panel text. A lookup lists
 * the device paths, opens a properties proxy for one path at a time, reads the interface name and
 * stops at the first Ethernet match. The address then comes from the IPv4 configuration object
 * that the device points to. Failures are logged and come back as null. Nothing is cached between
 * calls, and what the lookups return belongs to the caller.
 */
#include "network.h"

#include "panel.h"

#include "vqe_common/logger.h"

#include <cstring>

namespace {

constexpr char kNmName[] = "org.freedesktop.NetworkManager";
constexpr char kNmPath[] = "/org/freedesktop/NetworkManager";
constexpr char kNmInterface[] = "org.freedesktop.NetworkManager";
constexpr char kDeviceInterface[] = "org.freedesktop.NetworkManager.Device";
constexpr char kIp4Interface[] = "org.freedesktop.NetworkManager.IP4Config";
constexpr char kPropertiesInterface[] = "org.freedesktop.DBus.Properties";
constexpr char kSourceFile[] = "network.cpp";
// NetworkManager's profile address for static mode; never the operator's.
constexpr char kProfileAddress[] = "169.254.1.1";
// The handler logs this state but does not draw it; the value must stay in step with case 90 in
// nm_device_state_text().
constexpr unsigned kSecondariesState = 90;

// "what failed" with the D-Bus error text (remote prefix stripped), or NULL
// when no error came back (a reply of the wrong type).
void warnFailed(int line, const char* function, const char* what, GError* error)
{
    // Takes ownership of the error and frees it, so a caller must not touch its pointer
    // afterwards. The line is passed in because __LINE__ here would name this helper instead of
    // the place that failed.
    if (error != nullptr) {
        g_dbus_error_strip_remote_error(error);
        g_warning("%s:%d %s(): %s: %s", kSourceFile, line, function, what, error->message);
        g_error_free(error);
    } else {
        g_warning("%s:%d %s(): %s: NULL", kSourceFile, line, function, what);
    }
}

// The caller owns the proxy and releases it with g_object_unref. The call blocks until the proxy
// is ready or has failed, and `error` must point to a null GError on entry.
GDBusProxy* newProxy(const char* path, const char* interface, GError** error)
{
    return g_dbus_proxy_new_for_bus_sync(G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_NONE, nullptr, kNmName, path,
                                         interface, nullptr, error);
}

// Get(interface, name) on a properties proxy: the inner value if it has
// `type`, else null (error set when the call itself failed).
GVariant* getProperty(GDBusProxy* properties, const char* interface, const char* name, const char* type,
                      GError** error)
{
    // The floating argument tuple is consumed by the call, so it needs no unref; -1 selects the
    // proxy's default timeout.
    GVariant* reply = g_dbus_proxy_call_sync(properties, "Get", g_variant_new("(ss)", interface, name),
                                             G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
    if (reply == nullptr)
        return nullptr;
    GVariant* value = nullptr;
    // Get wraps its answer in a variant inside a tuple, so two layers come off here. Unpacking "v"
    // yields a reference of its own, which is why the value outlives the reply and has to be
    // released when its type is wrong. In that case the error stays null, and warnFailed() prints
    // NULL.
    if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(v)"))) {
        g_variant_get(reply, "(v)", &value);
        if (!g_variant_is_of_type(value, G_VARIANT_TYPE(type))) {
            g_variant_unref(value);
            value = nullptr;
        }
    }
    g_variant_unref(reply);
    return value;
}

bool isEthernetName(const char* name)
{
    // GLib compares case-insensitively with the start of each word in the name, so "eth0" and
    // "enp3s0" match, while "wlan0" and "veth1" do not.
    return g_str_match_string("eth", name, TRUE) || g_str_match_string("en", name, TRUE);
}

// The address text of one dictionary if it is one to show.
const char* shownAddress(GVariant* dictionary)
{
    // "&s" borrows the string from the dictionary, so the result is valid only while the caller
    // keeps its reference. A missing key or a value that is not a string makes the lookup fail,
    // and the entry is passed over.
    const char* text = nullptr;
    if (!g_variant_lookup(dictionary, "address", "&s", &text))
        return nullptr;
    if (text[0] == '\0' || strcmp(text, kProfileAddress) == 0)
        return nullptr;
    return text;
}

} // namespace

const char* nm_device_state_text(unsigned state)
{
    // NetworkManager numbers its device states in tens; a value outside the table falls to the
    // default text instead of failing. The strings are literals and must not be freed.
    switch (state) {
    case 10: return "ETH: Unmanaged";
    case 20: return "ETH: Unavailable";
    case 30: return "ETH: Disconnected";
    case 40: return "ETH: Prepare";
    case 50: return "ETH: Config";
    case 60: return "ETH: NeedAuth";
    case 70: return "ETH: IpConfig";
    case 80: return "ETH: IpCheck";
    case 90: return "ETH: Secondaries";
    case 100: return "ETH: Activated";
    case 110: return "ETH: Deactivating";
    case 120: return "ETH: Failed";
    default: return "ETH: Unknown";
    }
}

const char* nm_state_reason_text(unsigned reason)
{
    // The reason number is the index, so the order of the entries is the mapping: entry 0 is "No
    // reason given" and entry 40 is "Carrier/link changed". Inserting a text in the middle would
    // shift the meaning of those after it.
    static const char* const kReasons[] = {
        "No reason given",
        "Unknown error",
        "Device is now managed",
        "Device is now unmanaged",
        "The device could not be readied for configuration",
        "IP configuration could not be reserved (no available address, timeout, etc)",
        "The IP config is no longer valid",
        "Secrets were required, but not provided",
        "802.1x supplicant disconnected",
        "802.1x supplicant configuration failed",
        "802.1x supplicant failed",
        "802.1x supplicant took too long to authenticate",
        "PPP service failed to start",
        "PPP service disconnected",
        "PPP failed",
        "DHCP client failed to start",
        "DHCP client error",
        "DHCP client failed",
        "Shared connection service failed to start",
        "Shared connection service failed",
        "AutoIP service failed to start",
        "AutoIP service error",
        "AutoIP service failed",
        "The line is busy",
        "No dial tone",
        "No carrier could be established",
        "The dialing request timed out",
        "The dialing attempt failed",
        "Modem initialization failed",
        "Failed to select the specified APN",
        "Not searching for networks",
        "Network registration denied",
        "Network registration timed out",
        "Failed to register with the requested network",
        "PIN check failed",
        "Necessary firmware for the device may be missing",
        "The device was removed",
        "NetworkManager went to sleep",
        "The device's active connection disappeared",
        "Device disconnected by user or client",
        "Carrier/link changed",
        "The device's existing connection was assumed",
        "The supplicant is now available",
        "The modem could not be found",
        "The Bluetooth connection failed or timed out",
        "GSM Modem's SIM Card not inserted",
        "GSM Modem's SIM Pin required",
        "GSM Modem's SIM Puk required",
        "GSM Modem's SIM wrong",
        "InfiniBand device does not support connected mode",
        "A dependency of the connection failed",
        "Problem with the RFC 2684 Ethernet over ADSL bridge",
        "ModemManager not running",
        "The Wi-Fi network could not be found",
        "A secondary connection of the base connection failed",
        "DCB or FCoE setup failed",
        "Teamd control failed",
        "Modem failed or no longer available",
        "Modem now ready and available",
        "SIM PIN was incorrect",
        "New connection activation was enqueued",
        "The device's parent changed",
        "The device parent's management changed",
        "Problem communicating with Open vSwitch database",
        "A duplicate IP address was detected",
        "The selected IP method is not supported",
        "Configuration of SR-IOV parameters failed",
        "The Wi-Fi P2P peer could not be found",
    };
    static_assert(sizeof kReasons / sizeof kReasons[0] == 68, "reasons 0 to 67");
    // A reason of 68 or more gets the same text as reason 1, so a newer daemon's codes cannot read
    // past the table. The limit here and the one in the assertion have to grow together.
    return reason < 68 ? kReasons[reason] : "Unknown error";
}

gchar** _nm_get_devices()
{
    GError* error = nullptr;
    GDBusProxy* proxy = newProxy(kNmPath, kNmInterface, &error);
    if (proxy == nullptr) {
        warnFailed(__LINE__, __func__, "getting nm dbus proxy failed", error);
        return nullptr;
    }
    GVariant* reply = g_dbus_proxy_call_sync(proxy, "GetDevices", nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    g_object_unref(proxy);
    // The type is checked before the child is taken, since reading a child from a reply of another
    // shape would be invalid. With such a reply there is no GError, and the warning ends in NULL.
    if (reply == nullptr || !g_variant_is_of_type(reply, G_VARIANT_TYPE("(ao)"))) {
        if (reply != nullptr)
            g_variant_unref(reply);
        warnFailed(__LINE__, __func__, "GetDevices() failed", error);
        return nullptr;
    }
    GVariant* paths = g_variant_get_child_value(reply, 0);
    // The paths are copied deeply, so they survive the release of the reply. With no devices the
    // result is an array holding just the null end mark, which callers walk zero times and which
    // differs from the null of a failure.
    gchar** result = g_variant_dup_objv(paths, nullptr);
    g_variant_unref(paths);
    g_variant_unref(reply);
    return result;
}

// Expects a proxy made for a device path with the properties interface, as both callers create it.
// The name is copied, so the variant can be dropped before returning.
gchar* _nm_get_device_name(GDBusProxy* properties, const char*)
{
    GError* error = nullptr;
    GVariant* value = getProperty(properties, kDeviceInterface, "Interface", "s", &error);
    if (value == nullptr) {
        warnFailed(__LINE__, __func__, "Get(Interface) failed", error);
        return nullptr;
    }
    gchar* name = g_variant_dup_string(value, nullptr);
    g_variant_unref(value);
    return name;
}

// Picks the first Ethernet device in NetworkManager's order and returns a new proxy on its Device
// interface. The proxies used in the search speak the properties interface, so they would not
// deliver that device's StateChanged signal.
GDBusProxy* nm_get_enet_device_proxy()
{
    gchar** paths = _nm_get_devices();
    if (paths == nullptr) {
        g_warning("%s:%d %s(): got no device paths", kSourceFile, __LINE__, __func__);
        return nullptr;
    }
    const char* found = nullptr;
    gchar* found_name = nullptr;
    for (gchar** path = paths; *path != nullptr; ++path) {
        GError* error = nullptr;
        GDBusProxy* properties = newProxy(*path, kPropertiesInterface, &error);
        if (properties == nullptr) {
            warnFailed(__LINE__, __func__, "getting property proxy failed", error);
            // A failed lookup ends the search, so devices later in the list are not tried and the
            // result is null.
            break;
        }
        gchar* name = _nm_get_device_name(properties, *path);
        g_object_unref(properties);
        if (name == nullptr) {
            g_warning("%s:%d %s(): got no device name", kSourceFile, __LINE__, __func__);
            break;
        }
        if (isEthernetName(name)) {
            // This pointer borrows from the path array, so the array may be freed only after the
            // device proxy has been made. The name, in contrast, is owned and freed below.
            found = *path;
            found_name = name;
            break;
        }
        g_free(name);
    }
    GDBusProxy* device = nullptr;
    if (found != nullptr) {
        g_debug("%s:%d got ethernet interface : %s", kSourceFile, __LINE__, found_name);
        GError* error = nullptr;
        device = newProxy(found, kDeviceInterface, &error);
        if (device == nullptr)
            warnFailed(__LINE__, __func__, "getting enet proxy failed", error);
    }
    g_free(found_name);
    g_strfreev(paths);
    return device;
}

// Goes from the device to its Ip4Config path, then to that object's AddressData, and returns the
// first entry worth showing. The entry carries its own reference, which the caller releases.
GVariant* _nm_get_ip4_address_array(GDBusProxy* properties)
{
    GError* error = nullptr;
    GVariant* config = getProperty(properties, kDeviceInterface, "Ip4Config", "o", &error);
    if (config == nullptr) {
        warnFailed(__LINE__, __func__, "Get(Ip4Config) failed", error);
        return nullptr;
    }
    const char* config_path = g_variant_get_string(config, nullptr);
    // An object path cannot be empty, so NetworkManager gives "/" for a device without an IPv4
    // configuration. That is an ordinary state, for example without a link, and therefore returns
    // null without a warning.
    if (strcmp(config_path, "/") == 0) {
        g_variant_unref(config);
        return nullptr;
    }
    GDBusProxy* config_properties = newProxy(config_path, kPropertiesInterface, &error);
    // The path text belongs to this variant, so it must live until the proxy has been created from
    // it.
    g_variant_unref(config);
    if (config_properties == nullptr) {
        warnFailed(__LINE__, __func__, "Get(Ip4ConfigProperty) failed", error);
        return nullptr;
    }
    GVariant* addresses = getProperty(config_properties, kIp4Interface, "AddressData", "aa{sv}", &error);
    g_object_unref(config_properties);
    if (addresses == nullptr) {
        warnFailed(__LINE__, __func__, "Get(AddressData) failed", error);
        return nullptr;
    }
    // In static mode NetworkManager lists its profile address first; the
    // operator's address is the one to show.
    GVariant* result = nullptr;
    const gsize count = g_variant_n_children(addresses);
    // The loop stops once an entry is kept, and rejected entries are released as it goes. With the
    // profile address at index 0 and the operator's at index 1, entry 0 is dropped and entry 1 is
    // returned; with the profile address alone the result stays null.
    for (gsize i = 0; i < count && result == nullptr; ++i) {
        GVariant* dictionary = g_variant_get_child_value(addresses, i);
        if (shownAddress(dictionary) != nullptr)
            result = dictionary;
        else
            g_variant_unref(dictionary);
    }
    // The kept entry holds a reference of its own, so releasing the array does not invalidate it.
    g_variant_unref(addresses);
    return result;
}

// Asks NetworkManager afresh on each call, so an address change shows up the next time the default
// text is built. The price is several blocking bus calls on the calling thread.
gchar* nm_get_enet_ip_addr()
{
    gchar** paths = _nm_get_devices();
    if (paths == nullptr)
        return nullptr;
    gchar* address = nullptr;
    for (gchar** path = paths; *path != nullptr; ++path) {
        GError* error = nullptr;
        GDBusProxy* properties = newProxy(*path, kPropertiesInterface, &error);
        if (properties == nullptr) {
            warnFailed(__LINE__, __func__, "getting property proxy failed", error);
            break;
        }
        gchar* name = _nm_get_device_name(properties, *path);
        if (name == nullptr) {
            g_warning("%s:%d %s(): device_name is NULL", kSourceFile, __LINE__, __func__);
            g_object_unref(properties);
            break;
        }
        const bool ethernet = isEthernetName(name);
        g_free(name);
        if (!ethernet) {
            g_object_unref(properties);
            continue;
        }
        GVariant* dictionary = _nm_get_ip4_address_array(properties);
        g_object_unref(properties);
        if (dictionary != nullptr) {
            // The entry was already accepted in _nm_get_ip4_address_array(); this second call
            // fetches its text. It is duplicated because it points into the dictionary released
            // just below.
            const char* text = shownAddress(dictionary);
            if (text != nullptr)
                address = g_strdup(text);
            g_variant_unref(dictionary);
        }
        // The first Ethernet device decides: if it has no address to show, a second one is not
        // consulted.
        break;
    }
    g_strfreev(paths);
    return address;
}

void handleEnetStateChange(GDBusProxy*, const gchar*, const gchar* signal, GVariant* parameters, gpointer)
{
    // "g-signal" fires for whatever signal the proxy receives, so others are dropped here before
    // their parameters are looked at.
    if (signal == nullptr || strcmp(signal, "StateChanged") != 0)
        return;
    // g_variant_get() needs the format to match the value exactly, so another shape is rejected
    // before it is unpacked.
    if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uuu)"))) {
        g_warning("%s:%d %s(): %s: NULL", kSourceFile, __LINE__, __func__, "StateChanged of wrong type");
        return;
    }
    guint32 now = 0, before = 0, reason = 0;
    g_variant_get(parameters, "(uuu)", &now, &before, &reason);
    vqe_common::logInfo("%s:%d %s(): new: %s, old: %s, reason: %s\n", kSourceFile, __LINE__, __func__,
                        nm_device_state_text(now), nm_device_state_text(before), nm_state_reason_text(reason));
    if (now == kSecondariesState)
        return;
    // render() keeps the display for the hold time, and the main loop waits with it. It leaves the
    // remembered page text unchanged, so without the forced refresh an unchanged page would not be
    // redrawn and the state text would stay on the panel.
    render(nm_device_state_text(now), panelTiming().stateHoldMs);
    setForceRefresh();
}
