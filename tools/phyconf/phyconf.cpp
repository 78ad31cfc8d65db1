/*
 * Sets up SDI PHYs over a Linux spidev device. run() parses the options, opens the device and sets
 * its SPI mode, then optionally initialises the PHYs and finally configures the direction and
 * sleep mode of each. Every register access ends in phy_spi_access(), which sends one command and
 * one 16-bit data word. PHY i on the command line is unit kMaxPhys - 1 - i on the bus, in
 * initialisation and configuration alike. The exit status is 2 for a bad command line and 1 for a
 * device or transfer failure.
 */
#include "phyconf.h"

#include "vqe_common/camera_root.h"
#include "vqe_common/device.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <glib.h>
#include <linux/spi/spidev.h>
#include <string>

namespace phyconf {
namespace {

using vqe_common::devClose;
using vqe_common::devIoctl;
using vqe_common::devOpen;

constexpr char kDefaultDevice[] = "/dev/spidev0.0";

// The command word has its flags at the top, the unit from bit 23 up and the register in the low
// bits. Reading register 20 of unit 31 gives 0xAF800014.
constexpr uint32_t kRead = 1u << 31;
constexpr uint32_t kBroadcast = 1u << 30;
constexpr uint32_t kCommandMark = 1u << 29;
constexpr unsigned kUnitShift = 23;

// Registers as the tool uses them.
constexpr uint32_t kRegInit = 0;
constexpr uint32_t kRegSleep = 3;
constexpr uint32_t kRegConfig0 = 16;
constexpr uint32_t kRegConfig1 = 17;
constexpr uint32_t kRegConfig2 = 18;
constexpr uint32_t kRegConfig3 = 19;
constexpr uint32_t kRegControl = 20;
constexpr uint16_t kControlOutput = 1u << 0;
constexpr uint16_t kControlInitialised = 1u << 1;
constexpr uint16_t kInitBroadcast = 0x4000;

// The numbers are 64 bits wide so that parseOption() can check their range before anything is
// narrowed. GLib allocates `device`; phyconfMain() frees it.
struct Options {
    gchar* device = nullptr;
    gboolean init = FALSE;
    gint64 num_phys = 6;
    gint64 dir_mask = 1;
    gint64 sleep_mask = 0;
    gboolean verbose = FALSE;
};

// Decimal (a leading 0 is no octal marker) or hexadecimal after 0x.
bool parseNumber(const gchar* text, gint64& out)
{
    const char* p = text;
    bool negative = false;
    if (*p == '-' || *p == '+')
        negative = *p++ == '-';
    int base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    // Refuses an empty text as well as a lone sign or a lone "0x".
    if (*p == '\0')
        return false;
    guint64 value = 0;
    for (; *p != '\0'; ++p) {
        // The value is -1 for anything but a hexadecimal digit; the test against the base then
        // keeps a to f out of decimal numbers.
        const int digit = g_ascii_xdigit_value(*p);
        if (digit < 0 || digit >= base)
            return false;
        // The limit is tested by division, before the multiplication could wrap. Once value is
        // G_MAXUINT64 each further digit meets this test again, so it stays there.
        if (value > (G_MAXUINT64 - static_cast<guint64>(digit)) / static_cast<guint64>(base))
            value = G_MAXUINT64; // far out of range, reported as such
        else
            value = value * static_cast<guint64>(base) + static_cast<guint64>(digit);
    }
    // Clamping to G_MAXINT64 for both signs keeps the negation below from overflowing.
    const guint64 limit = static_cast<guint64>(G_MAXINT64);
    if (value > limit)
        value = limit;
    out = negative ? -static_cast<gint64>(value) : static_cast<gint64>(value);
    return true;
}

// Serves -n, -m and -s alike and tells them apart by the name GLib passes, which is the short or
// the long form as typed. `data` is the Options given to the option group. On FALSE the error is
// set, and run() prints it.
gboolean parseOption(const gchar* name, const gchar* value, gpointer data, GError** error)
{
    Options& options = *static_cast<Options*>(data);
    gint64 number = 0;
    if (!parseNumber(value, number)) {
        g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "Cannot parse integer value “%s” for %s", value,
                    name);
        return FALSE;
    }
    const bool phys = strcmp(name, "-n") == 0 || strcmp(name, "--num-phys") == 0;
    // Masks take every bit from 0 to 31; the count is an int, checked later.
    const bool fits = phys ? number >= G_MININT32 && number <= G_MAXINT32 : number >= 0 && number <= G_MAXUINT32;
    if (!fits) {
        g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "Integer value “%s” for %s out of range", value,
                    name);
        return FALSE;
    }
    if (phys)
        options.num_phys = number;
    else if (strcmp(name, "-m") == 0 || strcmp(name, "--sdi-dir-mask") == 0)
        options.dir_mask = number;
    else
        options.sleep_mask = number;
    return TRUE;
}

