// The request facade over the link: argument checks, state gates, the file
// transfer and the requests whose answers the facade reshapes.
#include "link_fixture.h"

#include <cstring>
#include <fstream>
#include <sys/stat.h>

#include "link/link_standins.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The state a request needs before it is sent. `open` needs the link open; `stopped` and `started`
// also need the video buffer in that state. A shut gate answers 0 without sending, except for
// `open_else_einval`, which answers -22.
enum class Gate { open, stopped, started, open_else_einval };

// One request code with what the gate test needs to know about it. A new request code needs a row
// in the table below to be covered by that test.
struct Row {
    uint32_t code;
    Gate gate;
    uint32_t size;          // 0: no argument
    const char* sends;      // message the open gate sends; null: none
};

// Every request code with its gate and argument size.
const Row rows[] = {
    {RPROC_IOCTL_SHUTDOWN, Gate::open, 4, "RPMSG_SHUTDOWN"},
    {RPROC_IOCTL_SYSTEM_ID, Gate::open, 12, "RPMSG_MAC_ADDRESS"},
    {RPROC_IOCTL_LOADER_VERSION, Gate::open, 32, "RPMSG_LOADER_VERSION"},
    {RPROC_IOCTL_WATCHDOG, Gate::open, 0, "RPMSG_PING"},
    {RPROC_IOCTL_SWITCH_APPIMAGE, Gate::open, 2, "RPMSG_APPIMAGE"},
    {RPROC_IOCTL_POLL, Gate::open, 0, nullptr},
    {RPROC_IOCTL_VBUF_CONFIG, Gate::stopped, 8, "RPMSG_VBUF_CONFIG"},
    {RPROC_IOCTL_VBUF_START, Gate::stopped, 0, "RPMSG_VBUF_START"},
    {RPROC_IOCTL_VBUF_STOP, Gate::open, 0, "RPMSG_VBUF_STOP"},
    {RPROC_IOCTL_VBUF_TERM, Gate::stopped, 0, "RPMSG_VBUF_TERM"},
    {RPROC_IOCTL_RECORD_START, Gate::started, 16, "RPMSG_RECORD_START"},
    {RPROC_IOCTL_RECORD_STOP, Gate::started, 0, "RPMSG_RECORD_STOP"},
    {RPROC_IOCTL_RECORD_INFO, Gate::started, 12, "RPMSG_RECORD_INFO"},
    {RPROC_IOCTL_PLAY, Gate::started, 20, "RPMSG_PLAY"},
    {RPROC_IOCTL_PLAY_PAUSE, Gate::started, 0, "RPMSG_PLAY_PAUSE"},
    {RPROC_IOCTL_PLAY_SEEK, Gate::started, 4, "RPMSG_PLAY_SEEK"},
    {RPROC_IOCTL_PLAY_INFO, Gate::started, 24, "RPMSG_PLAY_INFO"},
    {RPROC_IOCTL_PLAY_MARK, Gate::started, 12, "RPMSG_PLAY_MARK"},
    {RPROC_IOCTL_PLAY_STOP, Gate::started, 20, "RPMSG_PLAY_STOP"},
    {RPROC_IOCTL_FILE_INFO, Gate::started, 36, "RPMSG_FILE_INFO"},
    {RPROC_IOCTL_FILE_FREE, Gate::started, 4, "RPMSG_FILE_FREE"},
    {RPROC_IOCTL_SSD_HEALTH, Gate::open, 10, "RPMSG_SSD_HEALTH"},
    {RPROC_IOCTL_SSD_SELFTEST, Gate::open, 405, "RPMSG_SSD_SELFTEST"},
    {RPROC_IOCTL_GET_IPV4, Gate::open, 80, "RPMSG_GET_IPV4_ADDR"},
    {RPROC_IOCTL_DISABLE_WD, Gate::open, 1, "RPMSG_DISABLE_WATCHDOG"},
    {RPROC_IOCTL_PERSISTENT_LOG, Gate::open, 1, "RPMSG_PERSISTENT_LOG"},
    {RPROC_IOCTL_COPY_LOG, Gate::open, 0, "RPMSG_COPY_LOG"},
    {RPROC_IOCTL_OS_VERSION, Gate::open, 32, "RPMSG_OS_VERSION"},
    {RPROC_IOCTL_SYSERR_CLEAR, Gate::open, 0, "RPCMSG_SYSERR_CLEAR"},
    {RPROC_IOCTL_SELFTEST, Gate::open, 405, "RPMSG_SELFTEST"},
    {RPROC_IOCTL_INVENTORY_READ, Gate::open, 104, "RPCMSG_INVENTORY_READ"},
    {RPROC_IOCTL_INVENTORY_WRITE, Gate::open, 104, "RPCMSG_INVENTORY_WRITE"},
    {RPROC_IOCTL_INVENTORY_ERASE, Gate::open_else_einval, 0, "RPCMSG_INVENTORY_ERASE"},
    {RPROC_IOCTL_BUFFER_CONFIG, Gate::open, 6, "RPMSG_GET_BUFFER_CONFIG"},
};

