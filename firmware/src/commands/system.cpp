// System console commands: temperatures and their maxima, runtime, the tick
// counter, a scratch register, and raw FPGA register access for service.
// Replies name the command from its row, so abbreviations answer in full.

#include <cinttypes>

#include "base/core_arith.h"
#include "base/errors.h"
#include "board/hw_access.h"
#include "board/sys_access.h"
#include "commands/replies.h"
#include "console/command.h"
#include "console/output.h"
#include "console/parse.h"
#include "product/product.h"
#include "settings/rtcnt.h"
#include "settings/settings.h"

namespace {

// Small handlers that read or change one thing each and print in the command's own format.
// Temperatures and counters come from g_system_state, or straight from sys_access when a fresh
// reading is needed, while the register commands go through hw_access to one fixed device.
// Arguments are parsed in full before any state or register is touched, and a failing driver call
// ends the command with the driver's code and prints nothing.
constexpr uint32_t FPGA_DEVICE = 0;

// Lost at every start, never saved.
uint32_t volatile_register;

} // namespace

// One decimal, rounded by adding 0.05 first; the decimal is taken from the
// distance to the integer part, so a value between -1 and 0 loses its sign.
static int do_temp(console_file *out, const cmd_entry *cmd, int, char **argv)
{
    uint32_t id_arg = 0;
    if (!cons_arg_u32(argv[1], 10, &id_arg))
        return -FW_EINVAL;
    const uint16_t id = static_cast<uint16_t>(id_arg);
    if (id != 0)
        return -FW_EINVAL;
    // A reading of 36.64 becomes 36.69 and prints as 36.6. One of 41.97 becomes 42.02 and prints
    // as 42.0, so the carry into the integer part needs no extra step.
    const float t = g_system_state.cpu_temperature + 0.05f;
    const int32_t whole = trunc_sat_i32(t);
    float frac = t - static_cast<float>(whole);
    if (frac < 0)
        frac = -frac;
    const int32_t tenth = trunc_sat_i32(frac * 10.0f);
    fprintf(out, "%s %d %" PRId32 ".%" PRId32 " %s\n", cmd->name, id, whole, tenth, "CPU");
    return 0;
}
LUMIVANT_CMD(temp, 2, 2, 0, 0, do_temp, nullptr, "<sensor id> - list temperatures\n");

// Prints three numbers in a fixed order: the maximum since the last reset, the lifetime maximum,
// and the product's over-temperature limit for comparison.
static int do_max_temp(console_file *out, const cmd_entry *cmd, int, char **)
{
    fprintf(out, "%s %d %d %d\n", cmd->name, g_system_state.max_temp_reset, g_system_state.max_temp_life,
            static_cast<int>(PRODUCT_OVERTEMP_C));
    return 0;
}
LUMIVANT_CMD(max_temp, 1, 1, 0, 0, do_max_temp, nullptr, "- show maximum logged cpu temperature\n");

// The maximum restarts from the present temperature rather than from 0, so it is a real reading
// straight after the reset. Both sensors must answer first; if either fails, the old maximum
// stays.
static int do_max_temp_reset(console_file *, const cmd_entry *, int, char **)
{
    float system_t = 0;
    float cpu_t = 0;
    int rc = sys_access_get_system_temperature(0, &system_t);
    if (rc != 0)
        return rc;
    rc = sys_access_get_cpu_temperature(&cpu_t);
    if (rc != 0)
        return rc;
    const float highest = system_t > cpu_t ? system_t : cpu_t;
    // The fraction is cut off, not rounded: 48.9 is kept as 48.
    g_system_state.max_temp_reset = static_cast<int16_t>(trunc_sat_i32(highest));
    // The result of this call is the command's result, so an error here is reported although the
    // maximum in memory has already changed.
    return rtcnt_run(1);
}
LUMIVANT_CMD(max_temp_reset, 1, 1, 0, 0, do_max_temp_reset, nullptr, "- reset maximum logged temperature\n");

static int do_over_temp_count(console_file *out, const cmd_entry *cmd, int, char **)
{
    fprintf(out, "%s %d\n", cmd->name, g_system_state.overtemp_count);
    return 0;
}
LUMIVANT_CMD(over_temp_count, 1, 1, 0, 0, do_over_temp_count, nullptr, "- show how often over temp was detected\n");

static int do_runtime(console_file *out, const cmd_entry *cmd, int, char **)
{
    fprintf(out, "%s %" PRIu32 "\n", cmd->name, sys_access_runtime());
    return 0;
}
LUMIVANT_CMD(runtime, 1, 1, CMD_FLAG_HIDDEN, 0, do_runtime, nullptr, "- print runtime in [s]\n");

// The 100 MHz counter wraps at 2^32: printed unsigned, it never goes
// negative.
static int do_ticks_dump(console_file *out, const cmd_entry *)
{
    // At 100 MHz the counter wraps after about 43 seconds. Two readings closer together than that
    // can still be subtracted modulo 2^32: from 0xFFFFFFF0 to 0x10 is 32 ticks.
    return print_u32_query(out, sys_access_clock());
}
// There is no set handler in this row, because the counter can only be queried.
LUMIVANT_CMD(ticks, 2, 2, CMD_FLAG_HIDDEN | CMD_FLAG_QUERY | CMD_FLAG_QUERY_NAME, 0, nullptr, do_ticks_dump,
             "- print system ticks\n");

static int do_volatile(console_file *, const cmd_entry *, int, char **argv)
{
    uint32_t value = 0;
    // Parsed in base 10, unlike the FPGA commands below, which pass base 0 so that addresses and
    // values can be typed in hexadecimal.
    if (!cons_arg_u32(argv[1], 10, &value))
        return -FW_EINVAL;
    volatile_register = value;
    return 0;
}
static int do_volatile_dump(console_file *out, const cmd_entry *)
{
    return print_u32_query(out, volatile_register);
}
LUMIVANT_CMD(volatile, 2, 2, CMD_FLAG_QUERY | CMD_FLAG_QUERY_NAME, 0, do_volatile, do_volatile_dump,
             "<value> - set volatile register, will be reset to 0 with each boot\n");

static int do_fpga_read(console_file *out, const cmd_entry *, int, char **argv)
{
    uint32_t address = 0;
    if (!cons_arg_u32(argv[1], 0, &address))
        return -FW_EINVAL;
    uint32_t value = 0;
    const int rc = hw_access_read_reg(FPGA_DEVICE, address, &value);
    if (rc != 0)
        return rc;
    fprintf(out, "0x%" PRIx32 "\n", value);
    return 0;
}
LUMIVANT_CMD(fpgar, 2, 2, CMD_FLAG_HIDDEN, 1, do_fpga_read, nullptr,
             "<start_address> - read a unsigned 32-bit value from fpga register\n");

static int do_fpga_write(console_file *, const cmd_entry *, int, char **argv)
{
    uint32_t address = 0;
    uint32_t value = 0;
    // Both numbers must parse before the write, so a mistyped value never reaches the register.
    if (!cons_arg_u32(argv[1], 0, &address) || !cons_arg_u32(argv[2], 0, &value))
        return -FW_EINVAL;
    return hw_access_write_reg(FPGA_DEVICE, address, value);
}
LUMIVANT_CMD(fpgaw, 3, 3, CMD_FLAG_HIDDEN, 1, do_fpga_write, nullptr,
             "<start_address> <value> - write a unsigned 32-bit value to fpga register\n");