int writeReg(int fd, uint8_t unit, uint32_t reg, uint16_t data)
{
    return phy_spi_access(fd, false, false, unit, reg, data, nullptr);
}

// Sets bits of register 20 and clears others, keeping the rest as read.
int updateControl(int fd, uint8_t unit, uint16_t set, uint16_t clear)
{
    // Without a successful read nothing is written, since the other bits would be lost. Clearing
    // comes after setting and wins: 0x0003 with clear = 1 is written back as 0x0002.
    uint16_t control = 0;
    if (phy_spi_access(fd, true, false, unit, kRegControl, 0, &control) != 0)
        return -1;
    return writeReg(fd, unit, kRegControl, static_cast<uint16_t>((control | set) & ~clear));
}

// The order matters: first the broadcast, then one write to unit 0 for each PHY with the number
// that PHY will be addressed by, and only then the accesses to those numbers. The first failure
// ends it, leaving the remaining steps undone.
int initialise(int fd, int count)
{
    if (phy_spi_access(fd, false, true, 0, kRegInit, kInitBroadcast, nullptr) != 0)
        return -1;
    // With a kMaxPhys of 32 and a count of 6 this hands out 31 down to 26.
    for (int j = 0; j < count; ++j) {
        if (writeReg(fd, 0, kRegInit, static_cast<uint16_t>(kMaxPhys - 1 - j)) != 0)
            return -1;
    }
    for (int i = 0; i < count; ++i) {
        const auto unit = static_cast<uint8_t>(kMaxPhys - 1 - i);
        if (updateControl(fd, unit, kControlInitialised, 0) != 0 || writeReg(fd, unit, kRegConfig0, 0x0101) != 0 ||
            writeReg(fd, unit, kRegConfig1, 0x0101) != 0 || writeReg(fd, unit, kRegConfig2, 0x0101) != 0 ||
            writeReg(fd, unit, kRegConfig3, 0x0100) != 0)
            return -1;
    }
    return 0;
}

struct RegWrite {
    uint32_t reg;
    uint16_t value;
};

int configure(int fd, uint8_t unit, bool output, bool forced_sleep)
{
    // Changes the direction bit alone, so the initialised bit in the same register survives.
    if (updateControl(fd, unit, output ? kControlOutput : 0, output ? 0 : kControlOutput) != 0)
        return -1;
    // Forced sleep uses one table for both directions; the two automatic tables differ only in the
    // values of kRegConfig1 and kRegConfig2, which are swapped.
    static const RegWrite kForced[] = {{kRegSleep, 2}, {kRegConfig0, 0x0100}, {kRegConfig1, 0x0101},
                                       {kRegConfig2, 0x0101}, {kRegConfig3, 0x0100}};
    static const RegWrite kAutoInput[] = {{kRegSleep, 1}, {kRegConfig1, 0x0101}, {kRegConfig2, 0x0100},
                                          {kRegConfig0, 0x0102}, {kRegConfig3, 0x0100}};
    static const RegWrite kAutoOutput[] = {{kRegSleep, 1}, {kRegConfig1, 0x0100}, {kRegConfig2, 0x0101},
                                           {kRegConfig0, 0x0102}, {kRegConfig3, 0x0100}};
    const RegWrite* writes = forced_sleep ? kForced : output ? kAutoOutput : kAutoInput;
    // `writes` is a plain pointer without a length, so each of the three tables must keep exactly
    // five entries. They are written in the order listed.
    for (int k = 0; k < 5; ++k) {
        if (writeReg(fd, unit, writes[k].reg, writes[k].value) != 0)
            return -1;
    }
    return 0;
}