// Calls the facade on a link that is up and watches what reaches the Linux peer. The usual pattern
// is to note firmware_message_count(), make a call, and look at sent_since() for the messages it
// caused. Answers are bent with run_script_line(): a status, a payload or a text per message name,
// which stays in force until replaced or cleared by "reset all".
class FacadeTest : public LinkTest {
protected:
    // Sets the gate flags so that `g` is open (want_open) or shut.
    void set_gate(Gate g, bool want_open)
    {
        uint32_t& f = rproc_dev.flags;
        // Starts from link open and buffer stopped, which already suits every gate but `started`.
        // Shutting a gate then flips the one flag that matters to it, so the refusal has a single
        // cause.
        f |= RPROC_FLAG_LINK_OPEN;
        f &= ~RPROC_FLAG_VBUF_STARTED;
        if (g == Gate::started)
            f |= RPROC_FLAG_VBUF_STARTED;
        if (!want_open) {
            if (g == Gate::stopped)
                f |= RPROC_FLAG_VBUF_STARTED;
            else if (g == Gate::started)
                f &= ~RPROC_FLAG_VBUF_STARTED;
            else
                f &= ~RPROC_FLAG_LINK_OPEN;
        }
    }

    // A valid argument for a row.
    Bytes arg_for(const Row& r)
    {
        // Zeros are good enough for the other requests. The video buffer configuration is worked
        // out before sending, and a mode without a frame rate is refused, so it needs real values.
        Bytes a(r.size, 0);
        if (r.code == RPROC_IOCTL_VBUF_CONFIG) {
            const rproc_vbuf_config_arg c = {8, 37, 4, 7200};
            std::memcpy(a.data(), &c, sizeof c);
        }
        return a;
    }

    // The name gets the prefix config_ in the peer's store, so "core_settings" lands in
    // product/config_core_settings.
    std::string store_path(const std::string& name, bool persistent = false)
    {
        return dir_ + "/store/" + (persistent ? "persistent/" : "product/") + "config_" + name;
    }

