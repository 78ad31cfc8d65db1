// FPGA register facade over the register window model, the system-control
// readers and the memory-device facade.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

#include "board_fixture.h"

namespace {

class HwAccessTest : public BoardTest {
protected:
    // The base reset has to run first, as it would undo a registration made before it. Afterwards
    // the FPGA device is registered under id 0, which the tests here use.
    void SetUp() override
    {
        BoardTest::SetUp();
        ASSERT_EQ(init_fpga_device(), 0);
    }
};

TEST_F(HwAccessTest, RegistersThroughTheDevice)
{
    // Writes go through the facade and are checked with peek directly in the model, then the other
    // way round with poke, so an address error shared by both facade calls could not hide.
    ASSERT_EQ(hw_access_write_reg(0, 0x80500010u, 0xDEADBEEFu), 0);
    EXPECT_EQ(fpga_model_peek(0x80500010u), 0xDEADBEEFu);
    fpga_model_poke(0x80400000u, 0x12345678u);
    uint32_t v = 0;
    ASSERT_EQ(hw_access_read_reg(0, 0x80400000u, &v), 0);
    EXPECT_EQ(v, 0x12345678u);
    // The last word of the span.
    ASSERT_EQ(hw_access_write_reg(0, 0x8061FFFCu, 7), 0);
    EXPECT_EQ(fpga_model_peek(0x8061FFFCu), 7u);
}

TEST_F(HwAccessTest, WrongIdOrNoDevice)
{
    // The pattern shows that a failed read leaves the caller's variable alone.
    uint32_t v = 0xAAAA5555u;
    EXPECT_EQ(hw_access_read_reg(1, 0x80400000u, &v), -19);
    EXPECT_EQ(v, 0xAAAA5555u);
    EXPECT_EQ(hw_access_write_reg(1, 0x80400000u, 1), -19);
    EXPECT_FALSE(hw_access_available(1));
    // The device is still registered here, so -22 is the verdict on the null pointer; with no
    // device the result would be -19.
    EXPECT_EQ(hw_access_read_reg(0, 0x80400000u, nullptr), -22);
    EXPECT_EQ(hw_access_read(0, 0x80400000u, nullptr, 4), -22);
    EXPECT_EQ(hw_access_write(0, 0x80400000u, nullptr, 4), -22);
    ASSERT_EQ(hw_access_unregister_device(0), 0);
    EXPECT_FALSE(hw_access_available(0));
    EXPECT_EQ(hw_access_read_reg(0, 0x80400000u, &v), -19);
    EXPECT_EQ(hw_access_unregister_device(0), -19);
    // Registering is refused for id 1 as well, although the device itself is valid and id 0 is
    // free at this point.
    EXPECT_EQ(hw_access_register_device(1, board_fpga_device()), -19);
}

TEST_F(HwAccessTest, BlockTransfersInAscendingOrder)
{
    uint32_t out[4] = {1, 2, 3, 4};
    // Logging has to be on before the write, or the first four accesses would be missing from the
    // count of eight.
    fpga_model_log(true);
    ASSERT_EQ(hw_access_write(0, 0x80410000u, out, sizeof out), 0);
    uint32_t in[4] = {};
    ASSERT_EQ(hw_access_read(0, 0x80410000u, in, sizeof in), 0);
    EXPECT_EQ(std::vector<uint32_t>(in, in + 4), (std::vector<uint32_t>{1, 2, 3, 4}));
    const auto& log = fpga_model_accesses();
    // 16 bytes make four word accesses each way. Entries 0 to 3 are the writes and 4 to 7 the
    // reads, at the same rising addresses, so a copy that went backwards or in bytes would fail.
    ASSERT_EQ(log.size(), 8u);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(log[i].write);
        EXPECT_EQ(log[i].address, 0x80410000u + 4 * i);
        EXPECT_FALSE(log[4 + i].write);
        EXPECT_EQ(log[4 + i].address, 0x80410000u + 4 * i);
    }
}