// Mode 0 and 8 bits per word, each read back. 0, or -1 after its line.
int setUpDevice(int fd, uint8_t& mode, uint8_t& bits)
{
    // The read calls overwrite `mode` and `bits`, so the caller gets what the driver reports
    // rather than what was asked for.
    mode = SPI_MODE_0;
    if (devIoctl(fd, SPI_IOC_WR_MODE, &mode) < 0) {
        g_printerr("Can not set spi mode to 0x%x.\n", mode);
        return -1;
    }
    if (devIoctl(fd, SPI_IOC_RD_MODE, &mode) < 0) {
        g_printerr("Can not get spi mode.\n");
        return -1;
    }
    bits = 8;
    if (devIoctl(fd, SPI_IOC_WR_BITS_PER_WORD, &bits) < 0) {
        g_printerr("Can not set spi bits per word to %d.\n", bits);
        return -1;
    }
    if (devIoctl(fd, SPI_IOC_RD_BITS_PER_WORD, &bits) < 0) {
        g_printerr("Can not get spi bits per word.\n");
        return -1;
    }
    return 0;
}

int run(Options& options, int argc, char** argv)
{
    GOptionEntry entries[] = {
        {"spi-device", 'd', 0, G_OPTION_ARG_FILENAME, &options.device, "SPI device", "/dev/spidev0.0"},
        {"init", 'i', 0, G_OPTION_ARG_NONE, &options.init, "Initialize the SDI PHYs, this only has to be done once",
         nullptr},
        {"num-phys", 'n', 0, G_OPTION_ARG_CALLBACK, reinterpret_cast<gpointer>(parseOption),
         "Number of PHYs which shall be configured, must lie within 1 <= n <= 32", "6"},
        {"sdi-dir-mask", 'm', 0, G_OPTION_ARG_CALLBACK, reinterpret_cast<gpointer>(parseOption),
         "Each bit sets the direction of a phy (e.g. Bit 0 will set direction of phy 0,...), 0 means input, 1 output",
         "0x0001"},
        {"sdi-sleep-mask", 's', 0, G_OPTION_ARG_CALLBACK, reinterpret_cast<gpointer>(parseOption),
         "Each bit sets the sleep mode of a phy (e.g. Bit 0 will set sleep of phy 0,...), 0 means auto sleep, 1 "
         "forced sleep",
         "0x0000"},
        {"verbose", 'v', 0, G_OPTION_ARG_NONE, &options.verbose, "Print detailed messages.", nullptr},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
    };
    GOptionContext* context = g_option_context_new("- SDI PHY Control Application");
    // &options is the user data that reaches parseOption(). The context takes over the group, so
    // freeing the context releases both.
    GOptionGroup* group = g_option_group_new("phyconf", "phyconf", "phyconf options", &options, nullptr);
    g_option_group_add_entries(group, entries);
    g_option_context_set_main_group(context, group);
    GError* error = nullptr;
    const gboolean parsed = g_option_context_parse(context, &argc, &argv, &error);
    g_option_context_free(context);
    if (!parsed) {
        g_printerr("option parsing failed: %s\n", error->message);
        g_error_free(error);
        return 2;
    }
    // parseOption() only makes sure that the count fits an int32; 0 or a count above kMaxPhys is
    // caught here, before the device is opened.
    if (options.num_phys < 1 || options.num_phys > kMaxPhys) {
        g_printerr("The number of phys has to lie within 1 <= n <= %d!\n", kMaxPhys);
        return 2;
    }
    const char* device = options.device != nullptr ? options.device : kDefaultDevice;
    const int count = static_cast<int>(options.num_phys);

    // Messages name the device as given, while the path opened is the one rootedPath() returns.
    const std::string path = vqe_common::rootedPath(device);
    const int fd = devOpen(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        g_printerr("Can not open SPI device %s.\n", device);
        return 1;
    }
    uint8_t mode = 0;
    uint8_t bits = 0;
    if (setUpDevice(fd, mode, bits) != 0) {
        devClose(fd);
        return 1;
    }
    if (options.verbose) {
        g_print("Configured SPI device %s:\n", device);
        g_print("Mode: 0x%x\n", mode);
        g_print("Bits per Word: %d\n", bits);
        g_print("Speed in Hz: %d\n", static_cast<int>(kSpeedHz));
    }
    if (options.init) {
        // A failed initialisation ends the run before any PHY is configured.
        if (initialise(fd, count) != 0) {
            g_printerr("Could not initialize %d phys. Error code: %d\n", count, -1);
            devClose(fd);
            return 1;
        }
        g_printerr("Initialized %d phys.\n", count);
    }
    // One PHY's failure does not stop the others; it is remembered and turns the exit status into
    // 1.
    bool failed = false;
    // No bits are lost here, as parseOption() admits only masks from 0 to G_MAXUINT32.
    const auto dir_mask = static_cast<uint32_t>(options.dir_mask);
    const auto sleep_mask = static_cast<uint32_t>(options.sleep_mask);
    for (int i = 0; i < count; ++i) {
        // Bit i belongs to PHY i: the default mask 1 makes PHY 0 an output and the rest inputs.
        const bool output = (dir_mask >> i) & 1u;
        const bool forced = (sleep_mask >> i) & 1u;
        const char* direction = output ? "OUTPUT" : "INPUT";
        if (configure(fd, static_cast<uint8_t>(kMaxPhys - 1 - i), output, forced) != 0) {
            g_printerr("Could not configure direction phy %d as %s. Error code: %d\n", i, direction, -1);
            failed = true;
            continue;
        }
        if (options.verbose)
            g_print("Configured phy %d as %s\n", i, direction);
    }
    devClose(fd);
    return failed ? 1 : 0;
}

} // namespace

