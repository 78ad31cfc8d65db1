// Firmware loading and link bring-up against the simulated board, with the
// scripted firmware end in place of a firmware process.
#include "link_test_support.h"

#include "board.h"
#include "ws_bridge.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <dirent.h>
#include <gtest/gtest.h>
#include <iostream>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

using namespace link_testing;
using sim::LinkMessage;
using vqe_testing::readWholeFile;

namespace {

constexpr int kWait = 5000;

class LumivantTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Endpoint names carry a number that grows with each bring-up in the process. Most tests
        // here expect vbuf_ctrl_ep1, so the state is set back first.
        lumivant_reset_process_state();
        lumivant_timing timing;
        // Long enough for a board slowed down by a loaded machine: it may
        // take seconds to start or stop its firmware.
        timing.state_poll_ms = 100;
        // 200 reads 100 ms apart allow up to 20 s for a change of state.
        timing.state_tries = 200;
        timing.settle_ms = 0;
        lumivant_set_timing(timing);
        // Bring-up checks for this file before it writes anything, so it has to exist; its content
        // does not matter to the scripted firmware.
        root_.writeFile("lib/firmware/lumivant-firmware.elf", "elf");
        sim::BoardOptions o;
        o.root = root_.path();
        o.sda_size = 0;
        o.in_process = firmware_.hooks();
        board_ = std::make_unique<sim::Board>(o);
        std::string error;
        ASSERT_EQ(0, board_->start(&error)) << error;
        ASSERT_EQ(0, mainloop_init());
        ws_init(); // one per process, kept open
        // Counted last, when the board, the loop and ws_init() hold their descriptors. Whatever a
        // test finds above this number was left open by the link.
        descriptors_ = openDescriptors();
    }
    void TearDown() override
    {
        // The captured log is printed for failed tests only.
        if (HasFailure())
            std::cerr << "recorder log:\n" << log_.raw();
        mainloop_destroy();
        board_.reset();
        // Timing and message handlers belong to the process and not to the fixture, so both are
        // put back for the next test.
        lumivant_set_timing(lumivant_timing{});
        for (int id = 0; id < 128; ++id)
            rpmsg_set_handler(static_cast<uint16_t>(id), nullptr);
    }

    lumivant_priv* init() { return lumivant_init(0, "lumivant-firmware.elf", "vbuf_ctrl"); }
    std::string file(const std::string& relative) { return readWholeFile(root_.file(relative)); }
    std::string state() { return file("sys/class/remoteproc/remoteproc0/state"); }
    std::string endpointName(int n) { return file("sys/class/rpmsg/rpmsg_ctrl0/rpmsg" + std::to_string(n) + "/name"); }

    // The board runs in this process: its ends close a moment later.
    bool descriptorsBack()
    {
        return vqe_testing::waitUntil([&] { return openDescriptors() == descriptors_; }, kWait);
    }

    vqe_testing::TestRoot root_;
    vqe_testing::LogCapture log_{root_};
    sim::ScriptedFirmware firmware_;
    // Declared after firmware_, whose hooks it was given, so it is destroyed first even if
    // TearDown has not reset it.
    std::unique_ptr<sim::Board> board_;
    int descriptors_ = 0;
};

} // namespace

TEST_F(LumivantTest, BringsTheLinkUpInOrderAndTearsItDown)
{
    root_.writeFile("tmp/display/selftest_start", "Selftest running...");
    root_.writeFile("tmp/system_test.txt", "old");
    lumivant_priv* priv = init();
    ASSERT_NE(nullptr, priv);

    // Each file holds exactly what was written.
    EXPECT_EQ("lumivant-firmware.elf", file("sys/class/remoteproc/remoteproc0/firmware"));
    EXPECT_EQ("running\n", state());
    EXPECT_EQ("rpmsg_chrdev", file(std::string("sys/class/remoteproc/remoteproc0/virtio0/") + sim::kChannelDir +
                                   "/driver_override"));
    EXPECT_EQ(sim::kChannelDir, file("sys/bus/rpmsg/drivers/rpmsg_chrdev/bind"));
    EXPECT_EQ("vbuf_ctrl_ep1\n", endpointName(0));
    EXPECT_EQ("rpmsg_char\n", file("sim/modprobe.log"));
    // Leftover self-test results of an earlier run are gone.
    EXPECT_NE(0, access(root_.file("tmp/display/selftest_start").c_str(), F_OK));
    EXPECT_NE(0, access(root_.file("tmp/system_test.txt").c_str(), F_OK));

    // RPMSG_LINK_OPEN is the first thing the firmware hears.
    ASSERT_TRUE(firmware_.wait_received(110, 1, kWait));
    // A bare header of 8 bytes. Its first byte 0xdd is 221 = 2 * 110 + 1: the message id sits
    // above a low bit that is set here.
    EXPECT_EQ(std::vector<uint8_t>({0xdd, 0, 0, 0, 0, 0, 0, 0}), firmware_.received().front().bytes);
    // The relay line gives the length and then the same eight bytes in hex.
    EXPECT_EQ("L>F 8 dd00000000000000", board_->relay_lines().front());

    // Up: a ping is answered through the mainloop.
    int tag = firmware_.request(80);
    // The ping needs the loop to run, because the recorder reads its endpoint from there.
    runUntil([&] { return firmware_.outstanding() == 0; });
    LinkMessage answer;
    EXPECT_TRUE(firmware_.answer(tag, answer, 1000));

    lumivant_destroy(priv);
    // Message 111 can only be heard while the processor still runs, so the link has to send it
    // before the stop.
    ASSERT_TRUE(firmware_.wait_received(111, 1, kWait));
    EXPECT_EQ("offline\n", state());
    EXPECT_FALSE(board_->firmware_running());
    EXPECT_NE(0, access(root_.file("dev/rpmsg0").c_str(), F_OK));
    EXPECT_TRUE(descriptorsBack());
    EXPECT_TRUE(firmware_.problems().empty());
}

