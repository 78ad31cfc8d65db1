// The inventory EEPROM on a file of the test's root: page writes, verify,
// reload, the record's fields, the product list and the inventory functions.
#include "vqe_common/eeprom.h"

#include "libs_test_support.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace vqe_common;
using vqe_testing::LogCapture;
using vqe_testing::TestRoot;

// Every pwrite of the process, recorded while armed: (offset, length).
namespace {
// Guards the flag and the list below, because the code under test may call pwrite from several
// threads.
std::mutex g_pwrite_mutex;
bool g_pwrite_record = false;
std::vector<std::pair<long, size_t>> g_pwrites;
} // namespace

// These two names belong to the linker's --wrap=pwrite option: calls to pwrite land in
// __wrap_pwrite, and __real_pwrite reaches the C library. Without that option __real_pwrite stays
// undefined at link time.
extern "C" ssize_t __real_pwrite(int fd, const void* buffer, size_t size, off_t offset);
extern "C" ssize_t __wrap_pwrite(int fd, const void* buffer, size_t size, off_t offset)
{
    {
        // The entry is made before the call, so a write that fails is recorded too. The inner
        // block drops the lock before the real write, so recording does not serialise the I/O.
        std::lock_guard<std::mutex> lock(g_pwrite_mutex);
        if (g_pwrite_record)
            g_pwrites.emplace_back(static_cast<long>(offset), size);
    }
    return __real_pwrite(fd, buffer, size, offset);
}

namespace {

constexpr const char* kChip = "sys/bus/i2c/devices/0-0050/eeprom";

// Clears the previous recording, arms the wrapper, runs the action and returns a copy of what was
// recorded. The action runs without the lock, since the wrapper takes the same non-recursive mutex
// and would deadlock.
std::vector<std::pair<long, size_t>> recordPwrites(const std::function<void()>& action)
{
    {
        std::lock_guard<std::mutex> lock(g_pwrite_mutex);
        g_pwrites.clear();
        g_pwrite_record = true;
    }
    action();
    std::lock_guard<std::mutex> lock(g_pwrite_mutex);
    g_pwrite_record = false;
    return g_pwrites;
}

// A valid record: known product, six-digit serial.
std::string record(const std::string& name = "Orla VQE501", const std::string& serial = "012345")
{
    CameraEEPROMLayout l;
    // Zeroing first means a text shorter than its field is followed by zero bytes, which the
    // getters take as its end.
    memset(&l, 0, sizeof l);
    l.productionType = 7;
    l.hwRevisionMajor = 1;
    l.hwRevisionMinor = 2;
    l.hwRevisionPatch = 3;
    // Cut at the field size without adding a terminator, so a 20-digit serial fills the field
    // completely. FieldsRoundTripAndTextLimits relies on this, and on the same rule for a
    // 64-character name.
    memcpy(l.serialNumber, serial.data(), std::min(serial.size(), sizeof l.serialNumber));
    memcpy(l.productionDate, "2026-01-31", 10);
    l.productionSite = 4;
    memcpy(l.productName, name.data(), std::min(name.size(), sizeof l.productName));
    return std::string(reinterpret_cast<const char*>(&l), sizeof l);
}

// A chip image of 128 bytes: the record, then zeros.
std::string chip(const std::string& rec)
{
    std::string c = rec;
    // The record has 104 bytes, so this adds 24 zeros up to the chip size the tests pass to
    // CameraEEPROM.
    c.resize(128, '\0');
    return c;
}

// Faults a plain file cannot show.
class FaultyEEPROM : public CameraEEPROM {
public:
    using CameraEEPROM::CameraEEPROM;
    // Counts the attempt before any fault applies, then either returns the injected error without
    // touching the chip or passes on what the base class read.
    int read(uint16_t offset, uint16_t length, void* destination) override
    {
        ++reads;
        if (read_error != 0)
            return read_error;
        int rc = CameraEEPROM::read(offset, length, destination);
        // Only a successful read is damaged. XOR with a nonzero value changes the byte whatever it
        // held, so a comparison with the written data must differ.
        if (rc == 0 && corrupt_reads > 0) {
            --corrupt_reads;
            static_cast<uint8_t*>(destination)[0] ^= 0x55;
        }
        return rc;
    }
    // An injected error returns before the base class is reached, so the file keeps its old bytes.
    int write(uint16_t offset, uint16_t length, const void* source) override
    {
        if (write_error != 0)
            return write_error;
        return CameraEEPROM::write(offset, length, source);
    }
    int reads = 0;
    // Counts down with each damaged read: a value of 1 spoils just the next read, and later ones
    // are true again.
    int corrupt_reads = 0;
    int read_error = 0;
    int write_error = 0;
};

class EepromTest : public ::testing::Test {
protected:
    // The inventory object is shared by the whole process. Resetting it on both sides keeps a test
    // from using an object tied to another test's root.
    void SetUp() override { resetInventoryEEPROMForTests(); }
    void TearDown() override { resetInventoryEEPROMForTests(); }