    void put_store_file(const std::string& name, const Bytes& data)
    {
        ::mkdir((dir_ + "/store").c_str(), 0755);
        ::mkdir((dir_ + "/store/product").c_str(), 0755);
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete before the firmware asks for it.
        std::ofstream(store_path(name), std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }

    // A file that cannot be opened gives an empty vector, which then fails the comparison with the
    // expected pattern.
    Bytes read_store_file(const std::string& name)
    {
        std::ifstream in(store_path(name), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }

    // Returns the firmware's messages after its first n.
    std::vector<linkpeer::Record> sent_since(size_t n) const
    {
        std::vector<linkpeer::Record> out;
        size_t i = 0;
        for (const auto& r : peer_->records())
            if (r.from_firmware && i++ >= n)
                out.push_back(r);
        return out;
    }

    // The bytes repeat only every 256, and the chunk size 488 is no multiple of that. A chunk put
    // in the wrong place therefore shows: byte 0 is 1, byte 488 is 201.
    static Bytes pattern(size_t n)
    {
        Bytes b(n);
        for (size_t i = 0; i < n; ++i)
            b[i] = static_cast<uint8_t>(i * 13 + 1);
        return b;
    }
};

TEST_F(FacadeTest, EveryCodeChecksItsArgumentAndItsGate)
{
    bring_up();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.code);
        Bytes arg = arg_for(r);
        const size_t before = firmware_message_count();
        if (r.size != 0) {
            // The gate is open here, so -22 can only come from the argument check. Both a length
            // one too long and a null pointer are tried, and neither may send anything.
            set_gate(r.gate, true);
            Bytes longer(r.size + 1, 0);
            EXPECT_EQ(do_dev_ioctl(&rproc_dev, r.code, longer.data(), r.size + 1), -22);
            EXPECT_EQ(do_dev_ioctl(&rproc_dev, r.code, nullptr, r.size), -22);
            EXPECT_EQ(firmware_message_count(), before);
        }

        set_gate(r.gate, false);
        // A shut gate mostly answers 0, just like success. The 0xee filling proves that the
        // caller's buffer was left as it was, so a caller cannot tell from the result alone that
        // nothing was fetched.
        Bytes untouched(arg.size(), 0xee);
        const int shut = do_dev_ioctl(&rproc_dev, r.code, r.size ? untouched.data() : nullptr, r.size);
        EXPECT_EQ(shut, r.gate == Gate::open_else_einval ? -22 : 0);
        EXPECT_EQ(untouched, Bytes(arg.size(), 0xee));
        EXPECT_EQ(firmware_message_count(), before);

        set_gate(r.gate, true);
        EXPECT_EQ(do_dev_ioctl(&rproc_dev, r.code, r.size ? arg.data() : nullptr, r.size), 0);
        const auto sent = sent_since(before);
        // Exactly one message per request. POLL is the row without a name and must send none.
        if (r.sends) {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].name, r.sends);
        } else {
            EXPECT_TRUE(sent.empty());
        }
    }
    // Two codes that are not in the table: they answer -22 even with the link open.
    EXPECT_EQ(do_dev_ioctl(&rproc_dev, 2, nullptr, 0), -22);
    EXPECT_EQ(do_dev_ioctl(&rproc_dev, 999, nullptr, 0), -22);
    EXPECT_EQ(peer_->problem_count(), 0u);
}

TEST_F(FacadeTest, WrappersWithoutALinkDevice)
{
    // No bring-up: slot 14 is empty.
    uint8_t buf[405] = {};
    uint32_t word = 0;
    // With no device in the slot the answer is -19 throughout. That differs from a device whose
    // link is closed, where most requests answer 0 and the inventory erase answers -22.
    const std::vector<std::pair<const char*, std::function<int()>>> calls = {
        {"poll", [] { return sys_access_rproc_poll(); }},
        {"vidbuf_config", [] { return sys_access_rproc_set_vidbuf_config(8, 37, 4, 7200); }},
        {"start", [] { return sys_access_rproc_start_vidbuf(); }},
        {"rec_start", [&] { return sys_access_rproc_set_rec_start(buf); }},
        {"seek", [&] { return sys_access_rproc_set_play_seek(&word); }},
        {"read_file", [&] { return sys_access_rproc_read_file("core_settings", buf, 72, 0); }},
        {"write_file", [&] { return sys_access_rproc_write_file("core_settings", buf, 72, 0); }},
        {"display", [] { return sys_access_rproc_display_text(20, "x"); }},
        {"syserr", [&] { return sys_access_rproc_syserr(reinterpret_cast<char*>(buf), 100); }},
        {"erase", [] { return sys_access_rproc_inventory_erase(); }},
    };
    for (const auto& c : calls)
        EXPECT_EQ(c.second(), -19) << c.first;
    // The argument checks of the wrappers come first.
    EXPECT_EQ(sys_access_rproc_set_rec_start(nullptr), -22);
    EXPECT_EQ(sys_access_rproc_read_file(nullptr, buf, 72, 0), -22);
    EXPECT_EQ(sys_access_rproc_get_ssd_health(buf, 1), -22);
}