TEST_F(HwAccessTest, LengthsAndAddressesRefusedBeforeAnyAccess)
{
    uint8_t buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Both directions are tried for each row. Length 0 succeeds without touching the bus. In the
    // wrapping row 0xFFFFFFFC + 8 is 4 in 32 bits, so a range check on the plain sum would see a
    // small end address.
    struct row {
        const char* what;
        uint32_t address, length;
        int rc;
    } rows[] = {
        {"length 6", 0x80400000u, 6, -22},
        {"length 0", 0x80400000u, 0, 0},
        {"unaligned", 0x80400002u, 4, -22},
        {"below the span", 0x803FFFFCu, 4, -22},
        {"past the span", 0x80640000u, 4, -22},
        {"straddles the end", 0x8063FFFCu, 8, -22},
        {"wraps the bus", 0xFFFFFFFCu, 8, -22},
        {"host memory", 0x00001000u, 4, -22},
    };
    for (const row& r : rows) {
        // Counting accesses shows that a bad request is refused as a whole, with no leading words
        // transferred: length 6 must not write its first 4 bytes.
        uint64_t before = fpga_model_access_count();
        EXPECT_EQ(hw_access_write(0, r.address, buf, r.length), r.rc) << r.what;
        EXPECT_EQ(hw_access_read(0, r.address, buf, r.length), r.rc) << r.what;
        EXPECT_EQ(fpga_model_access_count(), before) << r.what;
    }
    EXPECT_EQ(fpga_model_peek(0x80400000u), 0u);
}

TEST_F(HwAccessTest, NoLockFlagLetsOverlappingAccessesThrough)
{
    device* d = board_fpga_device();
    EXPECT_EQ(d->flags & DEV_FLAG_NO_LOCK, DEV_FLAG_NO_LOCK);
    // A register access from inside another access (as an interrupt would).
    static int nested;
    // The hook runs in the middle of the outer read and writes a second register. If the device
    // were locked during an access, this inner write could not go through. The hook has no
    // captures, so its result is passed out by a static.
    fpga_model_hook_read(0x80420000u, [](uint32_t, uint32_t* v, void*) {
        nested = hw_access_write_reg(0, 0x80420004u, 5);
        *v = 9;
    }, nullptr);
    uint32_t v = 0;
    ASSERT_EQ(hw_access_read_reg(0, 0x80420000u, &v), 0);
    // The outer read still delivers its own value after the nested write.
    EXPECT_EQ(v, 9u);
    EXPECT_EQ(nested, 0);
    EXPECT_EQ(fpga_model_peek(0x80420004u), 5u);
}

TEST_F(HwAccessTest, ReadToClearHook)
{
    fpga_model_poke(0x80430000u, 0x3);
    // From here on a read returns the bits and clears them. The first result of 3 also shows that
    // the facade reads the bus once: a second read behind the same call would return 0.
    fpga_model_read_to_clear(0x80430000u);
    uint32_t v = 0;
    ASSERT_EQ(hw_access_read_reg(0, 0x80430000u, &v), 0);
    EXPECT_EQ(v, 3u);
    ASSERT_EQ(hw_access_read_reg(0, 0x80430000u, &v), 0);
    EXPECT_EQ(v, 0u);
}

TEST_F(HwAccessTest, FpgaDeviceRequests)
{
    device* d = board_fpga_device();
    uint32_t w = 0;
    // The device has no request with code 5, and the facade passes on the same -22 as the direct
    // call.
    EXPECT_EQ(do_dev_ioctl(d, 5, &w, 4), -22);
    EXPECT_EQ(hw_access_ioctl(0, 5, &w, 4), -22);
    EXPECT_EQ(do_dev_write(d, nullptr, 4, 0x80400000u), -22);
}