    std::string chipPath() const { return root_.file(kChip); }

    // Must stay above log_, which is built from it: members are constructed in the order they are
    // declared and destroyed in reverse.
    TestRoot root_;
    LogCapture log_{root_};
};

} // namespace

TEST_F(EepromTest, WritesAreSplitAtEightBytePages)
{
    root_.writeFile(kChip, std::string(128, '\0'));
    CameraEEPROM e(chipPath(), 128);
    const std::string rec = record();
    auto whole = recordPwrites([&] { EXPECT_EQ(0, e.setImage(rec.data(), rec.size())); });
    // 104 bytes in pages of 8 give 13 writes, at offsets 0, 8, 16 and so on up to 96.
    ASSERT_EQ(13u, whole.size());
    for (size_t i = 0; i < whole.size(); ++i)
        EXPECT_EQ(std::make_pair(static_cast<long>(8 * i), size_t{8}), whole[i]);
    EXPECT_EQ(chip(rec), root_.readFile(kChip));

    auto part = recordPwrites([&] { EXPECT_EQ(0, e.writeRange(5, 10)); });
    // Bytes 5 to 14 cross one page boundary: 3 bytes reach offset 8, and the remaining 7 go into
    // the next page.
    EXPECT_EQ((std::vector<std::pair<long, size_t>>{{5, 3}, {8, 7}}), part);

    // Past the chip: refused before the file is touched.
    auto past = recordPwrites([&] { EXPECT_EQ(-EINVAL, e.writeRange(120, 9)); });
    EXPECT_TRUE(past.empty());
    // 120 + 8 = 128 ends exactly at the chip's end and is allowed, while 120 + 9 above is one byte
    // too many. A length of zero succeeds as well.
    EXPECT_EQ(0, e.writeRange(120, 8));
    EXPECT_EQ(0, e.writeRange(3, 0));
}

TEST_F(EepromTest, AVerifyMismatchMakesTheNextGetterReadTheChip)
{
    root_.writeFile(kChip, chip(record()));
    FaultyEEPROM e(chipPath(), 128);
    EXPECT_EQ("Orla VQE501", e.getProductName());
    const int reads = e.reads;
    EXPECT_EQ("Orla VQE501", e.getProductName());
    EXPECT_EQ(reads, e.reads);   // trusted image: no chip read

    // The next read is the setter's read-back, so the chip gets the right bytes but the comparison
    // fails.
    e.corrupt_reads = 1;
    log_.fresh();
    EXPECT_EQ(-EIO, e.setProductName("Orla VQE502"));
    // Offset 39 and 64 bytes are the whole name field: the setter writes and verifies the full
    // field, not just the characters given.
    EXPECT_NE(std::string::npos, log_.raw().find("EEPROM verify failed at offset 39, 64 bytes"));
    const int before = e.reads;
    EXPECT_EQ("Orla VQE502", e.getProductName());   // the write itself reached the chip
    // The failed verify made the image in memory untrusted, so the getter goes back to the chip,
    // with a single read call.
    EXPECT_EQ(before + 1, e.reads);
}

