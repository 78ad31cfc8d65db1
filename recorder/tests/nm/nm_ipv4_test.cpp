// The IPv4 requests through the receive path against NetworkManager's mock
// on a private bus: which calls it saw, what the firmware got back.
#include "link_test_support.h"
#include "nm_ipv4.h"
#include "nm_mock.h"

#include <chrono>
#include <gtest/gtest.h>
#include <iostream>
#include <sys/socket.h>

using namespace link_testing;
using sim::LinkMessage;

namespace {

constexpr uint16_t kSetIpv4 = 90;
constexpr uint16_t kGetIpv4 = 91;
const std::string kSettings = "/org/freedesktop/NetworkManager/Settings";
const std::string kManager = "/org/freedesktop/NetworkManager";
// After addCameraProfiles() the DHCP profile is expected at /0 and the static one at /1. A test
// that adds a single profile of its own finds that one at /0, whatever its id.
const std::string kDhcpPath = kSettings + "/0";
const std::string kStaticPath = kSettings + "/1";

class NmIpv4Test : public ::testing::Test {
protected:
    // Order matters: the mock's bus address must be in the environment before any request, and the
    // main loop must exist before the socket is added to it. The recorder's context holds pair[0],
    // the scripted firmware pair[1].
    void SetUp() override
    {
        ASSERT_TRUE(nm_.startIn(root_.path())) << "the NetworkManager mock did not start";
        // Never this machine's bus: the one under this test's root.
        const char* bus = getenv("DBUS_SYSTEM_BUS_ADDRESS");
        // Stops on null here, because the next line compares the pointer with a std::string, which
        // is undefined for a null pointer.
        ASSERT_NE(nullptr, bus);
        ASSERT_EQ("unix:path=" + root_.file("run/dbus/system_bus_socket"), bus);
        nm_set_timing({1000, 1500});
        ASSERT_EQ(0, mainloop_init());
        int pair[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair));
        priv_ = makeContext(pair[0]);
        firmware_.attach(pair[1]);
        ASSERT_EQ(0, poll_add(pair[0], MAINLOOP_DIR_IN, "rpmsg_handler", rpmsg_poll_cb, priv_));
    }
    void TearDown() override
    {
        if (HasFailure())
            std::cerr << "recorder log:\n" << log_.raw();
        // The poll entry goes first: its descriptor is read out of priv_, and its callback was
        // registered with priv_ as argument, so it must not outlive the context or the loop.
        poll_del(priv_->link->msg_fd);
        freeContext(priv_);
        mainloop_destroy();
        nm_set_timing({});
    }

    LinkMessage exchange(uint16_t id, const std::string& payload)
    {
        int tag = firmware_.request(id, std::vector<uint8_t>(payload.begin(), payload.end()));
        EXPECT_GT(tag, 0);
        // The request is handled while this loop runs, for at most 10 seconds. Without an answer
        // the expectation below fails and a default LinkMessage goes back to the caller.
        runUntil([&] { return firmware_.outstanding() == 0; }, 10000);
        LinkMessage answer;
        EXPECT_TRUE(firmware_.answer(tag, answer, 1000));
        return answer;
    }
    // The set request's status and what went to standard output.
    int set(const std::string& text, std::string* out = nullptr)
    {
        testing::internal::CaptureStdout();
        LinkMessage a = exchange(kSetIpv4, text);
        std::string printed = testing::internal::GetCapturedStdout();
        if (out != nullptr)
            *out = printed;
        EXPECT_EQ(8u, a.bytes.size());
        return a.status;
    }
    // The get answer's text, or "failed: <stdout>" for a nonzero status.
    std::string get()
    {
        testing::internal::CaptureStdout();
        LinkMessage a = exchange(kGetIpv4, "");
        std::string printed = testing::internal::GetCapturedStdout();
        // 8 bytes of header and 80 of text are expected even for a failed request. The text ends
        // at its first NUL, or fills all 80 bytes when there is none.
        EXPECT_EQ(88u, a.bytes.size());
        if (a.status != 0)
            return "failed: " + printed;
        std::string text(a.bytes.begin() + 8, a.bytes.end());
        return text.substr(0, text.find('\0'));
    }
    // Counts the calls that alter something: saved profiles and activations. ListConnections is
    // left out, as it only reads.
    size_t changes()
    {
        return nm_.methodCalls(kDhcpPath, "Update2").size() + nm_.methodCalls(kStaticPath, "Update2").size() +
               nm_.methodCalls(kManager, "ActivateConnection").size();
    }

    vqe_testing::TestRoot root_;
    vqe_testing::LogCapture log_{root_};
    sim::NmMock nm_;
    sim::ScriptedFirmware firmware_;
    lumivant_priv* priv_ = nullptr;
};

