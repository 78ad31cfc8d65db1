// Settings console commands: load, save, reset, copy and link the chain
// settings, the guarded factory reset, and the user eFuses.

#include <cinttypes>
#include <cstring>

#include "base/errors.h"
#include "commands/efuse.h"
#include "commands/password.h"
#include "commands/replies.h"
#include "chain/dpcc_tables.h"
#include "console/command.h"
#include "console/output.h"
#include "console/parse.h"
#include "settings/rtcnt.h"
#include "settings/settings.h"

// Mostly thin console handlers that pass on the result of the settings layer, with more logic
// where a command changes several things or cannot be undone. Handlers read argv entries without
// checking argc where the minimum count in their LUMIVANT_CMD row, which includes the command
// name, guarantees them. The factory reset and the fuse write compare the password before they
// look at any other argument. Parse errors give -FW_EINVAL, and eFuse driver errors become
// -FW_EIO.
static int do_load_settings(console_file *, const cmd_entry *, int, char **)
{
    return load_settings();
}
LUMIVANT_CMD(load_settings, 1, 1, 0, 0, do_load_settings, nullptr, "- load system settings\n");

static int do_save_settings(console_file *, const cmd_entry *, int, char **)
{
    return save_settings();
}
LUMIVANT_CMD(save_settings, 1, 1, 0, 0, do_save_settings, nullptr, "- save system settings\n");

static int do_reset_settings(console_file *, const cmd_entry *, int, char **)
{
    return reset_settings();
}
LUMIVANT_CMD(reset_settings, 1, 1, 0, 0, do_reset_settings, nullptr, "- reset system settings\n");

static int do_copy_settings(console_file *, const cmd_entry *, int, char **)
{
    return copy_settings();
}
LUMIVANT_CMD(copy_settings, 1, 1, 0, 0, do_copy_settings, nullptr, "- copy settings from LIVE to PLAY chain\n");

static int do_link_settings(console_file *, const cmd_entry *, int, char **argv)
{
    uint32_t on = 0;
    if (!cons_arg_u32(argv[1], 10, &on))
        return -FW_EINVAL;
    // Unlinking only drops the flag, so both chains keep the settings they have at that moment.
    if (on == 0) {
        g_system_settings.chains_linked = 0;
        return 0;
    }
    // The copy runs before the flag is set, so linked chains start out equal. If it fails, the
    // flag keeps its old value. Linking again while already linked repeats the copy.
    const int rc = copy_settings();
    if (rc != 0)
        return rc;
    g_system_settings.chains_linked = 1;
    return 0;
}
static int do_link_settings_dump(console_file *out, const cmd_entry *)
{
    return print_int_query(out, g_system_settings.chains_linked);
}
LUMIVANT_CMD(link_settings, 2, 2, CMD_FLAG_QUERY | CMD_FLAG_QUERY_NAME | CMD_FLAG_SETTING, 0, do_link_settings,
             do_link_settings_dump, "<flag> - if set, link settings of live and playback chain\n");

static int do_factory_reset(console_file *out, const cmd_entry *, int argc, char **argv)
{
    if (!password_matches(argv[1]))
        return -FW_EINVAL;
    if (argc > 2) {
        // A wrong sub command ends here, before anything is cleared or reset.
        if (strcmp(argv[2], "dpcc") != 0)
            return -FW_EINVAL;
        const int rc = chain_dpcc_clear();
        if (rc != 0)
            return rc;
        fputs("clear dpcc\n", out);
    }
    fputs("reset core settings\n", out);
    reset_persistent_core_settings();
    fputs("reset settings\n", out);
    int rc = reset_settings();
    if (rc != 0)
        return rc;
    // The defaults have to be saved as well, or the next load would bring the old settings back.
    // The runtime counter is restarted only once that save has succeeded.
    rc = save_settings();
    if (rc == 0) {
        fputs("reset runtime counter\n", out);
        rtcnt_init(1);
    }
    return rc;
}
LUMIVANT_CMD(factory_reset, 3, 2, CMD_FLAG_HIDDEN, 0, do_factory_reset, nullptr,
             "- reset system settings to factory defaults (sub commands: dpcc\n");

namespace {

int read_and_print_fuse(console_file *out, uint8_t fuse)
{
    uint32_t value = 0;
    const uint32_t rc = XilSKey_ZynqMp_EfusePs_ReadUserFuse(&value, fuse, EFUSE_READ_ARRAY);
    if (rc != 0)
        return -FW_EIO;
    fprintf(out, "user efuse %d: 0x%08" PRIX32 "\n", fuse, value);
    return 0;
}

} // namespace

static int do_userfuse_read(console_file *out, const cmd_entry *, int argc, char **argv)
{
    if (argc > 1) {
        uint32_t fuse_arg = 0;
        if (!cons_arg_u32(argv[1], 10, &fuse_arg))
            return -FW_EINVAL;
        const uint8_t fuse = static_cast<uint8_t>(fuse_arg);
        if (fuse >= EFUSE_USER_COUNT)
            return -FW_EINVAL;
        return read_and_print_fuse(out, fuse);
    }
    int rc = 0;
    // Without an argument every user fuse is listed in turn. One that cannot be read prints no
    // line, and the listing carries on with the next.
    for (uint8_t fuse = 0; fuse < EFUSE_USER_COUNT; ++fuse)
        rc = read_and_print_fuse(out, fuse);
    return rc;
}
LUMIVANT_CMD(userfuse_r, 2, 1, CMD_FLAG_HIDDEN, 0, do_userfuse_read, nullptr, "- read user fuse\n");

// Programming cannot be undone, so the service password guards it and both
// numbers must be exactly what was typed: no sign, no trailing text, no
// wrap-around of the fuse number, no value beyond 32 bits.
static int do_userfuse_write(console_file *, const cmd_entry *, int, char **argv)
{
    if (!password_matches(argv[1]))
        return -FW_EINVAL;
    uint32_t fuse = 0;
    uint32_t value = 0;
    if (!cons_parse_u32(argv[2], 10, &fuse) || fuse >= EFUSE_USER_COUNT || !cons_parse_u32(argv[3], 0, &value))
        return -FW_EINVAL;
    efuse_user_write record;
    // Zeroing the record leaves the program flag of every fuse at 0, so only the one flagged below
    // is asked for.
    memset(&record, 0, sizeof record);
    // Lowest byte first: 0x12345678 is stored as 78, 56, 34, 12.
    for (unsigned b = 0; b < 4; ++b)
        record.user_fuse_value[fuse][b] = static_cast<uint8_t>(value >> (8 * b));
    record.program_user_fuse[fuse] = 1;
    return XilSKey_ZynqMp_EfusePs_Write(&record) == 0 ? 0 : -FW_EIO;
}
LUMIVANT_CMD(userfuse_w, 4, 4, CMD_FLAG_HIDDEN, 0, do_userfuse_write, nullptr, "- write user fuse\n");