// Sends the command and the data word, high byte first, as two transfers of one message, so that
// no other message on the bus comes between them. `reg` is not masked and must stay below bit 23,
// or it would change the unit. Returns 0, or -1 after printing a line.
int phy_spi_access(int fd, bool read, bool broadcast, uint8_t unit, uint32_t reg, uint16_t data, uint16_t* value)
{
    const uint32_t command = (read ? kRead : 0) | (broadcast ? kBroadcast : 0) | kCommandMark |
                             static_cast<uint32_t>(unit) << kUnitShift | reg;
    uint8_t command_tx[4] = {static_cast<uint8_t>(command >> 24), static_cast<uint8_t>(command >> 16),
                             static_cast<uint8_t>(command >> 8), static_cast<uint8_t>(command)};
    uint8_t command_rx[4] = {};
    uint8_t data_tx[2] = {static_cast<uint8_t>(data >> 8), static_cast<uint8_t>(data)};
    uint8_t data_rx[2] = {};
    // Zeroed because the driver reads the fields not set below as well; 0 bits per word there
    // means the device's own setting.
    spi_ioc_transfer transfers[2] = {};
    transfers[0].tx_buf = reinterpret_cast<uintptr_t>(command_tx);
    transfers[0].rx_buf = reinterpret_cast<uintptr_t>(command_rx);
    transfers[0].len = sizeof command_tx;
    transfers[0].speed_hz = kSpeedHz;
    // A read needs a moment before the PHY drives its data.
    transfers[0].delay_usecs = read ? 1 : 0;
    transfers[1].tx_buf = reinterpret_cast<uintptr_t>(data_tx);
    transfers[1].rx_buf = reinterpret_cast<uintptr_t>(data_rx);
    transfers[1].len = sizeof data_tx;
    transfers[1].speed_hz = kSpeedHz;
    // On success the ioctl returns the number of bytes moved, here 4 + 2 = 6, so 0 counts as a
    // failure too.
    if (devIoctl(fd, SPI_IOC_MESSAGE(2), transfers) <= 0) {
        g_printerr("SPI transfer to device %d failed!\n", unit);
        return -1;
    }
    g_usleep(1);
    // `value` is left untouched on failure; writes pass null and drop the bytes received.
    if (value != nullptr)
        *value = static_cast<uint16_t>(data_rx[0] << 8 | data_rx[1]);
    return 0;
}

// Holds the options outside run(), so the device name is freed whichever way run() returns.
int phyconfMain(int argc, char** argv)
{
    Options options;
    const int status = run(options, argc, argv);
    g_free(options.device);
    return status;
}

} // namespace phyconf
