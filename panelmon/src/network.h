// Network state from NetworkManager over the system bus (GIO's synchronous
// proxies): the Ethernet device, its IPv4 address and texts for its states.
#pragma once

#include <gio/gio.h>

const char* nm_device_state_text(unsigned state);
const char* nm_state_reason_text(unsigned reason);

// Object paths ending in a null entry (free with g_strfreev), or null.
gchar** _nm_get_devices();
// The interface name (free with g_free), or null.
gchar* _nm_get_device_name(GDBusProxy* properties, const char* path);
// Proxy of the Ethernet device's Device interface, or null.
GDBusProxy* nm_get_enet_device_proxy();
// The address dictionary (a{sv}, unref it) shown for the device, or null.
GVariant* _nm_get_ip4_address_array(GDBusProxy* properties);
// The IPv4 address text (free with g_free), or null.
gchar* nm_get_enet_ip_addr();
// Handler of the device proxy's "g-signal".
void handleEnetStateChange(GDBusProxy* proxy, const gchar* sender, const gchar* signal, GVariant* parameters,
                           gpointer user_data);
