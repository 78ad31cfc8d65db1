// Network state against a NetworkManager mock on a private bus: the device
// search, the address shown, failed and malformed replies, the text tables
// and the link state reaction.
#include "network.h"
#include "panel.h"
#include "libs_test_support.h"
#include "nm_mock.h"
#include "panel_support.h"

#include "vqe_common/logger.h"

#include <gtest/gtest.h>

using panel_testing::GlibLogCapture;
using vqe_testing::LogCapture;
using vqe_testing::TestRoot;

namespace {

// Owned by the environment below and valid from its SetUp to its TearDown, so tests may use it but
// static initialisers may not.
sim::NmMock* g_nm = nullptr;

// Starts the mock once for all tests, while NetworkTest empties it before each one.
class NmEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        g_nm = new sim::NmMock();
        ASSERT_TRUE(g_nm->start());
    }
    void TearDown() override
    {
        delete g_nm;
        g_nm = nullptr;
    }
};

// Registered during static initialisation, so it is known before the tests run. gtest takes
// ownership of the object and deletes it; the constant is there just to make the call happen.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new NmEnvironment);

class NetworkTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(g_nm->reset()); }

    // Turns the result into a string that can be compared, with "(null)" for no address. The
    // caller owns the returned text, and g_free accepts null.
    std::string address()
    {
        gchar* text = nm_get_enet_ip_addr();
        std::string out = text != nullptr ? text : "(null)";
        g_free(text);
        return out;
    }
    std::string proxyPath()
    {
        GDBusProxy* proxy = nm_get_enet_device_proxy();
        if (proxy == nullptr)
            return "(null)";
        // The path belongs to the proxy, so it is copied before the reference is given up.
        std::string out = g_dbus_proxy_get_object_path(proxy);
        g_object_unref(proxy);
        return out;
    }
    // GLib reports misuse, such as reading a null or wrongly typed variant, as CRITICAL and
    // carries on. Failed steps may warn but must not get that far.
    void expectNoCriticals(const GlibLogCapture& glib)
    {
        for (const std::string& m : glib.messages())
            EXPECT_EQ(m.find("CRITICAL"), std::string::npos) << m;
    }
};

TEST_F(NetworkTest, TheFirstEthernetDeviceGivesTheAddress)
{
    // Does not match and is passed over, so the search has to go beyond the first device in the
    // list.
    g_nm->addDevice("lo");
    const std::string eth0 = g_nm->addDevice("eth0");
    const std::string enp = g_nm->addDevice("enp1s0");
    ASSERT_TRUE(g_nm->setAddresses(eth0, "/org/freedesktop/NetworkManager/IP4Config/1", {"192.0.2.10"}));
    // Also a matching device with an address, but it comes after eth0 and must not win.
    ASSERT_TRUE(g_nm->setAddresses(enp, "/org/freedesktop/NetworkManager/IP4Config/2", {"192.0.2.99"}));
    GlibLogCapture glib;
    EXPECT_EQ(address(), "192.0.2.10");
    EXPECT_EQ(proxyPath(), eth0);
    EXPECT_EQ(glib.countContaining("failed"), 0u);
}

TEST_F(NetworkTest, MatchingNamesAreWordsBeginningWithEthOrEn)
{
    // The name is compared without regard to case, and a match must start a word: the hyphen in
    // br-eth1 begins a new one, while in veth2 and ven the letters sit inside a word.
    struct Case {
        const char* name;
        bool matches;
    } cases[] = {{"eth0", true}, {"enp1s0", true}, {"ENS3", true}, {"br-eth1", true},
                 {"lo", false},  {"wlan0", false}, {"veth2", false}, {"ven", false}};
    for (const Case& c : cases) {
        // Leaves one device per case, so a match cannot come from the one before.
        ASSERT_TRUE(g_nm->reset());
        const std::string path = g_nm->addDevice(c.name);
        ASSERT_TRUE(g_nm->setAddresses(path, "/org/freedesktop/NetworkManager/IP4Config/1", {"192.0.2.5"}));
        EXPECT_EQ(address(), c.matches ? "192.0.2.5" : "(null)") << c.name;
        EXPECT_EQ(proxyPath(), c.matches ? path : "(null)") << c.name;
    }
}

TEST_F(NetworkTest, TheOperatorsAddressIsShownNotTheProfilesLinkLocalOne)
{
    const std::string eth0 = g_nm->addDevice("eth0");
    // The link-local address and the empty entry are skipped, and the first usable address wins:
    // .77 is shown and .78 is not.
    ASSERT_TRUE(g_nm->setAddresses(eth0, "/org/freedesktop/NetworkManager/IP4Config/1",
                                   {"169.254.1.1", "", "192.0.2.77", "192.0.2.78"}));
    EXPECT_EQ(address(), "192.0.2.77");
    ASSERT_TRUE(g_nm->reset());
    const std::string again = g_nm->addDevice("eth0");
    // A link-local address is not a fallback: when there is no other, nothing is shown.
    ASSERT_TRUE(g_nm->setAddresses(again, "/org/freedesktop/NetworkManager/IP4Config/1", {"169.254.1.1"}));
    EXPECT_EQ(address(), "(null)");
    ASSERT_TRUE(g_nm->reset());
    const std::string none = g_nm->addDevice("eth0");
    ASSERT_TRUE(g_nm->setAddresses(none, "/org/freedesktop/NetworkManager/IP4Config/1", {}));
    EXPECT_EQ(address(), "(null)");
}

