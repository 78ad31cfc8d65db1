/*
 * Gives the firmware stdio-like printing on a console_file, along with the fixed replies of the
 * command console. Text for a console ends up in console_itf_fputs or console_itf_fputc, whose
 * negative codes become -1 here; syslog instead hands its text to sys_access_rproc_logging.
 * Formatted text is cut to a fixed buffer, whereas fputs and fwrite pass on longer text.
 */
#include "console/output.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/errors.h"
#include "console/command.h"
#include "console/console_itf.h"
#include "main/standins.h"
#include "platform.h"

const char msg_ok[] = "OK\n";
const char msg_cmd_failed[] = "FAIL\n";
const char msg_out_of_range[] = "ERROR: param out of range\n";
const char msg_not_supported[] = "ERROR: operation not supported\n";
const char msg_invalid_no_of_args[] = "ERROR: invalid number of params\n";
const char msg_busy[] = "ERROR: resource busy\n";
const char msg_no_device[] = "ERROR: no device\n";
const char msg_invalid_chain[] = "ERROR: invalid chain\n";
const char msg_gen_lock_error[] = "ERROR: gen-lock error\n";

namespace {

// The main loop's format buffer. Interrupt handlers format on their own
// stack instead: they may have cut into a print that is using this one.
char printbuffer[PRINT_BUFFER_SIZE];

// buf must hold PRINT_BUFFER_SIZE bytes. Longer output is cut to one less, without an error; -1
// means that formatting or writing failed.
int format_and_write(char *buf, console_file *f, const char *fmt, va_list ap)
{
    memset(buf, 0, PRINT_BUFFER_SIZE);
    int n = vsnprintf(buf, PRINT_BUFFER_SIZE, fmt, ap);
    if (n < 0)
        return -1;
    int ret = console_itf_fputs(buf, f);
    return ret < 0 ? -1 : ret;
}

} // namespace

int fputc(int c, console_file *f)
{
    // Success returns c as passed, not the byte sent: 300 sends 44 and returns 300.
    return console_itf_fputc(static_cast<uint8_t>(c), f) < 0 ? -1 : c;
}

int fputs(const char *s, console_file *f)
{
    int ret = console_itf_fputs(s, f);
    return ret < 0 ? -1 : ret;
}

int fprintf(console_file *f, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int ret;
    if (plat_in_interrupt()) {
        char local[PRINT_BUFFER_SIZE];
        ret = format_and_write(local, f, fmt, ap);
    } else {
        ret = format_and_write(printbuffer, f, fmt, ap);
    }
    va_end(ap);
    return ret;
}

size_t fwrite(const void *data, size_t size, size_t count, console_file *f)
{
    if (size != 1 || data == nullptr)
        return static_cast<size_t>(-1);
    // Text up to its NUL, but never past the count the caller vouched for.
    const char *text = static_cast<const char *>(data);
    size_t len = 0;
    while (len < count && text[len] != '\0')
        len++;
    char chunk[PRINT_BUFFER_SIZE];
    size_t done = 0;
    while (done < len) {
        // console_itf_fputs needs a NUL-terminated string, which data may not be, so the text goes
        // out in copies that leave one byte of chunk for the NUL.
        size_t n = len - done < sizeof chunk - 1 ? len - done : sizeof chunk - 1;
        memcpy(chunk, text + done, n);
        chunk[n] = '\0';
        if (console_itf_fputs(chunk, f) < 0)
            return static_cast<size_t>(-1);
        done += n;
    }
    // With no text the loop never ran; the empty write still reports a console without a device.
    if (len == 0 && console_itf_fputs("", f) < 0)
        return static_cast<size_t>(-1);
    // The full count is returned even if a NUL ended the text early, so a caller does not take it
    // for a short write.
    return count;
}

int syslog(int priority, const char *fmt, ...)
{
    (void)priority;
    char buf[SYSLOG_BUFFER_SIZE];
    memset(buf, 0, sizeof buf);
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0)
        return -FW_EINVAL;
    // vsnprintf returns the length the whole text would have had, so it is limited to what buf
    // really holds, without the NUL.
    uint32_t len = static_cast<uint32_t>(n) < sizeof buf - 1 ? static_cast<uint32_t>(n)
                                                             : static_cast<uint32_t>(sizeof buf - 1);
    return sys_access_rproc_logging(buf, len);
}

void print_msg(console_file *f, int type)
{
    if (f == nullptr)
        return;
    switch (type) {
    case MSG_OUT_OF_RANGE: fputs(msg_out_of_range, f); break;
    case MSG_NOT_SUPPORTED: fputs(msg_not_supported, f); break;
    case MSG_INVALID_CHAIN: fputs(msg_invalid_chain, f); break;
    case MSG_GEN_LOCK_ERROR: fputs(msg_gen_lock_error, f); break;
    case MSG_NO_DEVICE: fputs(msg_no_device, f); break;
    // An unknown type prints nothing.
    default: break;
    }
}

// Prints the reason, if the code has one here, and then FAIL in every case; an unlisted code gives
// FAIL alone.
void print_command_errmsg(console_file *f, const char *line, int code)
{
    (void)line;
    if (f == nullptr)
        return;
    switch (code) {
    case -FW_EINVAL: fputs(msg_out_of_range, f); break;
    case -FW_EOPNOTSUPP: fputs(msg_not_supported, f); break;
    case -FW_ERANGE: fputs(msg_invalid_no_of_args, f); break;
    case -FW_EBUSY: fputs(msg_busy, f); break;
    case -FW_ENODEV: fputs(msg_no_device, f); break;
    default: break;
    }
    fputs(msg_cmd_failed, f);
}

void print_command_ok(console_file *f)
{
    if (f == nullptr)
        return;
    fputs(msg_ok, f);
}

int get_debug_level()
{
    return g_dbg_level;
}

// A level outside 1 to DEBUG_LEVEL_MAX changes nothing. The level in force is returned, so a
// caller can compare it with its request to see whether it was taken.
int set_debug_level(int level)
{
    if (level >= 1 && level <= DEBUG_LEVEL_MAX)
        g_dbg_level = level;
    return g_dbg_level;
}
