// The main loop's record of each console line.

#include <cstring>

#include "board/sys_access.h"
#include "commands/password.h"
#include "console/command.h"
#include "console/console_itf.h"
#include "eventlog/eventlog.h"
#include "settings/settings.h"

namespace {

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

constexpr char MASK[] = "***";

bool is_quote(char c, char quote)
{
    return c == quote || c == '\'' || c == '"';
}

// The service password must never reach the log, which `evt d` prints on any
// console. A line keeps its text only when its command word is one that the
// dispatcher resolves (abbreviations included) to a row without the
// password; a password row's line keeps only its word. Any other line (an
// unknown, quoted or ambiguous word) may be a mistyped command word and the
// password, or the password alone: it is logged as "***".
const char *line_to_log(const char *line, char *masked, size_t size)
{
    const char quote = static_cast<char>(g_core_settings.quote_char);
    const char *p = line;
    while (is_blank(*p))
        p++;
    const char *word = p;
    while (*p != '\0' && !is_blank(*p))
        p++;
    const size_t word_len = static_cast<size_t>(p - word);
    if (word_len == 0 || *word == quote || word_len + sizeof " ***" > size)
        return MASK;
    memcpy(masked, word, word_len);
    masked[word_len] = '\0';
    const cmd_entry *cmd = find_cmd(masked);
    if (cmd == nullptr)
        return MASK;
    if (!command_takes_password(cmd->name))
        return line;
    while (is_blank(*p))
        p++;
    if (*p != '\0')
        memcpy(masked + word_len, " ***", sizeof " ***");
    return masked;
}

// A password typed after the wrong word (`userfuse_r` for `userfuse_w`,
// `help factory_reset`, `name`) is still the password: every blank-separated
// token that is one, also inside the quote characters of a quoted argument,
// becomes "***" whatever the command word. The text goes to out; a text that
// does not fit is logged as "***".
const char *mask_password_tokens(const char *text, char *out, size_t size)
{
    const char quote = static_cast<char>(g_core_settings.quote_char);
    size_t n = 0;
    const char *p = text;
    while (*p != '\0') {
        const char *start = p;
        if (is_blank(*p)) {
            while (is_blank(*p))
                p++;
        } else {
            while (*p != '\0' && !is_blank(*p))
                p++;
            const char *first = start;
            const char *last = p;
            while (first < last && is_quote(*first, quote))
                first++;
            while (last > first && is_quote(last[-1], quote))
                last--;
            if (is_checked_password(first, static_cast<size_t>(last - first))) {
                if (n + sizeof MASK > size)
                    return MASK;
                memcpy(out + n, MASK, sizeof MASK - 1);
                n += sizeof MASK - 1;
                continue;
            }
        }
        const size_t len = static_cast<size_t>(p - start);
        if (n + len + 1 > size)
            return MASK;
        memcpy(out + n, start, len);
        n += len;
    }
    out[n] = '\0';
    return out;
}

} // namespace

void event_log_main_run_cmd(uint32_t console, const char *line)
{
    event_Event r;
    memset(&r, 0, sizeof r);
    r.level = EVENT_LEVEL_INF;
    r.timestamp = sys_access_runtime_us();
    r.line = EVENT_LINE_RUN_CMD;
    r.which_unit = event_Event_main_tag;
    r.unit.main.which_event = main_Unit_run_cmd_tag;
    main_RunCmd &c = r.unit.main.event.run_cmd;
    c.console = static_cast<uint8_t>(console);
    c.line.funcs.encode = event_encode_string;
    c.line.arg = const_cast<char *>(line ? line : "");
    event_encode(&r);
}

void event_log_console_line(uint32_t console, const char *line)
{
    char masked[CONSOLE_RING_SIZE + 8];
    char logged[CONSOLE_RING_SIZE + 8];
    const char *text = line_to_log(line ? line : "", masked, sizeof masked);
    if (text != MASK)
        text = mask_password_tokens(text, logged, sizeof logged);
    event_log_main_run_cmd(console, text);
}