TEST_F(NetworkTest, NoConfigurationGivesNothingWithoutAMessage)
{
    const std::string eth0 = g_nm->addDevice("eth0");
    // The path "/" is how D-Bus properties commonly say that there is no object, so this is a
    // normal state and not a failure.
    ASSERT_TRUE(g_nm->setAddresses(eth0, "/", {}));
    // Has no configuration property, and reading it would log a failure as below. The empty
    // message list therefore also shows that the search ends at eth0.
    g_nm->addDevice("eth1");
    GlibLogCapture glib;
    EXPECT_EQ(address(), "(null)");
    EXPECT_TRUE(glib.messages().empty());
    // A device without the property at all is a failed read.
    ASSERT_TRUE(g_nm->reset());
    g_nm->addDevice("eth0");
    EXPECT_EQ(address(), "(null)");
    EXPECT_EQ(glib.countContaining("_nm_get_ip4_address_array(): Get(Ip4Config) failed: "), 1u);
}

TEST_F(NetworkTest, ADeviceWithoutANameEndsTheSearch)
{
    // Lacks the Interface property. The search stops here instead of moving on, so the valid
    // address of eth0 behind it is not found.
    g_nm->addRawDevice("broken", "{'State': <uint32 100>}");
    const std::string eth0 = g_nm->addDevice("eth0");
    ASSERT_TRUE(g_nm->setAddresses(eth0, "/org/freedesktop/NetworkManager/IP4Config/1", {"192.0.2.10"}));
    GlibLogCapture glib;
    EXPECT_EQ(address(), "(null)");
    EXPECT_EQ(glib.countContaining("nm_get_enet_ip_addr(): device_name is NULL"), 1u);
    EXPECT_EQ(proxyPath(), "(null)");
    EXPECT_EQ(glib.countContaining("nm_get_enet_device_proxy(): got no device name"), 1u);
    // One failed read for each of the two searches, address() and proxyPath().
    EXPECT_EQ(glib.countContaining("_nm_get_device_name(): Get(Interface) failed: "), 2u);
    expectNoCriticals(glib);
}

TEST_F(NetworkTest, RepliesOfTheWrongTypeAreFailedSteps)
{
    struct Case {
        const char* what;
        const char* device;      // properties of the device
        const char* config;      // properties of its configuration, or null
        // The message expected exactly once, or null where the case makes no claim about messages.
        const char* warning;
    } cases[] = {
        {"name", "{'Interface': <uint32 5>}", nullptr, "Get(Interface) failed: NULL"},
        {"config path", "{'Interface': <'eth0'>, 'Ip4Config': <'not a path'>}", nullptr,
         "Get(Ip4Config) failed: NULL"},
        {"address list", "{'Interface': <'eth0'>, 'Ip4Config': <objectpath '/c/1'>}",
         "{'AddressData': <['192.0.2.1']>}", "Get(AddressData) failed: NULL"},
        {"address text", "{'Interface': <'eth0'>, 'Ip4Config': <objectpath '/c/1'>}",
         "{'AddressData': <[{'address': <uint32 3221225985>}]>}", nullptr},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(g_nm->reset());
        // An empty path would mean that the mock refused the device, and the case would then pass
        // without testing anything.
        ASSERT_NE(g_nm->addRawDevice("d", c.device), "");
        if (c.config != nullptr) {
            ASSERT_TRUE(g_nm->addObject("/c/1", "org.freedesktop.NetworkManager.IP4Config", c.config));
        }
        GlibLogCapture glib;
        EXPECT_EQ(address(), "(null)") << c.what;
        if (c.warning != nullptr) {
            EXPECT_EQ(glib.countContaining(c.warning), 1u) << c.what;
        }
        // A value of the wrong type has to be noticed before it is read as the expected one; GLib
        // would answer such a read with a CRITICAL message.
        expectNoCriticals(glib);
    }
}