TEST_F(EepromTest, TheFirstFailingStepGivesItsOwnError)
{
    root_.writeFile(kChip, chip(record()));
    struct Case {
        const char* what;
        int write_error;
        int read_error;
    } cases[] = {
        {"write fails", -EBADF, 0},
        {"write moves nothing", -EIO, 0},
        {"read-back fails", 0, -ENXIO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FaultyEEPROM e(chipPath(), 128);
        // Loads the image while no fault is set, so the injected error can only strike in the
        // setter below.
        ASSERT_EQ(0, e.reload());
        e.write_error = c.write_error;
        e.read_error = c.read_error;
        // Each case sets one of the two errors, and the setter has to hand that value back
        // unchanged.
        EXPECT_EQ(c.write_error != 0 ? c.write_error : c.read_error, e.setProductionSite(9));
        // The log is not cleared between cases, so this also covers the cases before.
        EXPECT_EQ(std::string::npos, log_.raw().find("verify failed"));
    }

    // A chip file that cannot be opened: its errno, not a verify failure.
    CameraEEPROM missing(root_.file("sys/bus/i2c/devices/1-0051/eeprom"), 128);
    EXPECT_EQ(-ENOENT, missing.setProductionType(1));
    EXPECT_EQ(-ENOENT, missing.reload());
    EXPECT_EQ(std::string::npos, log_.raw().find("verify failed"));
}

TEST_F(EepromTest, EmptyTransfersAreIoErrors)
{
    // A short chip: the read runs into the end of the file.
    root_.writeFile(kChip, std::string(50, 'x'));
    CameraEEPROM e(chipPath(), 128);
    log_.fresh();
    EXPECT_EQ(-EIO, e.reload());
    EXPECT_NE(std::string::npos, log_.raw().find("read() returned no data at offset 50"));
    // The name starts at offset 39, so 11 of the bytes that were read fall into it. An empty name
    // shows that a partial read is not kept.
    EXPECT_EQ("", e.getProductName());   // the image stays zero
}

TEST_F(EepromTest, FieldsRoundTripAndTextLimits)
{
    root_.writeFile(kChip, std::string(128, '\0'));
    CameraEEPROM e(chipPath(), 128);
    EXPECT_EQ(0, e.setProductionType(-2));
    EXPECT_EQ(0, e.setHwRevision(1, 22, 255));
    // The field has 20 bytes and the setter keeps one for the terminator, so 19 characters fit and
    // 20 are refused. The date (10 of 11) and the name (63 of 64) follow the same rule.
    EXPECT_EQ(0, e.setSerialNumber(std::string(19, '9')));
    EXPECT_EQ(-EINVAL, e.setSerialNumber(std::string(20, '9')));
    EXPECT_EQ(0, e.setProductionDate("2026-12-17"));
    EXPECT_EQ(-EINVAL, e.setProductionDate("2026-12-17x"));
    // The field is one byte wide, so only the low byte 0x34 is stored, and the setter still
    // returns 0.
    EXPECT_EQ(0, e.setProductionSite(0x1234));
    EXPECT_EQ(0, e.setProductName(std::string(63, 'n')));
    EXPECT_EQ(-EINVAL, e.setProductName(std::string(64, 'n')));

    // A fresh object reads the chip.
    CameraEEPROM f(chipPath(), 128);
    EXPECT_EQ(-2, f.getProductionType());
    EXPECT_EQ("1.22.255", f.getHwRevisionString());
    EXPECT_EQ(std::string(19, '9'), f.getSerialNumber());
    EXPECT_EQ("2026-12-17", f.getProductionDate());
    EXPECT_EQ(0x34, f.getProductionSite());
    EXPECT_EQ(std::string(63, 'n'), f.getProductName());
    const std::string bytes = root_.readFile(kChip);
    // -2 is stored as four bytes, low byte first: fe ff ff ff. Then come the revision bytes 1, 22
    // (0x16) and 255 (0xff).
    EXPECT_EQ(std::string("\xfe\xff\xff\xff\x01\x16\xff", 7), bytes.substr(0, 7));

    // Texts filling their whole field have no terminator.
    std::string full = chip(record(std::string(64, 'N'), std::string(20, '1')));
    root_.writeFile(kChip, full);
    CameraEEPROM g(chipPath(), 128);
    // The getter has to stop at the field's end. Reading on to a zero byte would run past the
    // name.
    EXPECT_EQ(std::string(64, 'N'), g.getProductName());
    EXPECT_EQ(std::string(20, '1'), g.getSerialNumber());

    // A shorter text clears what a longer one left.
    EXPECT_EQ(0, g.setProductName("abc"));
    EXPECT_EQ(std::string("abc") + std::string(61, '\0'), root_.readFile(kChip).substr(39, 64));
}

TEST_F(EepromTest, GetImageLimits)
{
    root_.writeFile(kChip, chip(record()));
    CameraEEPROM e(chipPath(), 128);
    uint8_t out[200];
    // Length works both ways: it goes in as the buffer's capacity, 200, and comes back as the
    // bytes copied, 128.
    size_t length = 200;
    EXPECT_EQ(0, e.getImage(out, &length));
    EXPECT_EQ(128u, length);
    EXPECT_EQ(chip(record()), std::string(reinterpret_cast<char*>(out), 128));
    EXPECT_EQ(-EINVAL, e.getImage(nullptr, &length));
    EXPECT_EQ(-EINVAL, e.getImage(out, nullptr));
    EXPECT_EQ(-EINVAL, e.setImage(nullptr, 4));
    // setImage copies at most the chip's size.
    std::string big(300, 'z');
    // A source longer than the chip is cut to 128 bytes and still counts as success.
    EXPECT_EQ(0, e.setImage(big.data(), big.size()));
    EXPECT_EQ(std::string(128, 'z'), root_.readFile(kChip));
}

TEST_F(EepromTest, PrintShowsEveryField)
{
    root_.writeFile(kChip, chip(record("ORLA one VQE500", "4711")));
    CameraEEPROM e(chipPath(), 128);
    testing::internal::CaptureStdout();
    e.print();
    // Each offset is the previous offset plus its size, for example 7 + 20 = 27 for the date. The
    // last field ends at 39 + 64 = 103, one byte short of the 104-byte record.
    EXPECT_EQ("\nCamera EEPROM\n"
              "OFFSET[  0] SIZE[   4] Production type      : 7\n"
              "OFFSET[  4] SIZE[   1] HW revision major    : 1\n"
              "OFFSET[  5] SIZE[   1] HW revision minor    : 2\n"
              "OFFSET[  6] SIZE[   1] HW revision patch    : 3 (hw str: 1.2.3)\n"
              "OFFSET[  7] SIZE[  20] Serial Number        : 4711\n"
              "OFFSET[ 27] SIZE[  11] Production date      : 2026-01-31\n"
              "OFFSET[ 38] SIZE[   1] Production site      : 4\n"
              "OFFSET[ 39] SIZE[  64] Product name         : ORLA one VQE500\n",
              testing::internal::GetCapturedStdout());
}

TEST_F(EepromTest, ProductsAndBufferCounts)
{
    // Names must match exactly: a different case, a trailing space and an empty name are all
    // unknown. An unknown name still yields 30000 frames from bufferCountForProduct.
    struct Case {
        const char* name;
        bool known;
        uint32_t frames;
    } cases[] = {
        {"ORLA one VQE500", true, 30000}, {"Orla VQE501", true, 60000}, {"Orla VQE502", true, 900000},
        {"ORLA VQE502", false, 30000},    {"Orla VQE502 ", false, 30000}, {"", false, 30000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.known, isKnownProductName(c.name));
        EXPECT_EQ(c.known, eeprom_product_supported(c.name));
        EXPECT_EQ(c.frames, bufferCountForProduct(c.name));
        root_.writeFile(kChip, chip(record(c.name)));
        // Drops the object of the previous case, whose trusted image would otherwise answer for
        // the old name.
        resetInventoryEEPROMForTests();
        EXPECT_EQ(c.known, eeprom_inventory_valid());
        // Unlike bufferCountForProduct, this one reports 0 for an unknown product, as the record
        // then counts as invalid.
        EXPECT_EQ(c.known ? c.frames : 0u, eeprom_buffer_count());
    }
    EXPECT_FALSE(eeprom_product_supported(nullptr));
}

TEST_F(EepromTest, TheInventoryObjectIsTheRootsChip)
{
    root_.writeFile(kChip, chip(record()));
    EXPECT_EQ(chipPath(), inventoryEEPROM().getPath());
    EXPECT_TRUE(isKnownProduct());

    // Erase: all 0xFF, invalid, no buffer count.
    EXPECT_EQ(0, eeprom_erase_inventory());
    EXPECT_EQ(std::string(128, '\xff'), root_.readFile(kChip));
    EXPECT_EQ(std::string(64, '\xff'), inventoryEEPROM().getProductName());
    // Four 0xFF bytes read as a signed 32-bit number give -1.
    EXPECT_EQ(-1, inventoryEEPROM().getProductionType());
    EXPECT_EQ("255.255.255", inventoryEEPROM().getHwRevisionString());
    EXPECT_FALSE(eeprom_inventory_valid());
    EXPECT_EQ(0u, eeprom_buffer_count());
    uint16_t ids[6] = {9, 9, 9, 9, 9, 9};
    EXPECT_EQ(-1, eeprom_mac_id(ids, sizeof ids));

    // Write and read the 104-byte record through the inventory functions.
    const std::string rec = record("Orla VQE502", "471");
    EXPECT_EQ(0, eeprom_write_inventory(rec.data(), rec.size()));
    std::string bytes = root_.readFile(kChip);
    EXPECT_EQ(rec, bytes.substr(0, 104));
    // Only the given 104 bytes are written, so the last 24 of the chip keep the 0xFF left by the
    // erase.
    EXPECT_EQ(std::string(24, '\xff'), bytes.substr(104));
    uint8_t out[104];
    // The capacity passed in limits the copy to 104 bytes, although the chip holds 128.
    size_t length = sizeof out;
    EXPECT_EQ(0, eeprom_read_inventory(out, &length));
    EXPECT_EQ(104u, length);
    EXPECT_EQ(rec, std::string(reinterpret_cast<char*>(out), 104));
}

TEST_F(EepromTest, SerialNumbersBecomeTheSystemIdentity)
{
    struct Case {
        const char* serial;
        int rc;
        std::vector<uint16_t> ids;
    } cases[] = {
        {"012345", 0, {0, 1, 2, 3, 4, 5}},
        {"471", 0, {4, 7, 1, 0, 0, 0}},
        {"9", 0, {9, 0, 0, 0, 0, 0}},
        {"1234567", -1, {7, 7, 7, 7, 7, 7}},
        {"12a456", -1, {7, 7, 7, 7, 7, 7}},
        {"", -1, {7, 7, 7, 7, 7, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serial);
        root_.writeFile(kChip, chip(record("Orla VQE501", c.serial)));
        resetInventoryEEPROMForTests();
        // Filled with 7 so that a refused serial, which must leave the array alone, can be told
        // from one that writes zeros. The 12 passed below is its size in bytes.
        std::vector<uint16_t> ids(6, 7);
        EXPECT_EQ(c.rc, eeprom_mac_id(ids.data(), 12));
        EXPECT_EQ(c.ids, ids);
    }
    EXPECT_EQ(-1, eeprom_mac_id(nullptr, 12));
    // An unknown product has no identity, whatever its serial number.
    root_.writeFile(kChip, chip(record("Orla VQE599", "123")));
    resetInventoryEEPROMForTests();
    uint16_t ids[6] = {};
    EXPECT_EQ(-1, eeprom_mac_id(ids, sizeof ids));
}

TEST_F(EepromTest, ConcurrentFirstUseCreatesOneObject)
{
    root_.writeFile(kChip, chip(record()));
    // A race on first use depends on timing, so it gets twenty chances, each starting without an
    // object.
    for (int round = 0; round < 20; ++round) {
        resetInventoryEEPROMForTests();
        std::vector<CameraEEPROM*> seen(8);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < seen.size(); ++i)
            threads.emplace_back([&seen, i] {
                // Each thread writes only its own slot and the vector is not resized meanwhile, so
                // it needs no lock. The slots are read after the joins.
                seen[i] = &inventoryEEPROM();
                EXPECT_TRUE(isKnownProduct());
            });
        for (auto& t : threads)
            t.join();
        // A set keeps equal addresses once, so a size of 1 means that the eight threads got the
        // same object.
        EXPECT_EQ(1u, std::set<CameraEEPROM*>(seen.begin(), seen.end()).size());
    }
}

TEST_F(EepromTest, WithoutPermissionEverythingFailsWithEacces)
{
    root_.writeFile(kChip, chip(record()));
    ASSERT_EQ(0, chmod(chipPath().c_str(), 0600));
    // A child under another uid; the parent's root would open anything.
    const std::string path = chipPath();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int failures = 0;
        // The group goes first, because after setuid the process may no longer change it. Exit
        // code 100 lies above 63, the highest value the six check bits can form.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(100);
        CameraEEPROM e(path, 128);
        // A gtest failure noted in the child would be lost to the parent, so each check sets its
        // own bit in the exit status. A status of 8, for example, means that only the setter check
        // failed.
        failures |= (e.open() != -EACCES) << 0;
        failures |= (e.reload() != -EACCES) << 1;
        failures |= (e.writeRange(0, 4) != -EACCES) << 2;
        failures |= (e.setProductionSite(1) != -EACCES) << 3;
        failures |= (e.erase() != -EACCES) << 4;
        // The getters show the image held in memory: all 0xFF after erase.
        failures |= (e.getProductionSite() != 0xff) << 5;
        // _exit leaves without running the exit handlers and static destructors copied from the
        // parent.
        _exit(failures);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    // One open-failure line per attempt: open, reload, writeRange, setter, erase, getter.
    const std::string log = log_.raw();
    size_t lines = 0;
    // The first search uses the full text with path and reason. Later ones need only its start,
    // and at + 1 moves past the match just counted.
    for (size_t at = log.find("Could not open EEPROM at " + path + " (are you root?): Permission denied");
         at != std::string::npos; at = log.find("Could not open EEPROM at", at + 1))
        ++lines;
    EXPECT_EQ(6u, lines);
    EXPECT_EQ(chip(record()), root_.readFile(kChip));
}