TEST_F(FacadeTest, BusyLinkAnswers16)
{
    bring_up();
    // Set by hand, as if another request were under way. The call is refused with -16 at once, and
    // the same call works when the mark is gone.
    rproc_dev.busy = 1;
    EXPECT_EQ(sys_access_rproc_copy_log(), -16);
    rproc_dev.busy = 0;
    EXPECT_EQ(sys_access_rproc_copy_log(), 0);
}

TEST_F(FacadeTest, VideoBufferConfigurationBytesAndCriticalSettings)
{
    bring_up();
    // Counts activations, the last message of a file write, so a save that broke off midway is not
    // counted.
    auto critical_saves = [this] {
        size_t n = 0;
        for (const auto& name : firmware_names())
            n += name == "RPMSG_CONFIG_ACTIVATE";
        return n;
    };
    // The last value has four different bytes, so a wrong byte order would show. In the message,
    // after 8 header bytes, 5 * 263296 = 1316480 = 0x141680 appears as 80161400, and 500 as f401.
    // The last field starts at offset 14, which is not a multiple of 4, so the record is packed.
    EXPECT_EQ(sys_access_rproc_set_vidbuf_config(8, 37, 4, 0x01020304), 0);
    // mode 8, 5 x 263296 bytes per frame, 500 fps recorded, 50 fps played,
    // 4 buffers, frames per buffer at offset 14.
    bool config_seen = false;
    for (const auto& r : peer_->records())
        if (r.from_firmware && r.name == "RPMSG_VBUF_CONFIG") {
            EXPECT_EQ(linkpeer::to_hex(r.bytes), "03000000000000000800000080161400f4013200040004030201");
            config_seen = true;
        }
    EXPECT_TRUE(config_seen);
    // Then the critical settings record went to Linux's product directory.
    EXPECT_EQ(critical_saves(), 1u);
    struct stat st;
    ASSERT_EQ(::stat((dir_ + "/store/product/config_critical_settings").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 24);

    ASSERT_EQ(peer_->run_script_line("status RPMSG_VBUF_CONFIG 5"), "");
    // Linux's status comes back unchanged as a positive number. The count stays at 1, since the
    // critical settings are saved only after Linux has taken the configuration.
    EXPECT_EQ(sys_access_rproc_set_vidbuf_config(3, 0, 2, 100), 5);
    EXPECT_EQ(critical_saves(), 1u);

    // A mode without frame rate fails before anything is sent.
    const size_t before = firmware_message_count();
    // Both are refused while the frame rate is looked up, unlike 8 with 37 above. The unchanged
    // message count shows that it happens before sending.
    EXPECT_EQ(sys_access_rproc_set_vidbuf_config(2, 0, 2, 100), -22);
    EXPECT_EQ(sys_access_rproc_set_vidbuf_config(8, 38, 2, 100), -22);
    EXPECT_EQ(firmware_message_count(), before);
}

TEST_F(FacadeTest, VideoBufferStartAndStop)
{
    bring_up();
    EXPECT_EQ(sys_access_rproc_start_vidbuf(), 0);
    EXPECT_TRUE(rproc_dev.flags & RPROC_FLAG_VBUF_STARTED);
    // Linux answers 22 when its buffer was not running: stopped all the same.
    ASSERT_EQ(peer_->run_script_line("status RPMSG_VBUF_STOP 22"), "");
    EXPECT_EQ(sys_access_rproc_stop_vidbuf(), 0);
    EXPECT_FALSE(rproc_dev.flags & RPROC_FLAG_VBUF_STARTED);

    // Started again so that there is a flag to clear. The stop with status 5 reports the error yet
    // still clears it, where status 22 was turned into 0.
    EXPECT_EQ(sys_access_rproc_start_vidbuf(), 0);
    ASSERT_EQ(peer_->run_script_line("status RPMSG_VBUF_STOP 5"), "");
    EXPECT_EQ(sys_access_rproc_stop_vidbuf(), 5);
    EXPECT_FALSE(rproc_dev.flags & RPROC_FLAG_VBUF_STARTED);

    ASSERT_EQ(peer_->run_script_line("status RPMSG_VBUF_START 12"), "");
    EXPECT_EQ(sys_access_rproc_start_vidbuf(), 12);
    // A start that Linux refuses must not set the flag, or the requests gated on a started buffer
    // would go out.
    EXPECT_FALSE(rproc_dev.flags & RPROC_FLAG_VBUF_STARTED);

    // Closing the link stops a running video buffer first.
    ASSERT_EQ(peer_->run_script_line("reset all"), "");
    EXPECT_EQ(sys_access_rproc_start_vidbuf(), 0);
    // Counted after the start, so the only message left to see is the stop that closing sends.
    // Closing clears both flags together.
    const size_t before = firmware_message_count();
    EXPECT_EQ(do_dev_ioctl(&rproc_dev, RPROC_IOCTL_CLOSE, nullptr, 0), 0);
    const auto sent = sent_since(before);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].name, "RPMSG_VBUF_STOP");
    EXPECT_EQ(rproc_dev.flags & (RPROC_FLAG_LINK_OPEN | RPROC_FLAG_VBUF_STARTED), 0u);
}