TEST_F(NetworkTest, AFailingManagerGivesNothing)
{
    // Replaces the method for the device list with one that raises a D-Bus error, so both searches
    // fail at their first step.
    ASSERT_TRUE(g_nm->addMethod("/org/freedesktop/NetworkManager", "org.freedesktop.NetworkManager", "GetDevices",
                                "", "ao", "raise dbus.exceptions.DBusException('no devices today', "
                                          "name='org.freedesktop.NetworkManager.Failed')"));
    GlibLogCapture glib;
    EXPECT_EQ(address(), "(null)");
    // Counted before proxyPath() is called, because that asks for the devices again and fails in
    // the same way.
    EXPECT_EQ(glib.countContaining("_nm_get_devices(): GetDevices() failed: no devices today"), 1u);
    EXPECT_EQ(proxyPath(), "(null)");
    EXPECT_EQ(glib.countContaining("nm_get_enet_device_proxy(): got no device paths"), 1u);
}

TEST(StateTexts, BothTablesAtTheirBounds)
{
    struct StateCase {
        unsigned state;
        const char* text;
    } states[] = {{0, "ETH: Unknown"},      {9, "ETH: Unknown"},       {10, "ETH: Unmanaged"},
                  {15, "ETH: Unknown"},     {90, "ETH: Secondaries"},  {100, "ETH: Activated"},
                  {120, "ETH: Failed"},     {121, "ETH: Unknown"},     {130, "ETH: Unknown"}};
    // The known states are tens, so 9, 15 and 121 fall just beside or between them and must give
    // the unknown text rather than that of a neighbour.
    for (const StateCase& c : states)
        EXPECT_STREQ(nm_device_state_text(c.state), c.text) << c.state;
    struct ReasonCase {
        unsigned reason;
        const char* text;
    } reasons[] = {{0, "No reason given"},
                   {1, "Unknown error"},
                   {2, "Device is now managed"},
                   {40, "Carrier/link changed"},
                   {67, "The Wi-Fi P2P peer could not be found"},
                   {68, "Unknown error"},
                   {0xffffffff, "Unknown error"}};
    // The reasons run without gaps up to 67. The numbers 68 and 0xffffffff lie past the end and
    // must give the text of reason 1 instead of reading beyond the table.
    for (const ReasonCase& c : reasons)
        EXPECT_STREQ(nm_state_reason_text(c.reason), c.text) << c.reason;
}

TEST(LinkState, ChangesAreLoggedAndAllButSecondariesDrawn)
{
    TestRoot root;
    LogCapture log(root);
    vqe_common::setLogLevel(vqe_common::LOG_LEVEL_DBG);
    unsigned held = 0; // slept in slices
    PanelTiming timing;
    // Adds up the requested pauses instead of sleeping, so the test takes no real time and the
    // hold can be checked exactly.
    timing.sleep = [&](unsigned ms) { held += ms; };
    setPanelTiming(timing);
    testing::internal::CaptureStdout(); // the dump of an unopened display
    // The three numbers are new state, old state and reason: 100 is Activated, 70 is IpConfig and
    // 0 stands for no reason given.
    handleEnetStateChange(nullptr, ":1.1", "StateChanged", g_variant_new("(uuu)", 100u, 70u, 0u), nullptr);
    // State 90, Secondaries, is logged but not drawn, and reason 68 is one past the table.
    handleEnetStateChange(nullptr, ":1.1", "StateChanged", g_variant_new("(uuu)", 90u, 80u, 68u), nullptr);
    // The arguments would be valid, but the signal has another name and so must leave no trace.
    handleEnetStateChange(nullptr, ":1.1", "PropertiesChanged", g_variant_new("(uuu)", 30u, 100u, 40u), nullptr);
    // Capturing starts here so that the single message expected at the end can be put down to the
    // call with two strings.
    GlibLogCapture glib;
    handleEnetStateChange(nullptr, ":1.1", "StateChanged", g_variant_new("(ss)", "a", "b"), nullptr);
    testing::internal::GetCapturedStdout();
    vqe_common::setLogLevel(vqe_common::LOG_LEVEL_INFO);
    // The timing is shared by the whole program, so the default goes back before another test
    // draws something.
    setPanelTiming(PanelTiming());

    std::vector<std::string> lines;
    for (const std::string& t : log.texts()) {
        // Cuts the first word off each line, so that "render: ETH: Activated" leaves the text that
        // was drawn.
        if (t.find("handleEnetStateChange") != std::string::npos || t.rfind("render: ", 0) == 0)
            lines.push_back(t.substr(t.find(' ') + 1));
    }
    // Two state changes logged and one text drawn between them; the other signal and the malformed
    // one add nothing.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "handleEnetStateChange(): new: ETH: Activated, old: ETH: IpConfig, reason: No reason given");
    EXPECT_EQ(lines[1], "ETH: Activated");
    EXPECT_EQ(lines[2],
              "handleEnetStateChange(): new: ETH: Secondaries, old: ETH: IpCheck, reason: Unknown error");
    // The sum over all slices, so the size of a slice may change as long as the whole hold stays
    // at 1500 ms.
    EXPECT_EQ(held, 1500u);
    EXPECT_EQ(glib.messages().size(), 1u);
}

} // namespace
