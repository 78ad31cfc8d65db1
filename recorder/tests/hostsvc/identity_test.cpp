// Identity and inventory requests: exact answer bytes, fallbacks, and the
// EEPROM workers answering while the main thread goes on.
#include "hostsvc_fixture.h"

#include "lumivant_priv.h"
#include "mainloop.h"
#include "rpmsg.h"

#include "vqe_common/eeprom.h"
#include "wire/rpmsg.h"

#include <algorithm>
#include <cstring>
#include <sys/stat.h>

using namespace hostsvc_testing;
using sim::LinkMessage;

namespace {

constexpr const char* kChip = "sys/bus/i2c/devices/0-0050/eeprom";

// A 104-byte inventory record: the serial from offset 7 (at most 20 bytes), the date at 27 and the
// product name from 39 (at most 64). The unused bytes stay zero, so shorter texts end in a NUL. A
// full-length name ends at byte 102 and still leaves the last byte as its terminator.
std::string record(const std::string& name, const std::string& serial = "012345")
{
    std::string r(104, '\0');
    r[0] = 3;
    r[4] = 1;
    memcpy(&r[7], serial.data(), std::min<size_t>(serial.size(), 20));
    memcpy(&r[27], "2026-05-04", 10);
    memcpy(&r[39], name.data(), std::min<size_t>(name.size(), 64));
    return r;
}

// The chip holds 128 bytes, so 24 zero bytes follow the record. An erased chip is written as 128
// bytes of 0xff instead.
std::string chip(const std::string& rec)
{
    std::string c = rec;
    c.resize(128, '\0');
    return c;
}

std::vector<uint8_t> bytes(const std::string& s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

std::string payload(const LinkMessage& m)
{
    return std::string(m.bytes.begin() + 8, m.bytes.end());
}

// The fixed 32-byte text field as the answer carries it. Comparing the whole field also checks
// that the rest is zeros, not leftover memory.
std::string text32(const std::string& s)
{
    std::string t = s;
    t.resize(32, '\0');
    return t;
}

// Six little-endian 16-bit words after the 8 header bytes, which makes an answer of 20 bytes.
std::vector<uint16_t> words(const LinkMessage& m)
{
    std::vector<uint16_t> w;
    for (size_t i = 0; i < 6; ++i)
        w.push_back(getU16(m.bytes, 8 + 2 * i));
    return w;
}

using IdentityTest = HostServiceTest;

} // namespace

TEST_F(IdentityTest, VersionTextsAreTheirFilesWords)
{
    // The OS version is the first word of its file, the loader version the second. The 40-digit
    // word is cut to 31 characters, which leaves room for a NUL in the 32-byte field. A file
    // without the wanted word still answers status 0 with an empty text and a log line; a missing
    // file answers 2 (ENOENT).
    struct Case {
        const char* what;
        uint16_t id;
        const char* file;
        const char* content;   // null: no file
        int status;
        std::string text;
        const char* log;       // a line that must appear, or null
    } cases[] = {
        {"os version", wire::RPMSG_OS_VERSION, "etc/buildinfo", "2026.12-rc1 built by ci\n", 0, "2026.12-rc1", nullptr},
        {"os version cut to 31", wire::RPMSG_OS_VERSION, "etc/buildinfo", "0123456789012345678901234567890123456789\n", 0,
         "0123456789012345678901234567890", nullptr},
        {"os version file empty", wire::RPMSG_OS_VERSION, "etc/buildinfo", "", 0, "", "Could not read version: "},
        {"os version missing", wire::RPMSG_OS_VERSION, "etc/buildinfo", nullptr, 2, "",
         "Can not open file '/etc/buildinfo': No such file or directory (2)"},
        {"loader version", wire::RPMSG_LOADER_VERSION, "var/log/bl_version.log", "U-Boot 2025.04-tormelind\n", 0,
         "2025.04-tormelind", nullptr},
        {"loader version one word", wire::RPMSG_LOADER_VERSION, "var/log/bl_version.log", "U-Boot\n", 0, "",
         "Could not read version: "},
        {"loader version missing", wire::RPMSG_LOADER_VERSION, "var/log/bl_version.log", nullptr, 2, "",
         "Can not open file '/var/log/bl_version.log': No such file or directory (2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Several cases share a file, so the one from the case before has to go, above all where
        // no file is expected.
        unlink(root_.file(c.file).c_str());
        if (c.content != nullptr)
            root_.writeFile(c.file, c.content);
        log_.fresh();
        LinkMessage m = exchange(c.id);
        EXPECT_EQ(40u, m.bytes.size());
        EXPECT_EQ(c.status, m.status);
        EXPECT_EQ(text32(c.text), payload(m));
        if (c.log != nullptr) {
            EXPECT_TRUE(link_testing::hasLinePrefix(log_.fresh(), c.log));
        }
    }
}

TEST_F(IdentityTest, SystemIdentityFromTheInventoryElseFromEth0)
{
    // Each digit of the serial becomes one word, filled up with zeros: "471" gives 4, 7, 1, 0, 0,
    // 0. A letter in the serial or an unsupported product discards the inventory as a source, and
    // the six hexadecimal bytes of the eth0 address take its place: "aa" gives 0xaa. With neither
    // source the status is 2 and the words are zeros.
    struct Case {
        const char* what;
        const char* chip_name;   // null: no chip
        const char* serial;
        const char* eth0;        // null: no address file
        int status;
        std::vector<uint16_t> ids;
    } cases[] = {
        {"serial of a valid inventory", "Orla VQE501", "012345", "00:11:22:aa:bb:cc\n", 0, {0, 1, 2, 3, 4, 5}},
        {"short serial", "ORLA one VQE500", "471", nullptr, 0, {4, 7, 1, 0, 0, 0}},
        {"serial with a letter", "Orla VQE502", "12a", "00:11:22:aa:bb:cc\n", 0, {0, 0x11, 0x22, 0xaa, 0xbb, 0xcc}},
        {"unknown product", "Orla VQE599", "123", "02:00:5e:10:00:01\n", 0, {2, 0, 0x5e, 0x10, 0, 1}},
        {"no chip", nullptr, "", "00:11:22:aa:bb:cc\n", 0, {0, 0x11, 0x22, 0xaa, 0xbb, 0xcc}},
        {"no chip, no eth0", nullptr, "", nullptr, 2, {0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(root_.file(kChip).c_str());
        unlink(root_.file("sys/class/net/eth0/address").c_str());
        if (c.chip_name != nullptr)
            root_.writeFile(kChip, chip(record(c.chip_name, c.serial)));
        if (c.eth0 != nullptr)
            root_.writeFile("sys/class/net/eth0/address", c.eth0);
        // The inventory is kept between requests; without this reset a case could be answered from
        // the chip of the one before.
        vqe_common::resetInventoryEEPROMForTests();
        LinkMessage m = exchange(wire::RPMSG_MAC_ADDRESS);
        EXPECT_EQ(20u, m.bytes.size());
        EXPECT_EQ(c.status, m.status);
        EXPECT_EQ(c.ids, words(m));
    }
    log_.fresh();
    // The last case left no chip, so the request falls through to this file. An address that can't
    // be parsed gives zeros with status 0, unlike a missing file, and only the log tells of it.
    root_.writeFile("sys/class/net/eth0/address", "not an address\n");
    LinkMessage m = exchange(wire::RPMSG_MAC_ADDRESS);
    EXPECT_EQ(0, m.status);
    EXPECT_EQ(std::vector<uint16_t>(6, 0), words(m));
    EXPECT_TRUE(link_testing::hasLinePrefix(log_.fresh(), "Could not parse MAC address: "));
}

TEST_F(IdentityTest, InventoryReadAnswersTheRecordOrZeros)
{
    // An erased chip is no error: the firmware gets status 0 and a record of zeros, not the 0xff
    // bytes.
    root_.writeFile(kChip, std::string(128, '\xff'));
    LinkMessage erased = exchange(wire::RPCMSG_INVENTORY_READ);
    EXPECT_EQ(0, erased.status);
    EXPECT_EQ(std::string(104, '\0'), payload(erased));

    const std::string rec = record("Orla VQE502");
    root_.writeFile(kChip, chip(rec));
    vqe_common::resetInventoryEEPROMForTests();
    LinkMessage valid = exchange(wire::RPCMSG_INVENTORY_READ);
    EXPECT_EQ(0, valid.status);
    // 8 header bytes and the 104 of the record; the chip's remaining 24 bytes are not sent.
    EXPECT_EQ(112u, valid.bytes.size());
    EXPECT_EQ(rec, payload(valid));
    EXPECT_TRUE(link_testing::hasLine(log_.texts(), "Enter handle_inventory_read()"));
    EXPECT_TRUE(link_testing::hasLine(log_.texts(), "eeprom content valid, product found"));
}

TEST_F(IdentityTest, WritesAreRefusedOverAValidInventoryAndAcceptedAfterAnErase)
{
    const std::string installed = chip(record("Orla VQE501", "111111"));
    root_.writeFile(kChip, installed);
    const std::string rec = record("Orla VQE502", "222222");

    // 13 is EACCES. A valid inventory has to be erased before another can be written, even with a
    // supported product name.
    EXPECT_EQ(13, exchange(wire::RPCMSG_INVENTORY_WRITE, bytes(rec)).status);
    EXPECT_EQ(installed, root_.readFile(kChip));

    log_.fresh();
    LinkMessage erased = exchange(wire::RPCMSG_INVENTORY_ERASE);
    EXPECT_EQ(0, erased.status);
    EXPECT_EQ(8u, erased.bytes.size());
    EXPECT_EQ(std::string(128, '\xff'), root_.readFile(kChip));

    // A product outside the list: refused, no worker, the chip untouched.
    std::string unknown = record("ORLA VQE502");
    EXPECT_EQ(22, exchange(wire::RPCMSG_INVENTORY_WRITE, bytes(unknown)).status);
    EXPECT_TRUE(link_testing::hasLine(log_.fresh(), "Refusing inventory write: unsupported product name 'ORLA VQE502'"));
    EXPECT_EQ(0u, rpmsg_active_workers());
    EXPECT_EQ(std::string(128, '\xff'), root_.readFile(kChip));

    LinkMessage written = exchange(wire::RPCMSG_INVENTORY_WRITE, bytes(rec));
    EXPECT_EQ(0, written.status);
    EXPECT_EQ(8u, written.bytes.size());
    // The write covers the 104 record bytes; the 24 behind them keep the 0xff of the erase.
    EXPECT_EQ(rec + std::string(24, '\xff'), root_.readFile(kChip));
    EXPECT_TRUE(link_testing::hasLine(log_.fresh(), "fill eeprom with 104 bytes"));
    // No reset of the cached inventory comes between the write and these requests, so they show
    // that the new record takes effect in the running process. The serial "222222" gives six words
    // of 2.
    EXPECT_EQ(rec, payload(exchange(wire::RPCMSG_INVENTORY_READ)));
    EXPECT_EQ(std::vector<uint16_t>({2, 2, 2, 2, 2, 2}), words(exchange(wire::RPMSG_MAC_ADDRESS)));
    EXPECT_TRUE(firmware_.problems().empty());
}

TEST_F(IdentityTest, ChipFailuresReachTheFirmwareAsStatuses)
{
    // No chip file: the erase worker answers ENOENT.
    log_.fresh();
    EXPECT_EQ(2, exchange(wire::RPCMSG_INVENTORY_ERASE).status);
    EXPECT_TRUE(link_testing::hasLine(log_.fresh(),
                                      "Failed to erase inventory data from eeprom: No such file or directory (-2)"));
    // The product is a supported one, so the request passes the name check and fails at the chip,
    // with the same ENOENT as the erase.
    EXPECT_EQ(2, exchange(wire::RPCMSG_INVENTORY_WRITE, bytes(record("Orla VQE501"))).status);
    EXPECT_TRUE(link_testing::hasLine(log_.fresh(), "Failed to write inventory data to eeprom"));
}

TEST_F(IdentityTest, TheWorkerAnswersWhileTheMainThreadGoesOn)
{
    root_.writeFile(kChip, std::string(128, '\xff'));
    lumivant_timing timing;
    timing.watchdog_ms = 100;
    lumivant_set_timing(timing);
    // SetUp starts no watchdog timer; the two watchdog tests add it themselves, after the shorter
    // timing is set.
    priv_->rpmsg_timer = timer_add(timing.watchdog_ms, "rpmsg_timer", rpmsg_timeout, priv_);

    // Holds the worker inside its write to the chip, so the answer stays owed for as long as the
    // test needs.
    io_seam::holdPwrite(true);
    const int tag = firmware_.request(wire::RPCMSG_INVENTORY_WRITE, bytes(record("Orla VQE501")));
    link_testing::runUntil([] { return io_seam::pwritesHeld() > 0; });
    ASSERT_EQ(1, io_seam::pwritesHeld());
    // Pings are served meanwhile.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(0, exchange(wire::RPMSG_PING).status);
    LinkMessage answer;
    EXPECT_FALSE(firmware_.answer(tag, answer, 0));
    // The firmware, blocked on its request, stops pinging: several watchdog
    // periods pass without a miss.
    EXPECT_EQ(0, link_testing::runUntil([] { return false; }, 600));
    EXPECT_EQ(0, rpmsg_missed_pings());

    // The answer can come only once the held write is let go.
    io_seam::holdPwrite(false);
    link_testing::runUntil([&] { return firmware_.outstanding() == 0; });
    ASSERT_TRUE(firmware_.answer(tag, answer, 1000));
    EXPECT_EQ(0, answer.status);
    EXPECT_TRUE(firmware_.problems().empty());
}

TEST_F(IdentityTest, AnAnswerOwedTooLongNoLongerHoldsTheWatchdog)
{
    root_.writeFile(kChip, std::string(128, '\xff'));
    lumivant_timing timing;
    timing.watchdog_ms = 100;
    // An owed answer excuses missing pings for 300 ms. After that the 100 ms watchdog counts
    // again, well within the 2000 ms given to the loop below.
    timing.owed_answer_max_ms = 300;
    lumivant_set_timing(timing);
    priv_->rpmsg_timer = timer_add(timing.watchdog_ms, "rpmsg_timer", rpmsg_timeout, priv_);

    io_seam::holdPwrite(true);
    firmware_.request(wire::RPCMSG_INVENTORY_ERASE);
    const int flags = link_testing::runUntil([] { return false; }, 2000);
    // One missed ping is enough to ask for a firmware restart. The mask checks that flag alone.
    EXPECT_EQ(MAINLOOP_EXIT_RESTART_FW, flags & MAINLOOP_EXIT_RESTART_FW);
    EXPECT_EQ(1, rpmsg_missed_pings());
    // The worker must be released before the test ends, as TearDown waits for it.
    io_seam::holdPwrite(false);
}

TEST_F(IdentityTest, BufferConfigFromInventoryThenFileThenDefault)
{
    // The file holds a 16-bit word and then the frame count, little-endian: 39 30 00 00 is 12345.
    // A supported product wins over the file, as the first case shows with 900000 for the same
    // bytes. A count of 0, a missing file and a file of 3 bytes lead to the default of 30000, and
    // the status stays 0.
    struct Case {
        const char* what;
        const char* product;     // null: erased chip
        const char* file;        // null: no file
        uint32_t frames;
        const char* log;
    } cases[] = {
        {"inventory", "Orla VQE502", "\x01\x00\x39\x30\x00\x00", 900000, "Buffer config from inventory"},
        {"file", nullptr, "\x01\x00\x39\x30\x00\x00", 12345, "Buffer config from file"},
        {"file holding 0", nullptr, "\x01\x00\x00\x00\x00\x00", 30000, nullptr},
        {"no file", nullptr, nullptr, 30000, nullptr},
        {"short file", nullptr, "\x01\x00\x39", 30000, "Buffer count file '"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        root_.writeFile(kChip, c.product != nullptr ? chip(record(c.product)) : std::string(128, '\xff'));
        vqe_common::resetInventoryEEPROMForTests();
        unlink(root_.file(persistentFile("config_rbuf_count")).c_str());
        // The contents include NUL bytes, so the length is given outright: 3 for the "short file"
        // case, the one whose label starts with 's', and 6 for the rest.
        if (c.file != nullptr)
            root_.writeFile(persistentFile("config_rbuf_count"), std::string(c.file, c.what[0] == 's' ? 3 : 6));
        log_.fresh();
        LinkMessage m = exchange(wire::RPMSG_GET_BUFFER_CONFIG);
        EXPECT_EQ(0, m.status);
        // 8 header bytes, a 16-bit word and the 32-bit frame count, which therefore starts at the
        // unaligned offset 10.
        ASSERT_EQ(14u, m.bytes.size());
        EXPECT_EQ(4, getU16(m.bytes, 8));
        EXPECT_EQ(c.frames, getU32(m.bytes, 10));
        if (c.log != nullptr) {
            EXPECT_TRUE(link_testing::hasLinePrefix(log_.fresh(), c.log));
        }
    }
    // A FIFO in its place is not waited on.
    unlink(root_.file(persistentFile("config_rbuf_count")).c_str());
    // The chip is still erased from the last case, so the request gets as far as this path and has
    // to fall back to the default.
    ASSERT_EQ(0, mkfifo(root_.file(persistentFile("config_rbuf_count")).c_str(), 0600));
    EXPECT_EQ(30000u, getU32(exchange(wire::RPMSG_GET_BUFFER_CONFIG).bytes, 10));
}