TEST_F(FacadeTest, InventoryEraseBeforeTheLinkIsOpen)
{
    bring_up();
    EXPECT_EQ(do_dev_ioctl(&rproc_dev, RPROC_IOCTL_CLOSE, nullptr, 0), 0);
    const size_t before = firmware_message_count();
    // The device is still registered, so this is the gate's answer and not -19. The erase reports
    // the closed link, while the log copy beside it answers 0; neither is sent.
    EXPECT_EQ(sys_access_rproc_inventory_erase(), -22);
    EXPECT_EQ(sys_access_rproc_copy_log(), 0);
    EXPECT_EQ(firmware_message_count(), before);
}

TEST_F(FacadeTest, FileReadChunks)
{
    bring_up();
    struct Case {
        // File size, buffer size, expected result and number of load requests.
        size_t file;
        uint32_t buffer;
        int result;
        size_t loads;
    };
    // A load carries at most 488 bytes. 489 bytes need two loads, and 1000 need three, at offsets
    // 0, 488 and 976. A file shorter than the buffer is read in full and answers -1; one larger
    // than the buffer answers -12 after the size request, with no load.
    const Case cases[] = {
        {20, 72, -1, 1}, {100, 72, -12, 0}, {72, 72, 0, 1}, {488, 488, 0, 1}, {489, 489, 0, 2}, {1000, 1024, -1, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        put_store_file("f", pattern(c.file));
        Bytes buf(c.buffer, 0xee);
        const size_t before = firmware_message_count();
        EXPECT_EQ(sys_access_rproc_read_file("f", buf.data(), c.buffer, 0), c.result);
        const auto sent = sent_since(before);
        ASSERT_EQ(sent.size(), 1 + c.loads);
        EXPECT_EQ(sent[0].name, "RPMSG_CONFIG_INFO");
        for (size_t i = 0; i < c.loads; ++i) {
            EXPECT_EQ(sent[1 + i].name, "RPMSG_CONFIG_LOAD");
            // The offset is the second word of the payload, byte 12 of the message after the
            // 8-byte header.
            EXPECT_EQ(wire::get_u32(sent[1 + i].bytes.data() + 12), 488 * i);
        }
        // The -1 results are checked as well: the data is there although the size did not match.
        if (c.result != -12) {
            EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<long>(c.file)), pattern(c.file));
        }
    }
    Bytes buf(16);
    // Status 2 from Linux is passed on as a positive 2. A negative result comes from the firmware
    // side.
    EXPECT_EQ(sys_access_rproc_read_file("missing", buf.data(), 16, 0), 2);
    // The persistent flag reaches Linux.
    EXPECT_EQ(sys_access_rproc_read_file("missing", buf.data(), 16, RPROC_FILE_PERSISTENT), 2);
    // The first payload byte carries the persistent flag.
    EXPECT_EQ(last_from_firmware().bytes[8], 1);
}