TEST_F(NmIpv4Test, StaticAndBackToDhcpWithExactCalls)
{
    ASSERT_TRUE(nm_.addCameraProfiles());
    EXPECT_EQ("0 192.0.2.10 24 192.0.2.1", get());

    EXPECT_EQ(0, set("ipv4 1 10.0.0.5 16 10.0.0.1"));
    auto staticUpdates = nm_.methodCalls(kStaticPath, "Update2");
    ASSERT_EQ(1u, staticUpdates.size());
    // 169.254.1.1/24 and 10.0.0.5/16 via 10.0.0.1, as inet_pton gives them.
    EXPECT_NE(std::string::npos, staticUpdates[0].find("[[uint32 16907945, 24, 0], [83886090, 16, 16777226]]"))
        << staticUpdates[0];
    EXPECT_NE(std::string::npos, staticUpdates[0].find("'autoconnect': <true>")) << staticUpdates[0];
    EXPECT_NE(std::string::npos, staticUpdates[0].find("<uint32 1>")) << staticUpdates[0];
    // The other profile must give up autoconnect, or both could come up by themselves later. 33 is
    // 0x01 plus 0x20, in NetworkManager's Update2 flags "to disk" and "block autoconnect".
    auto dhcpUpdates = nm_.methodCalls(kDhcpPath, "Update2");
    ASSERT_EQ(1u, dhcpUpdates.size());
    EXPECT_NE(std::string::npos, dhcpUpdates[0].find("'autoconnect': <false>")) << dhcpUpdates[0];
    EXPECT_NE(std::string::npos, dhcpUpdates[0].find("<uint32 33>")) << dhcpUpdates[0];
    auto activations = nm_.methodCalls(kManager, "ActivateConnection");
    ASSERT_EQ(1u, activations.size());
    // "/" for the device and the specific object leaves both choices to NetworkManager.
    EXPECT_EQ("[<objectpath '" + kStaticPath + "'>, <objectpath '/'>, <objectpath '/'>]", activations[0]);
    // The gateway stands on the link-local entry only; the configuration's
    // "Gateway" gives it.
    EXPECT_EQ("1 10.0.0.5 16 10.0.0.1", get());

    // Recorded calls pile up: without clearing, the counts of 1 below would be 2.
    ASSERT_TRUE(nm_.clearCalls(kStaticPath));
    ASSERT_TRUE(nm_.clearCalls(kDhcpPath));
    ASSERT_TRUE(nm_.clearCalls(kManager));
    EXPECT_EQ(0, set("ipv4 0"));
    dhcpUpdates = nm_.methodCalls(kDhcpPath, "Update2");
    ASSERT_EQ(1u, dhcpUpdates.size());
    EXPECT_NE(std::string::npos, dhcpUpdates[0].find("'autoconnect': <true>"));
    EXPECT_NE(std::string::npos, dhcpUpdates[0].find("<uint32 1>"));
    staticUpdates = nm_.methodCalls(kStaticPath, "Update2");
    ASSERT_EQ(1u, staticUpdates.size());
    EXPECT_NE(std::string::npos, staticUpdates[0].find("'autoconnect': <false>"));
    EXPECT_NE(std::string::npos, staticUpdates[0].find("<uint32 33>"));
    EXPECT_EQ(1u, nm_.methodCalls(kManager, "ActivateConnection").size());
    EXPECT_EQ("0 192.0.2.10 24 192.0.2.1", get());
}

TEST_F(NmIpv4Test, BadTextsFailWithoutAnyCall)
{
    ASSERT_TRUE(nm_.addCameraProfiles());
    // Fields end at every single space, so "ipv4  0" has three of them and a trailing space adds
    // an empty one. With the double space before the last address the count of five still fits,
    // and the empty third argument fails as a netmask.
    const std::pair<std::string, std::string> cases[] = {
        {"ipv4 2", "arg 1 has to be 0 or 1\n"},
        {"ipv4 0 0", "bad number of parameters\n"},
        {"ipv4", "bad number of parameters\n"},
        {"ipv4  0", "bad number of parameters\n"},
        {"ipv4 0 ", "bad number of parameters\n"},
        {"ipv4 3 10.0.0.5 16 10.0.0.1", "arg 1 has to be 0 or 1\n"},
        {"ipv4 1 10.0.0.300 16 10.0.0.1", "arg 2 is not an ip addr\n"},
        {"ipv4 1 10.0.0.5 33 10.0.0.1", "arg 3 is not a netmask\n"},
        {"ipv4 1 10.0.0.5 24a 10.0.0.1", "arg 3 is not a netmask\n"},
        {"ipv4 1 10.0.0.5  10.0.0.1", "arg 3 is not a netmask\n"},
        {"ipv4 1 10.0.0.5 016 10.0.0.1", "arg 3 is not a netmask\n"},
        {"ipv4 1 10.0.0.5 -1 10.0.0.1", "arg 3 is not a netmask\n"},
        {"ipv4 1 10.0.0.5 16 gateway", "arg 4 is not a gateway\n"},
    };
    ASSERT_TRUE(nm_.clearCalls(kSettings));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        std::string out;
        EXPECT_EQ(1, set(c.first, &out));
        EXPECT_EQ(c.second, out);
    }
    // Not even the list of profiles was asked for: the text is checked before the bus is used.
    EXPECT_EQ(0u, nm_.methodCalls(kSettings, "ListConnections").size());
    EXPECT_EQ(0u, changes());
}

