"""The camera's two network profiles on the NetworkManager mock, loaded into
a running python3-dbusmock networkmanager template (Mock.AddTemplate).

Adds eth0 when missing and the profiles "lan-dhcp" (autoconnect, active on
eth0), "lan-static" (169.254.1.1/24) and "third". Each profile gets Update2
(settings merged into the stored ones, as the camera sends whole
sections); ActivateConnection activates a profile on eth0 with an IPv4
configuration made from its settings: lan-static's addresses, else the
DHCP lease 192.0.2.10/24 via 192.0.2.1. As NetworkManager does, the
gateway stands only on the first "Addresses" entry.
"""

import socket
import struct

import dbus
import dbusmock
from dbusmock.templates import networkmanager as nm

BUS_NAME = 'org.freedesktop.NetworkManager'
MAIN_OBJ = '/org/freedesktop/NetworkManager'
MAIN_IFACE = 'org.freedesktop.NetworkManager'
SYSTEM_BUS = True

ETH0 = '/org/freedesktop/NetworkManager/Devices/eth0'
IP4_IFACE = 'org.freedesktop.NetworkManager.IP4Config'
DHCP_LEASE = ('192.0.2.10', 24, '192.0.2.1')


def _u32(dotted):
    return dbus.UInt32(struct.unpack('=I', socket.inet_aton(dotted))[0])


def _dotted(value):
    return socket.inet_ntoa(struct.pack('=I', int(value)))


def _update2(self, settings, flags):
    for name, section in settings.items():
        if name not in self.settings:
            self.settings[name] = {}
        for key, value in section.items():
            self.settings[name][key] = value
    self.update2_flags.append(int(flags))
    self.EmitSignal(nm.CSETTINGS_IFACE, 'Updated', '', [])
    return dbus.Dictionary({}, signature='sv')


def _lease(settings):
    """(entries [addr, prefix], gateway) of a profile."""
    ipv4 = settings.get('ipv4', {})
    if ipv4.get('method') == 'manual' and 'addresses' in ipv4:
        entries = [(int(e[0]), int(e[1])) for e in ipv4['addresses']]
        gateway = 0
        for e in ipv4['addresses']:
            if int(e[2]) != 0:
                gateway = int(e[2])
                break
        return entries, gateway
    addr, prefix, gw = DHCP_LEASE
    return [(int(_u32(addr)), prefix)], int(_u32(gw))


def _activate(self, conn, dev, specific):
    manager = dbusmock.get_object(MAIN_OBJ)
    # One connection at a time on eth0.
    for active in list(manager.Get(MAIN_IFACE, 'ActiveConnections')):
        nm.RemoveActiveConnection(manager, ETH0, active)
    path = nm.activate_connection(manager, conn, ETH0, specific)
    self.activations.append(str(conn))

    entries, gateway = _lease(dbusmock.get_object(conn).settings)
    self.config_count = getattr(self, 'config_count', 100) + 1
    config = '/org/freedesktop/NetworkManager/IP4Config/%d' % self.config_count
    addresses = dbus.Array(
        [dbus.Array([dbus.UInt32(a), dbus.UInt32(p), dbus.UInt32(gateway if i == 0 else 0)], signature='u')
         for i, (a, p) in enumerate(entries)], signature='au')
    address_data = dbus.Array(
        [dbus.Dictionary({'address': _dotted(a), 'prefix': dbus.UInt32(p)}, signature='sv') for a, p in entries],
        signature='a{sv}')
    manager.AddObject(config, IP4_IFACE, {
        'Addresses': addresses,
        'AddressData': address_data,
        'Gateway': _dotted(gateway) if gateway else '',
    }, [])
    dbusmock.get_object(path).AddProperty(nm.ACTIVE_CONNECTION_IFACE, 'Ip4Config', dbus.ObjectPath(config))
    try:
        dbusmock.get_object(ETH0).AddProperty(nm.DEVICE_IFACE, 'Ip4Config', dbus.ObjectPath(config))
    except dbus.exceptions.DBusException:
        dbusmock.get_object(ETH0).Set(nm.DEVICE_IFACE, 'Ip4Config', dbus.ObjectPath(config))
    return path


def _add_profile(manager, name, ipv4, autoconnect):
    settings = dbus.Dictionary({
        'connection': dbus.Dictionary({
            'id': name, 'type': '802-3-ethernet', 'uuid': 'camera-' + name,
            'autoconnect': dbus.Boolean(False),
        }, signature='sv'),
        'ipv4': dbus.Dictionary(ipv4, signature='sv'),
    }, signature='sa{sv}')
    path = nm.SettingsAddConnection(manager, settings)
    obj = dbusmock.get_object(path)
    obj.settings['connection']['autoconnect'] = dbus.Boolean(autoconnect)
    obj.update2_flags = []
    obj.CameraUpdate2 = _update2
    obj.AddMethod(nm.CSETTINGS_IFACE, 'Update2', 'a{sa{sv}}ua{sv}', 'a{sv}',
                  'ret = self.CameraUpdate2(self, args[0], args[1])')
    return path


def load(mock, parameters):
    manager = dbusmock.get_object(MAIN_OBJ)
    if ETH0 not in [str(d) for d in manager.GetDevices()]:
        nm.AddEthernetDevice(manager, 'eth0', 'eth0', 100)
    manager.activations = []
    manager.CameraActivate = _activate
    manager.AddMethod(MAIN_IFACE, 'ActivateConnection', 'ooo', 'o',
                      'ret = self.CameraActivate(self, args[0], args[1], args[2])')
    dhcp = _add_profile(manager, 'lan-dhcp', {'method': 'auto'}, True)
    _add_profile(manager, 'lan-static', {
        'method': 'manual',
        'addresses': dbus.Array([dbus.Array([_u32('169.254.1.1'), dbus.UInt32(24), dbus.UInt32(0)],
                                            signature='u')], signature='au'),
    }, False)
    _add_profile(manager, 'third', {'method': 'auto'}, False)
    if not parameters.get('inactive', False):
        _activate(manager, dbus.ObjectPath(dhcp), dbus.ObjectPath('/'), dbus.ObjectPath('/'))
        manager.activations = []
