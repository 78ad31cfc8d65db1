// The camera's profiles and the call log of the NetworkManager mock.
#include "nm_mock.h"

#include <cstdio>

namespace sim {

// Loads the template named by NM_CAMERA_PROFILES into the running mock. The parameter dictionary
// is empty by default and holds just "inactive": true when `active` is false, so the template sees
// a key only for the unusual case.
bool NmMock::addCameraProfiles(bool active)
{
    GVariantBuilder parameters;
    g_variant_builder_init(&parameters, G_VARIANT_TYPE("a{sv}"));
    if (!active)
        g_variant_builder_add(&parameters, "{sv}", "inactive", g_variant_new_boolean(TRUE));
    return call("/org/freedesktop/NetworkManager", "AddTemplate",
                g_variant_new("(sa{sv})", NM_CAMERA_PROFILES, &parameters));
}

// An empty result can mean no recorded calls, no connection or a failed request; only the failed
// request leaves a message on stderr. call() cannot serve here because it throws the reply away.
std::vector<std::string> NmMock::methodCalls(const std::string& path, const std::string& method)
{
    std::vector<std::string> out;
    if (connection_ == nullptr)
        return out;
    GError* error = nullptr;
    // The expected reply type makes GDBus report a reply of another shape as an error, so the
    // child lookups below can rely on an array of (number, argument list) entries.
    GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.NetworkManager", path.c_str(),
                                                  "org.freedesktop.DBus.Mock", "GetMethodCalls",
                                                  g_variant_new("(s)", method.c_str()), G_VARIANT_TYPE("(a(tav))"),
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (reply == nullptr) {
        fprintf(stderr, "NmMock: GetMethodCalls on %s failed: %s\n", path.c_str(), error->message);
        g_error_free(error);
        return out;
    }
    GVariant* calls = g_variant_get_child_value(reply, 0);
    for (gsize i = 0; i < g_variant_n_children(calls); ++i) {
        GVariant* call = g_variant_get_child_value(calls, i);
        // Child 0, the number, is skipped. The argument list is an array of variants, so a call
        // with the single string x becomes the text [<'x'>].
        GVariant* args = g_variant_get_child_value(call, 1);
        gchar* text = g_variant_print(args, FALSE);
        // The vector stores its own copy, so the printed text can be freed right after. The child
        // values are new references too and are released in each round.
        out.push_back(text);
        g_free(text);
        g_variant_unref(args);
        g_variant_unref(call);
    }
    g_variant_unref(calls);
    g_variant_unref(reply);
    return out;
}

// Call it just before the action under test, so that methodCalls() on the same object shows that
// action's calls alone.
bool NmMock::clearCalls(const std::string& path)
{
    return call(path, "ClearCalls", g_variant_new("()"));
}

// Uses NetworkManager's own Settings interface, as a real client would, and therefore not call(),
// which addresses the mock interface. Text that does not parse is reported and nothing is sent.
bool NmMock::addProfile(const std::string& settings)
{
    if (connection_ == nullptr)
        return false;
    GError* error = nullptr;
    GVariant* value = g_variant_parse(G_VARIANT_TYPE("a{sa{sv}}"), settings.c_str(), nullptr, nullptr, &error);
    if (value == nullptr) {
        fprintf(stderr, "NmMock: cannot parse %s: %s\n", settings.c_str(), error->message);
        g_error_free(error);
        return false;
    }
    // The one-element tuple is needed because D-Bus arguments travel as a tuple, here (a{sa{sv}}).
    // The new profile's path in the reply is not passed on.
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager/Settings",
        "org.freedesktop.NetworkManager.Settings", "AddConnection", g_variant_new_tuple(&value, 1), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (reply == nullptr) {
        fprintf(stderr, "NmMock: AddConnection failed: %s\n", error->message);
        g_error_free(error);
        return false;
    }
    g_variant_unref(reply);
    return true;
}

// True means that the request was answered without an error; the active connection named in the
// reply is not passed on. `connection` must have the form of an object path, since the "o" format
// accepts nothing else.
bool NmMock::activate(const std::string& connection)
{
    if (connection_ == nullptr)
        return false;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager",
        "org.freedesktop.NetworkManager", "ActivateConnection",
        g_variant_new("(ooo)", connection.c_str(), "/", "/"), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (reply == nullptr) {
        fprintf(stderr, "NmMock: ActivateConnection failed: %s\n", error->message);
        g_error_free(error);
        return false;
    }
    g_variant_unref(reply);
    return true;
}

} // namespace sim