TEST_F(HwAccessTest, SystemControl)
{
    fpga_model_poke(SYSCTRL_REVISION, 0x20240117u);
    EXPECT_EQ(sysctrl_revision(), 0x20240117);
    // The rows fit this rule: bit 1 must be set in both state words and the low three bits of the
    // select word must be 3. So 0xFFFFFFFB counts as locked, since its low bits are 011, while 7
    // does not, although it contains the bits of 3.
    struct row {
        uint32_t state, state2, select;
        bool locked;
    } rows[] = {
        {2, 2, 3, true}, {0, 2, 3, false}, {2, 0, 3, false}, {2, 2, 2, false},
        {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFB, true}, {2, 2, 7, false},
    };
    for (const row& r : rows) {
        fpga_model_poke(SYSCTRL_PLL_STATE, r.state);
        fpga_model_poke(SYSCTRL_PLL_STATE2, r.state2);
        fpga_model_poke(SYSCTRL_PLL_SELECT, r.select);
        EXPECT_EQ(sysctrl_get_pll_locked(), r.locked) << r.state << " " << r.state2 << " " << r.select;
    }
    ASSERT_EQ(hw_access_unregister_device(0), 0);
    // With no device the revision is -1 and the lock reads as false, so a caller gets no separate
    // error for the lock.
    EXPECT_EQ(sysctrl_revision(), -1);
    EXPECT_FALSE(sysctrl_get_pll_locked());
}

TEST_F(HwAccessTest, SharedFileIsTheRegisterWindow)
{
    // An array, not a pointer to a literal, because mkstemp writes the chosen name over the X
    // characters.
    char path[] = "/tmp/fw2-fpga-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(fpga_model_attach_file(path), 0);
    fd = open(path, O_RDWR);
    ASSERT_GE(fd, 0);
    // The file was created empty, so attaching it has given it the full size of the window.
    EXPECT_EQ(lseek(fd, 0, SEEK_END), static_cast<off_t>(FPGA_SPAN_SIZE));
    // The mapping has to be shared: with a private one, writes made here would not reach the
    // model.
    void* p = mmap(nullptr, FPGA_SPAN_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(p, MAP_FAILED);
    auto* words = static_cast<volatile uint32_t*>(p);
    // System control 0x804E0000 sits at offset 0x0E0000 of the window.
    words[0x0E0000 / 4] = 0xCAFE0001u;
    uint32_t v = 0;
    ASSERT_EQ(hw_access_read_reg(0, 0x804E0000u, &v), 0);
    EXPECT_EQ(v, 0xCAFE0001u);
    ASSERT_EQ(hw_access_write_reg(0, 0x80400008u, 0x55AA55AAu), 0);
    // 0x80400008 is 8 bytes into the window, which is word 2.
    EXPECT_EQ(words[2], 0x55AA55AAu);
    munmap(p, FPGA_SPAN_SIZE);
    close(fd);
    fpga_model_detach();
    unlink(path);
}

// ---- memory devices ----

TEST_F(HwAccessTest, NoMemoryDeviceAnywhere)
{
    uint8_t buf[4];
    uint32_t w;
    char name[MEM_NAME_LEN];
    // Runs one past the last id, 3, so an id out of range and an empty slot are shown to give the
    // same -19.
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_FALSE(mem_access_available(i));
        EXPECT_EQ(mem_access_read(i, 0, buf, 4), -19);
        EXPECT_EQ(mem_access_write(i, 0, buf, 4), -19);
        EXPECT_EQ(mem_access_erase(i), -19);
        EXPECT_EQ(mem_access_erase_page(i, 0), -19);
        EXPECT_EQ(mem_get_size(i, &w), -19);
        EXPECT_EQ(mem_get_page_size(i, &w), -19);
        EXPECT_EQ(mem_get_sector_size(i, &w), -19);
        EXPECT_EQ(mem_get_mtb_header_size(i, &w), -19);
        EXPECT_EQ(mem_access_get_name(i, name), -19);
        EXPECT_EQ(mem_access_unregister_device(i), -19);
        EXPECT_EQ(mem_init_mtb_header(i, buf, 4, 0, 0, 0, 0), -19);
    }
}