TEST_F(NmIpv4Test, TextEndsAtItsFirstNul)
{
    ASSERT_TRUE(nm_.addCameraProfiles());
    // The explicit length of 11 counts six characters, the NUL and "junk"; without it the string
    // would end before the NUL and the test would prove nothing.
    EXPECT_EQ(0, set(std::string("ipv4 0\0junk", 11)));
}

TEST_F(NmIpv4Test, GetCases)
{
    ASSERT_TRUE(nm_.addCameraProfiles(false));
    EXPECT_EQ("failed: unexpected ip configuration\n", get());
    // lan-static with only its link-local address.
    ASSERT_TRUE(nm_.activate(kStaticPath));
    // The link-local address is not reported; the missing address, prefix and gateway read as
    // zeros with status 0, not as an error.
    EXPECT_EQ("1 0.0.0.0 0 0.0.0.0", get());
    // Another profile active: not ours.
    ASSERT_TRUE(nm_.activate(kSettings + "/2"));
    EXPECT_EQ("failed: unexpected ip configuration\n", get());
}

TEST_F(NmIpv4Test, SelectedProfileMissingChangesNothing)
{
    ASSERT_TRUE(nm_.addProfile("{'connection': {'id': <'lan-static'>, 'type': <'802-3-ethernet'>}}"));
    std::string out;
    EXPECT_EQ(1, set("ipv4 0", &out));
    EXPECT_EQ("no profile lan-dhcp, nothing changed\n", out);
    // /0 is lan-static here: it must keep its settings while there is no lan-dhcp to take over.
    EXPECT_EQ(0u, nm_.methodCalls(kSettings + "/0", "Update2").size());
    EXPECT_EQ(0u, nm_.methodCalls(kManager, "ActivateConnection").size());
}

TEST_F(NmIpv4Test, NeitherProfileIsNoError)
{
    ASSERT_TRUE(nm_.addProfile("{'connection': {'id': <'third'>, 'type': <'802-3-ethernet'>}}"));
    // With both profiles absent the request succeeds and activates nothing, unlike the case above
    // where only the selected one is absent.
    EXPECT_EQ(0, set("ipv4 1 10.0.0.5 16 10.0.0.1"));
    EXPECT_EQ(0u, nm_.methodCalls(kManager, "ActivateConnection").size());
}

TEST_F(NmIpv4Test, ProfileWithoutIdFails)
{
    ASSERT_TRUE(nm_.addProfile("{'connection': {'type': <'802-3-ethernet'>}}"));
    std::string out;
    EXPECT_EQ(1, set("ipv4 0", &out));
    // This is libstdc++'s what() text for a key missing from a map, so it holds for that library
    // only.
    EXPECT_EQ("map::at\n", out);
}

TEST_F(NmIpv4Test, AbsentOrSlowNetworkManagerAnswersInTime)
{
    ASSERT_TRUE(nm_.addCameraProfiles());
    // The replaced method answers after 5 seconds, so staying under the 4-second bound below shows
    // that the request gave up waiting.
    ASSERT_TRUE(nm_.addMethod(kSettings, "org.freedesktop.NetworkManager.Settings", "ListConnections", "", "ao",
                              "import time\ntime.sleep(5)\nret = []"));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(1, set("ipv4 0"));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::milliseconds(4000));
    EXPECT_EQ(0u, changes());

    // No NetworkManager at all on the bus.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + root_.file("no-bus")).c_str(), 1);
    EXPECT_EQ(1, set("ipv4 0"));
    EXPECT_EQ(0u, get().find("failed: "));
    // A simulated camera without a bus of its own calls nothing.
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    std::string out;
    EXPECT_EQ(1, set("ipv4 0", &out));
    EXPECT_EQ("no system bus of the simulated camera (DBUS_SYSTEM_BUS_ADDRESS)\n", out);
}

} // namespace
