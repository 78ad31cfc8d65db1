/*
 * Tests the image check on text built in memory, then on real files in a temporary root. record()
 * makes well-formed records, so each bad case can differ from a good image in one chosen respect.
 * Refusals are compared with the full message, which proves both the reason and the line number.
 */
#include "intel_hex.h"
#include "libs_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/stat.h>
#include <vector>

using updater::checkFirmwareImage;
using updater::checkIntelHex;

namespace {

// One record with its checksum; `fix` adjusts the checksum to break it.
std::string record(uint8_t type, uint16_t address, const std::vector<uint8_t>& data, int fix = 0)
{
    // Header order: data count, address high byte, address low byte, type.
    std::vector<uint8_t> bytes{static_cast<uint8_t>(data.size()), static_cast<uint8_t>(address >> 8),
                               static_cast<uint8_t>(address), type};
    bytes.insert(bytes.end(), data.begin(), data.end());
    uint8_t sum = 0;
    for (uint8_t b : bytes)
        sum = static_cast<uint8_t>(sum + b);
    // The negated sum brings the total to zero modulo 256. For kCode at address 0 the bytes add up
    // to 0x1BA, kept as 0xBA, so the checksum is 0x46.
    bytes.push_back(static_cast<uint8_t>(-sum + fix));
    std::string line = ":";
    char hex[3];
    for (uint8_t b : bytes) {
        snprintf(hex, sizeof hex, "%02X", b);
        line += hex;
    }
    return line + "\n";
}

const std::vector<uint8_t> kCode{0x0C, 0x94, 0x34, 0x00, 0x0C, 0x94, 0x3E, 0x00};
const std::string kEnd = ":00000001FF\n";

TEST(IntelHex, KnownEndRecordIsWhatTheFormatSays)
{
    // Compares record() with a constant written by hand, so the other tests can rely on its
    // checksums.
    EXPECT_EQ(record(1, 0, {}), kEnd);
}

TEST(IntelHex, AcceptsCompleteImagesInsideTheFlash)
{
    // The flash limit is inclusive of its last byte: 0x3FF8 plus 8 bytes ends at 0x4000, exactly
    // kFlashSize.
    const std::string cases[] = {
        record(0, 0, kCode) + record(0, 8, kCode) + kEnd,
        // CR LF line ends, a trailing blank line.
        ":080000000C9434000C943E0046\r\n:00000001FF\r\n\n",
        // The last byte of the flash.
        record(0, 0x3FF8, kCode) + kEnd,
        // Segment and linear extended addresses of zero and a start address.
        record(2, 0, {0x00, 0x00}) + record(4, 0, {0x00, 0x00}) + record(0, 0, kCode) + record(5, 0, {0, 0, 0, 0}) + kEnd,
        // A segment base of 0x1000.
        record(2, 0, {0x01, 0x00}) + record(0, 0, kCode) + kEnd,
    };
    for (const std::string& text : cases) {
        std::string error;
        EXPECT_TRUE(checkIntelHex(text, error)) << text << error;
    }
}

TEST(IntelHex, RefusesDamagedOrForeignImagesNamingTheLine)
{
    const std::string good = record(0, 0, kCode) + record(0, 8, kCode) + kEnd;
    const struct {
        std::string text;
        const char* error;
    } cases[] = {
        {record(0, 0, kCode) + record(0, 8, kCode), "line 2: no end record (the file is truncated)"},
        {good.substr(0, 37), "line 2: wrong record length"},
        {good.substr(0, 43), "line 2: wrong record length"},
        {good.substr(0, 30), "line 2: wrong record length"},
        {":0800000G0C9434000C943E0046\n" + kEnd, "line 1: not hexadecimal"},
        {record(0, 0, kCode) + record(0, 8, kCode, 1) + kEnd, "line 2: bad checksum"},
        {record(0, 0x3FF9, kCode) + kEnd, "line 1: address beyond the 16 KiB flash"},
        {record(4, 0, {0x00, 0x01}) + record(0, 0, kCode) + kEnd, "line 2: address beyond the 16 KiB flash"},
        {record(2, 0, {0x04, 0x00}) + record(0, 0, kCode) + kEnd, "line 2: address beyond the 16 KiB flash"},
        {record(6, 0, {0x00}) + kEnd, "line 1: unknown record type"},
        {good + record(0, 0x10, kCode), "line 4: data after the end record"},
        {good + kEnd, "line 4: data after the end record"},
        {kEnd, "line 1: no data"},
        {record(1, 0, {0x00}), "line 1: end record with data"},
        {record(4, 0, {0x00}) + kEnd, "line 1: extended address record of wrong length"},
        {std::string("\x0c\x94\x34\x00\x0c\x94", 6), "line 1: not an Intel HEX record"},
        {"S00F000068656C6C6F20202020200000003C\n", "line 1: not an Intel HEX record"},
        {"", "line 0: no end record (the file is truncated)"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(checkIntelHex(c.text, error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

TEST(FirmwareImage, PathAndFileKindAreChecked)
{
    vqe_testing::TestRoot root;
    const std::string good = root.writeFile("fw/good.hex", record(0, 0, kCode) + kEnd);
    // The content is a valid image, so only the name can cause the refusal.
    const std::string colon = root.writeFile("fw/a:b.hex", record(0, 0, kCode) + kEnd);
    root.makeDirs("fw/dir.hex");
    const std::string fifo = root.file("fw/fifo.hex");
    // Nobody opens the writing end, so a blocking open for reading would wait forever.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    std::string error;
    EXPECT_TRUE(checkFirmwareImage(good, error)) << error;
    EXPECT_FALSE(checkFirmwareImage(colon, error));
    EXPECT_EQ(error, "the path holds ':'");
    EXPECT_FALSE(checkFirmwareImage(root.file("fw/dir.hex"), error));
    EXPECT_EQ(error, "not a regular file");
    EXPECT_FALSE(checkFirmwareImage(fifo, error)); // and does not hang
    EXPECT_EQ(error, "not a regular file");
    // Here the message is the system's own text for the failed open.
    EXPECT_FALSE(checkFirmwareImage(root.file("fw/none.hex"), error));
    EXPECT_EQ(error, "No such file or directory");
}

} // namespace