TEST_F(FacadeTest, FileReadErrorsAndShortChunks)
{
    bring_up();
    put_store_file("f", pattern(600));
    Bytes buf(600);
    ASSERT_EQ(peer_->run_script_line("status RPMSG_CONFIG_LOAD 5"), "");
    EXPECT_EQ(sys_access_rproc_read_file("f", buf.data(), 600, 0), 5);

    // A chunk shorter than asked: the rest is asked again from where it
    // ended, so no gap is left in the buffer.
    ASSERT_EQ(peer_->run_script_line("reset all"), "");
    // The size answer is a little-endian 4. Each load is then answered with the same two bytes, so
    // the buffer fills as 1, 2, 1, 2.
    ASSERT_EQ(peer_->run_script_line("payload RPMSG_CONFIG_INFO 04000000"), "");
    ASSERT_EQ(peer_->run_script_line("payload RPMSG_CONFIG_LOAD 0102"), "");
    Bytes four(4, 0xee);
    const size_t before = firmware_message_count();
    EXPECT_EQ(sys_access_rproc_read_file("f", four.data(), 4, 0), 0);
    EXPECT_EQ(four, Bytes({1, 2, 1, 2}));
    const auto sent = sent_since(before);
    // One size request and two loads, the second one starting at offset 2, where the first chunk
    // ended.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(wire::get_u32(sent[2].bytes.data() + 12), 2u);

    // An empty chunk would never end: refused.
    ASSERT_EQ(peer_->run_script_line("payload RPMSG_CONFIG_LOAD"), "");
    // With no bytes received the offset would stay the same and the loop would ask forever, hence
    // -14.
    EXPECT_EQ(sys_access_rproc_read_file("f", four.data(), 4, 0), -14);
    // A size answer that is not a u32.
    ASSERT_EQ(peer_->run_script_line("payload RPMSG_CONFIG_INFO 0400"), "");
    EXPECT_EQ(sys_access_rproc_read_file("f", four.data(), 4, 0), -14);
}

TEST_F(FacadeTest, FileWriteChunksAndActivates)
{
    bring_up();
    // One full chunk, one byte more than a chunk, and a size that needs many.
    for (size_t n : {488, 489, 4640}) {
        SCOPED_TRACE(n);
        const size_t before = firmware_message_count();
        EXPECT_EQ(sys_access_rproc_write_file("chain_settings", pattern(n).data(), static_cast<uint32_t>(n), 0), 0);
        const auto sent = sent_since(before);
        // Rounds up: 488 gives 1, 489 gives 2, 4640 gives 10. The open and the activate message
        // come on top.
        const size_t saves = (n + 487) / 488;
        ASSERT_EQ(sent.size(), saves + 2);
        EXPECT_EQ(sent.front().name, "RPMSG_CONFIG_OPEN");
        // The open message announces the total size, before any data is sent.
        EXPECT_EQ(wire::get_u32(sent.front().bytes.data() + 12), n);
        EXPECT_EQ(sent.back().name, "RPMSG_CONFIG_ACTIVATE");
        // The open message is at index 0, so sent[saves] is the last save. After its 8 header
        // bytes it holds just the rest of the data: 1 byte for 489, and 4640 - 9 * 488 = 248 for
        // 4640. No offset travels with it, so the saves have to go out in order.
        EXPECT_EQ(sent[saves].bytes.size() - 8, n - 488 * (saves - 1));
        EXPECT_EQ(read_store_file("chain_settings"), pattern(n));
    }
}

TEST_F(FacadeTest, FailedWriteIsNeverActivated)
{
    bring_up();
    ASSERT_EQ(sys_access_rproc_write_file("core_settings", pattern(72).data(), 72, 0), 0);
    ASSERT_EQ(peer_->run_script_line("status RPMSG_CONFIG_SAVE 28"), "");
    const size_t before = firmware_message_count();
    // 1000 bytes would take three saves. The first one fails, so the sequence is the open message
    // and one save, and Linux's 28 is returned.
    EXPECT_EQ(sys_access_rproc_write_file("core_settings", pattern(1000).data(), 1000, 0), 28);
    const auto sent = sent_since(before);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].name, "RPMSG_CONFIG_SAVE");
    // The 72 bytes written earlier are still in place: new data replaces a file only when it is
    // activated.
    EXPECT_EQ(read_store_file("core_settings"), pattern(72));
    EXPECT_EQ(sys_access_rproc_write_file("x", nullptr, 4, 0), -22);
    EXPECT_EQ(sys_access_rproc_write_file("x", "abcd", 0, 0), -22);
}