TEST_F(LumivantTest, AMessageOverTheEndpointsLimitIsLostWithItsLine)
{
    lumivant_priv* priv = init();
    ASSERT_NE(nullptr, priv);
    ASSERT_TRUE(firmware_.wait_received(110, 1, kWait));
    // 489 bytes and the 8 of the header make 497, one more than the 496 that a 512-byte rpmsg
    // buffer leaves after its own 16-byte header.
    std::vector<uint8_t> big = sim::link_message(112, true, 0, 0, std::vector<uint8_t>(489, 'x'));
    log_.fresh();
    rpmsg_send(priv, big.data(), big.size());
    EXPECT_TRUE(hasLine(log_.fresh(), "Error sending message towards LumiVant firmware: Message too long (90)."));
    lumivant_destroy(priv);
    // Checked after the teardown, when nothing can still be on its way.
    EXPECT_EQ(0u, firmware_.count_received(112));
}

TEST_F(LumivantTest, EachCycleNamesItsEndpointWithTheNextNumber)
{
    for (int cycle = 1; cycle <= 3; ++cycle) {
        lumivant_priv* priv = init();
        ASSERT_NE(nullptr, priv);
        // The number in the name goes up while the device stays rpmsg0, since each teardown gives
        // its device back.
        EXPECT_EQ("vbuf_ctrl_ep" + std::to_string(cycle) + "\n", endpointName(0));
        lumivant_destroy(priv);
    }
    EXPECT_EQ(3, board_->firmware_starts());
    EXPECT_EQ(3, board_->firmware_stops());
    EXPECT_TRUE(descriptorsBack());
}

TEST_F(LumivantTest, AProcessorLeftRunningIsStoppedBeforeTheLoad)
{
    // The name goes in before "start", because starting loads the firmware named there.
    root_.writeFile("sys/class/remoteproc/remoteproc0/firmware", "lumivant-firmware.elf");
    root_.writeFile("sys/class/remoteproc/remoteproc0/state", "start");
    ASSERT_TRUE(vqe_testing::waitUntil([&] { return state() == "running\n"; }, kWait));

    lumivant_priv* priv = init();
    ASSERT_NE(nullptr, priv);
    // One start by the test and one by init(); the single stop lies between them.
    EXPECT_EQ(2, board_->firmware_starts());
    EXPECT_EQ(1, board_->firmware_stops());
    lumivant_destroy(priv);
}

namespace {
// One way for the bring-up to fail, with the log line and errno it must leave.
struct FailureCase {
    const char* what;
    sim::Faults faults;
    bool remove_firmware_file;
    const char* log;
    int error;    // errno after the failed init: the step's own, 0 when it has none
};
} // namespace