TEST_F(HwAccessTest, TransferBuffer)
{
    void* a = nullptr;
    // A non-null pointer and a size of 99 to start with show that a refused allocation clears both
    // outputs.
    void* b = reinterpret_cast<void*>(1);
    uint32_t size = 0, size_b = 99;
    EXPECT_EQ(mem_alloc_mtb(0, nullptr, &size), -22);
    EXPECT_EQ(mem_alloc_mtb(4, &a, &size), -19);
    ASSERT_EQ(mem_alloc_mtb(0, &a, &size), 0);  // no device needed for the buffer
    // There is one buffer for all ids: while id 0 holds it, id 1 gets -16, and after the release
    // id 3 gets the same address.
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(size, 16404u);
    EXPECT_EQ(mem_alloc_mtb(1, &b, &size_b), -16);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(size_b, 0u);
    uint8_t other[4];
    // Only the pointer that was handed out is accepted. The refused call leaves the buffer held,
    // so the proper release after it still succeeds.
    EXPECT_EQ(mem_release_mtb(0, other), -22);
    EXPECT_EQ(mem_release_mtb(0, a), 0);
    EXPECT_EQ(mem_alloc_mtb(3, &b, &size_b), 0);
    EXPECT_EQ(b, a);
    EXPECT_EQ(mem_release_mtb(3, b), 0);
}

TEST_F(HwAccessTest, RegisteredMemoryDevice)
{
    fake_device eeprom;
    // A size close to the 32-bit limit lets the range checks below meet sums that overflow.
    eeprom.answers[DEV_IOCTL_COUNT] = u32_bytes(0xFFFFFF00u);
    eeprom.answers[MEM_IOCTL_PAGE_SIZE] = u32_bytes(64);
    ASSERT_EQ(mem_access_register_device(1, &eeprom.dev), 0);
    EXPECT_TRUE(mem_access_available(1));
    char name[MEM_NAME_LEN];
    ASSERT_EQ(mem_access_get_name(1, name), 0);
    // The fake was given no name, so this one belongs to the facade's slot 1.
    EXPECT_STREQ(name, "EEPROM RTCNT");
    EXPECT_EQ(mem_access_get_name(1, nullptr), -22);
    uint32_t w = 0;
    ASSERT_EQ(mem_get_size(1, &w), 0);
    EXPECT_EQ(w, 0xFFFFFF00u);
    ASSERT_EQ(mem_get_page_size(1, &w), 0);
    EXPECT_EQ(w, 64u);
    uint8_t buf[16] = {};
    // 0xFFFFFEF0 + 16 is exactly 0xFFFFFF00, the end of the device, and is allowed. Eight bytes
    // further on, the same length ends at 0xFFFFFF08 and gives -12. In the write below, 0xFFFFFFF0
    // + 0x20 would wrap to 0x10.
    EXPECT_EQ(mem_access_read(1, 0xFFFFFEF0u, buf, 16), 0);
    EXPECT_EQ(eeprom.calls.back().code, 0xFFFFFEF0u);
    EXPECT_EQ(mem_access_read(1, 0xFFFFFEF8u, buf, 16), -12);
    // offset + length wraps a 32-bit sum: still past the end.
    EXPECT_EQ(mem_access_write(1, 0xFFFFFFF0u, buf, 0x20), -12);
    ASSERT_EQ(mem_access_erase_page(1, 3), 0);
    EXPECT_EQ(eeprom.calls.back().code, MEM_IOCTL_ERASE_PAGE);
    ASSERT_EQ(mem_init_mtb_header(1, buf, 16, 0xFF, 0x100, 1, 2), 0);
    // The arguments travel packed in one request structure, so the recorded length is that of the
    // structure and not the 16 bytes of the buffer.
    EXPECT_EQ(eeprom.calls.back().length, sizeof(mtb_header_request));
    ASSERT_EQ(mem_access_unregister_device(1), 0);
    EXPECT_FALSE(mem_access_available(1));

    fake_device broken;
    // Registration asks the device for its size. If that fails, its error is passed on and the
    // slot stays empty.
    broken.results[DEV_IOCTL_COUNT] = -5;
    EXPECT_EQ(mem_access_register_device(0, &broken.dev), -5);
    EXPECT_FALSE(mem_access_available(0));
}

}  // namespace