TEST_F(FacadeTest, SeekMergesThePositionIntoTheWord)
{
    bring_up();
    rproc_dev.flags |= RPROC_FLAG_VBUF_STARTED;
    ASSERT_EQ(peer_->run_script_line("payload RPMSG_PLAY_SEEK 09030000"), "");
    // The word holds the frame number above two flag bits. Frame 100 with the second flag set is
    // 100 * 4 + 2 = 402 = 0x192, sent as 92010000.
    uint32_t word = wire::play_seek_word::make(100, false, true).word;
    EXPECT_EQ(sys_access_rproc_set_play_seek(&word), 0);
    // Linux answers 0x309 = 777, the frame it really went to. Only the frame number is replaced
    // and the flag bits of the caller's word stay: 777 * 4 + 2 = 3110.
    EXPECT_EQ(word, (777u << 2) | 2u);
    EXPECT_EQ(linkpeer::to_hex(last_from_firmware().bytes), "4500000000000000" "92010000");

    ASSERT_EQ(peer_->run_script_line("status RPMSG_PLAY_SEEK 22"), "");
    word = 5;
    EXPECT_EQ(sys_access_rproc_set_play_seek(&word), 22);
    // A failed seek leaves the word as the caller had it.
    EXPECT_EQ(word, 5u);
}