TEST_F(LumivantTest, AFailureAtAnyStepLeavesNothingBehind)
{
    // Builds a Faults with one field changed in place, so that the table can name each fault on
    // its own row.
    auto faults = [](auto set) {
        sim::Faults f;
        set(f);
        return f;
    };
    const FailureCase cases[] = {
        {"missing firmware file", {}, true,
         "Firmware file /lib/firmware/lumivant-firmware.elf not accessible: No such file or directory (2).", ENOENT},
        {"never running", faults([](sim::Faults& f) { f.never_running = true; }), false,
         "Failed to start remote processor", 0},
        {"no channel", faults([](sim::Faults& f) { f.no_channel = true; }), false,
         "Failed to find LumiVant RPMsg channel.", 0},
        {"create refused", faults([](sim::Faults& f) { f.create_ept_errno = ENOMEM; }), false,
         "Failed to create RPMsg endpoint for LumiVant channel: Cannot allocate memory (12).", ENOMEM},
        {"endpoint will not open", faults([](sim::Faults& f) { f.endpoint_open_errno = EACCES; }), false,
         "Failed to open RPMsg endpoint device /dev/rpmsg0: Permission denied (13).", EACCES},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Replaces the whole set, so the fault of the case before does not linger.
        board_->set_faults(c.faults);
        // A processor that never runs is given the camera's eleven reads.
        lumivant_timing timing = lumivant_get_timing();
        // Eleven reads 100 ms apart give up after about a second, where the usual 200 would take
        // 20.
        timing.state_tries = c.faults.never_running ? 11 : 200;
        lumivant_set_timing(timing);
        if (c.remove_firmware_file)
            unlink(root_.file("lib/firmware/lumivant-firmware.elf").c_str());
        std::string firmware_before = file("sys/class/remoteproc/remoteproc0/firmware");
        log_.fresh();
        // A value that no case expects: where 0 is expected, init() must have cleared errno and
        // not just left it alone.
        errno = EBADF;
        EXPECT_EQ(nullptr, init());
        // Compared before the log is read, as that may change errno.
        EXPECT_EQ(c.error, errno);
        auto lines = log_.fresh();
        EXPECT_TRUE(hasLine(lines, c.log));
        EXPECT_EQ("offline\n", state());
        EXPECT_TRUE(descriptorsBack());
        if (c.remove_firmware_file) {
            // Found before anything was written.
            EXPECT_EQ(firmware_before, file("sys/class/remoteproc/remoteproc0/firmware"));
            // Holds because this case comes first in the table; the later ones do start the
            // processor. It has to stay first.
            EXPECT_EQ(0, board_->firmware_starts());
            // Put back for the cases that follow, which must get past this check.
            root_.writeFile("lib/firmware/lumivant-firmware.elf", "elf");
        }
    }
}

TEST_F(LumivantTest, AFailedDestroyIoctlStillClosesEverything)
{
    lumivant_priv* priv = init();
    ASSERT_NE(nullptr, priv);
    sim::Faults f;
    f.destroy_ept_errno = EIO;
    // Set after the bring-up, so that the teardown alone meets the fault.
    board_->set_faults(f);
    log_.fresh();
    lumivant_destroy(priv);
    EXPECT_TRUE(hasLine(log_.fresh(), "Failed to destroy RPMsg endpoint for LumiVant channel: Input/output error (5)."));
    EXPECT_TRUE(descriptorsBack());
    EXPECT_EQ("offline\n", state());
}

TEST_F(LumivantTest, EndpointDevicesFrom128OnAreNeverFound)
{
    // Other drivers' endpoints hold 0..127: ours becomes rpmsg128.
    for (int n = 0; n < 128; ++n)
        root_.writeFile("sys/class/rpmsg/rpmsg_ctrl0/rpmsg" + std::to_string(n) + "/name", "other\n");
    // The endpoint is created, but the search ends at rpmsg127. Bring-up then fails with an
    // endpoint already in place, which has to be cleaned up as well.
    EXPECT_EQ(nullptr, init());
    EXPECT_TRUE(hasLine(log_.texts(), "Unable to find RPMsg endpoint device for rpmsg_ctrl0:vbuf_ctrl_ep1."));
    EXPECT_TRUE(descriptorsBack());
    EXPECT_EQ("offline\n", state());
}

TEST_F(LumivantTest, AnEndpointWhoseNameOnlyBeginsWithOursIsNotOurs)
{
    // "vbuf_ctrl_ep12" begins with "vbuf_ctrl_ep1", so a comparison by prefix would open rpmsg0.
    // The real endpoint gets the next free number, 1.
    root_.writeFile("sys/class/rpmsg/rpmsg_ctrl0/rpmsg0/name", "vbuf_ctrl_ep12\n");
    lumivant_priv* priv = init();
    ASSERT_NE(nullptr, priv);
    EXPECT_EQ("vbuf_ctrl_ep1\n", endpointName(1));
    ASSERT_TRUE(firmware_.wait_received(110, 1, kWait));
    lumivant_destroy(priv);
}

TEST_F(LumivantTest, ChannelFoundByPrefixFirstEntryWins)
{
    root_.makeDirs("x/virtio0/virtio0.vbuf_ctrl.-1.1024");
    root_.makeDirs("x/virtio0/virtio0.vbuf_ctrl.-1.1030");
    root_.makeDirs("x/virtio0/virtio0.other.-1.1024");
    // The directory's own order decides.
    std::string first;
    // The order in which a directory lists its entries is not defined, so the expected name is
    // read from the directory itself and not assumed to be the lower address.
    DIR* d = opendir(root_.file("x/virtio0").c_str());
    while (dirent* e = readdir(d))
        if (first.empty() && std::string(e->d_name).rfind("virtio0.vbuf_ctrl", 0) == 0)
            first = e->d_name;
    closedir(d);
    char out[128];
    // The path is given as on the device and looked up below the test root. out receives the
    // entry's name without the directory.
    ASSERT_EQ(0, finddir("/x/virtio0", "virtio0.vbuf_ctrl", out));
    EXPECT_EQ(first, out);
    // No match and a missing directory give the same -1.
    EXPECT_EQ(-1, finddir("/x/virtio0", "virtio1.", out));
    EXPECT_EQ(-1, finddir("/x/missing", "virtio", out));
}

namespace {

// Stands in for the inventory write worker: it answers once the test lets it.
std::mutex g_gate_mutex;
std::condition_variable g_gate;
// Read and written under g_gate_mutex, so that an opening between the worker's check and its wait
// is not missed.
bool g_gate_open = false;
std::atomic<bool> g_worker_done{false};

void lateWork(rpmsg_work& work)
{
    {
        std::unique_lock<std::mutex> lock(g_gate_mutex);
        g_gate.wait(lock, [] { return g_gate_open; });
    }
    // Replies through the link that the work carries, since the lumivant_priv it was started from
    // may be freed by now.
    rpmsg_reply(*work.link, work.message, work.message, 0, 8);
    // Set after the reply, so true means that the attempt to answer is over.
    g_worker_done = true;
}

void startLateWorker(lumivant_priv* priv, uint8_t* message, size_t length)
{
    // On success the worker owes the answer. If none could be started, the handler answers with
    // the status itself, so the firmware is not left waiting.
    int status = rpmsg_start_worker(priv, message, length, lateWork);
    if (status != 0)
        rpmsg_reply(priv, message, message, status, 8);
}

} // namespace

// A request is parked in a worker, its link is torn down and a second one brought up; then the
// worker is let go. Its answer must be dropped with a log line.
TEST_F(LumivantTest, AWorkerAnsweringAfterDestroyReachesNeitherFreedMemoryNorTheNextEndpoint)
{
    rpmsg_set_handler(100, startLateWorker);
    lumivant_priv* first = init();
    ASSERT_NE(nullptr, first);
    ASSERT_TRUE(firmware_.wait_received(110, 1, kWait));
    int tag = firmware_.request(100, std::vector<uint8_t>(104, 0x5a));
    ASSERT_TRUE(runUntil([] { return rpmsg_active_workers() == 1; }) == 0 || rpmsg_active_workers() == 1);
    // The worker now waits at the gate with the request unanswered.
    ASSERT_EQ(1u, rpmsg_active_workers());

    lumivant_destroy(first); // does not wait for the worker
    lumivant_priv* second = init();
    ASSERT_NE(nullptr, second);
    // The firmware end counts across both bring-ups, so the second opening message makes two.
    ASSERT_TRUE(firmware_.wait_received(110, 2, kWait));
    // Taken once that message has arrived, so that nothing expected can add to the count later.
    size_t heard = firmware_.all_received().size();

    log_.fresh();
    {
        std::lock_guard<std::mutex> lock(g_gate_mutex);
        g_gate_open = true;
    }
    g_gate.notify_all();
    // The main thread reads the new endpoint meanwhile.
    runUntil([] { return g_worker_done.load(); });
    // g_worker_done is set from inside the worker, which may still be finishing; this waits until
    // it no longer counts as active.
    EXPECT_TRUE(rpmsg_wait_workers(kWait));
    EXPECT_TRUE(g_worker_done);
    EXPECT_TRUE(hasLine(log_.fresh(), "Link to LumiVant firmware is closed, dropping message 100."));
    LinkMessage answer;
    // No answer can be awaited here, so a short wait of 100 ms has to do.
    EXPECT_FALSE(firmware_.answer(tag, answer, 100));
    // The second endpoint may have been given the descriptor number of the first. A worker writing
    // to the old number would then show up here as one message more.
    EXPECT_EQ(heard, firmware_.all_received().size());
    lumivant_destroy(second);
}