TEST_F(FacadeTest, PlayAndFileInfoShapes)
{
    bring_up();
    rproc_dev.flags |= RPROC_FLAG_VBUF_STARTED;
    wire::videobuf_play_params p;
    p.flags = wire::play_flags::make(wire::play_flags::MODE_PLAYING, 10);
    p.buffer = 1;
    p.frame = -1;
    // The encoded parameters take 12 bytes. The request argument is 20 bytes, as the 8 bytes of
    // user data that come back follow them.
    uint8_t params[12];
    p.encode(params);
    ASSERT_EQ(peer_->run_script_line("payload RPMSG_PLAY 1122334455667788"), "");
    uint8_t user[8] = {};
    EXPECT_EQ(sys_access_rproc_set_play(params, user), 0);
    EXPECT_EQ(Bytes(user, user + 8), Bytes({0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));
    // Only the parameters go to Linux; the space for the user data is not sent.
    EXPECT_EQ(linkpeer::to_hex(last_from_firmware().bytes),
              "4100000000000000" + linkpeer::to_hex(Bytes(params, params + 12)));
    // Taken as a pause: no user data comes back, and none is copied.
    ASSERT_EQ(peer_->run_script_line("payload RPMSG_PLAY"), "");
    std::memset(user, 0xee, sizeof user);
    EXPECT_EQ(sys_access_rproc_set_play(params, user), 0);
    // The old 0xee is gone: without user data in the answer the caller gets zeros, not leftovers.
    // A null pointer is allowed when the caller does not want the data.
    EXPECT_EQ(user[0], 0);
    EXPECT_EQ(sys_access_rproc_set_play(params, nullptr), 0);
    EXPECT_EQ(sys_access_rproc_set_play_stop(params), 0);
    EXPECT_EQ(last_from_firmware().bytes.size(), 20u);

    uint8_t info[36];
    // Filled with 0xee so that the comparison with 36 zeros proves the whole record was written.
    // The request itself carries just the 4-byte number.
    std::memset(info, 0xee, sizeof info);
    EXPECT_EQ(sys_access_rproc_get_file_info(3, info), 0);
    EXPECT_EQ(linkpeer::to_hex(last_from_firmware().bytes), "6100000000000000" "03000000");
    EXPECT_EQ(Bytes(info, info + 36), Bytes(36, 0));
}

TEST_F(FacadeTest, DisplayTextLimits)
{
    bring_up();
    const std::string t127(127, 'g');
    EXPECT_EQ(sys_access_rproc_display_text(30, t127.c_str()), 0);
    const auto m = last_from_firmware();
    // After the 8 header bytes come one byte for the first argument, 127 characters and the
    // terminator: 1 + 127 + 1 = 129.
    ASSERT_EQ(m.bytes.size(), 8u + 129u);
    EXPECT_EQ(m.bytes[8], 30);
    EXPECT_EQ(m.bytes.back(), 0);
    const size_t before = firmware_message_count();
    const std::string t128(128, 'g');
    // One character more is refused with -22, not cut short, and nothing is sent.
    EXPECT_EQ(sys_access_rproc_display_text(30, t128.c_str()), -22);
    EXPECT_EQ(sys_access_rproc_display_text(30, nullptr), -22);
    EXPECT_EQ(firmware_message_count(), before);
    EXPECT_EQ(sys_access_rproc_display_text(20, ""), 0);
    // An empty text is valid and still sends its terminator: 0x14 is 20, followed by 00.
    EXPECT_EQ(linkpeer::to_hex(last_from_firmware().bytes), "b100000000000000" "1400");
}

TEST_F(FacadeTest, OsVersionFallsBackToTheCpuDevice)
{
    bring_up();
    char v[32];
    EXPECT_EQ(sys_access_rpoc_os_version(v), 0);
    EXPECT_STREQ(v, "lumivant-sim os 1.0");

    // Linux fails: the cpu device is asked and does not know the request.
    ASSERT_EQ(peer_->run_script_line("status RPMSG_OS_VERSION 5"), "");
    // Filled with a marker, because the results below alone do not tell whether the buffer was
    // written.
    std::memset(v, 'u', sizeof v);
    // The -22 is the cpu device's answer and replaces the 5 from Linux.
    EXPECT_EQ(sys_access_rpoc_os_version(v), -22);
    EXPECT_EQ(v[0], 'u');
    EXPECT_EQ(sys_access_rpoc_os_version(nullptr), -22);

    // Without a link device: success untouched while a cpu device exists.
    ASSERT_EQ(sys_access_unregister_device(SYS_DEV_RPROC), 0);
    // A 0 does not prove that a version was stored: here the text is untouched. Only with the cpu
    // device gone as well does the call answer -19.
    EXPECT_EQ(sys_access_rpoc_os_version(v), 0);
    EXPECT_EQ(v[0], 'u');
    ASSERT_EQ(sys_access_unregister_device(SYS_DEV_CPU), 0);
    EXPECT_EQ(sys_access_rpoc_os_version(v), -19);
}

TEST_F(FacadeTest, AnswersArriveAsLinuxSentThem)
{
    bring_up();
    ASSERT_EQ(peer_->run_script_line("payload RPMSG_GET_BUFFER_CONFIG 0400201c0000"), "");
    uint8_t cfg[6] = {};
    EXPECT_EQ(sys_access_rproc_get_buffer_config(cfg), 0);
    EXPECT_EQ(Bytes(cfg, cfg + 6), Bytes({4, 0, 0x20, 0x1c, 0, 0}));
    wire::buffer_config bc;
    ASSERT_TRUE(bc.decode(wire::const_bytes(cfg, 6)));
    // The frame count starts at offset 2 of the six bytes: 20 1c 00 00 is 0x1c20 = 7200.
    EXPECT_EQ(bc.record_frames, 7200u);

    ASSERT_EQ(peer_->run_script_line("text RPCMSG_SYSERR 1 disk missing"), "");
    char text[8] = {};
    // The length given is one less than the array, so the seven characters are followed by a zero
    // and the text can be compared as a string. The text is cut to the caller's length, and the
    // call still answers 0.
    EXPECT_EQ(sys_access_rproc_syserr(text, 7), 0);
    EXPECT_STREQ(text, "1 disk ");
    char whole[496] = {};
    EXPECT_EQ(sys_access_rproc_syserr(whole, sizeof whole), 0);
    EXPECT_STREQ(whole, "1 disk missing");
}

} // namespace
