// dkx_cli: one command to the recorder's control socket, for scripts and
// shells. Exit status 0 on success, 1 when refused (or a bad command line),
// 255 when the exchange itself failed.
#include "ctrl_client.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libgen.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const char* g_program = "dkx_cli";

int print_usage()
{
    fprintf(stderr, "Usage: %s <ipaddr> <port> cmd [args...]\n\n", g_program);
    fprintf(stderr, "commands:\n");
    fprintf(stderr, "    record_start <buf> [--once]\n");
    fprintf(stderr, "    record_stop\n");
    fprintf(stderr, "    clear <buf>\n");
    fprintf(stderr, "    play_start [--once] [--speed <SPD>] [--buf <BUF>] [--frame <FRM>]\n");
    fprintf(stderr, "    play_stop\n");
    fprintf(stderr, "    play_pause\n");
    fprintf(stderr, "    play_switch <BUFFER>\n");
    fprintf(stderr, "    play_seek [+/-]<FrameIndex>\n");
    fprintf(stderr, "    loglevel <LEVEL>\n");
    fprintf(stderr, "    terminate\n\n");
    return 1;
}

// record_start words the two failures differently; the other callers only ask for ok.
enum class parsed { ok, not_a_number, out_of_range };

// Decimal, 0x hexadecimal or leading-0 octal over the whole argument; a
// value must fit a signed 32-bit word, or it would wrap on the wire.
parsed parse_int(const char* text, int32_t* out)
{
    // strtoll would skip leading white space, so it is refused here, along with an empty argument.
    if (*text == '\0' || isspace(static_cast<unsigned char>(*text)))
        return parsed::not_a_number;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE must be
    // wiped first.
    errno = 0;
    const long long v = strtoll(text, &end, 0);
    // Base 0 stops at the first character that does not fit the base: in 08 the 0 is read as octal
    // and the 8 is left over, so the argument is refused.
    if (end == text || *end != '\0')
        return parsed::not_a_number;
    if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX)
        return parsed::out_of_range;
    *out = static_cast<int32_t>(v);
    return parsed::ok;
}

// Takes digits only, so a sign, a space or an empty argument is refused. Larger numbers are
// reduced to their low 16 bits: 67585 gives 2049.
bool parse_port(const char* text, uint16_t* out)
{
    if (*text == '\0')
        return false;
    unsigned long v = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        v = v * 10 + static_cast<unsigned long>(*p - '0');
        v &= 0xFFFFFFFFul;  // only the low 16 bits count in the end
    }
    *out = static_cast<uint16_t>(v);
    return true;
}

struct request {
    uint32_t cmd = 0;
    std::vector<uint32_t> words;
    // Payload bytes of a successful reply, passed on to exchange. 4 is a single status word;
    // play_seek raises it to 12, and a 4-byte reply to it then counts as STATUS.
    size_t expected = 4;
};

// 0 with the request; otherwise the exit status after the message.
int parse_command(int argc, char** argv, request* r)
{
    const std::string cmd = argv[0];
    const int nargs = argc - 1;
    char** args = argv + 1;
    int32_t value = 0;
    // For commands with exactly one numeric argument. A negative value goes out in two's
    // complement, so -1 becomes 0xFFFFFFFF.
    auto one_number = [&](uint32_t code) {
        if (nargs != 1 || parse_int(args[0], &value) != parsed::ok)
            return print_usage();
        r->cmd = code;
        r->words = {static_cast<uint32_t>(value)};
        return 0;
    };
    auto no_args = [&](uint32_t code, std::vector<uint32_t> words) {
        if (nargs != 0)
            return print_usage();
        r->cmd = code;
        r->words = std::move(words);
        return 0;
    };

    if (cmd == "record_start") {
        bool have_buffer = false;
        bool once = false;
        // Sent as it is when no index is given: a bare record_start goes out as the words
        // 0xFFFFFFFF and 0, record_start 3 --once as 3 and 1.
        int32_t buffer = -1;
        for (int i = 0; i < nargs; ++i) {
            const char* a = args[i];
            if (strcmp(a, "--once") == 0 || strcmp(a, "-o") == 0) {
                if (once) {
                    fprintf(stderr, "Option '%s' given multiple times.\n", a);
                    return 1;
                }
                once = true;
                continue;
            }
            if (have_buffer) {
                fprintf(stderr, "Buffer index given multiple times.\n");
                return 1;
            }
            const parsed p = parse_int(a, &buffer);
            if (p == parsed::out_of_range)
                return print_usage();
            if (p != parsed::ok) {
                fprintf(stderr, "Failed to parse buffer index '%s' as number.\n", a);
                return 1;
            }
            have_buffer = true;
        }
        r->cmd = dkx::CTRL_RECORD_START;
        r->words = {static_cast<uint32_t>(buffer), once ? 1u : 0u};
        return 0;
    }
    if (cmd == "record_stop")
        return no_args(dkx::CTRL_RECORD_STOP, {});
    if (cmd == "clear")
        return one_number(dkx::CTRL_FILE_RESET);
    if (cmd == "play_start") {
        // 0x282 is mode 2 in the low four bits plus 10 << 6. Bit 4 stands for once, bit 5 for a
        // negative speed, and the magnitude starts at bit 6.
        uint32_t flags = 0x282;  // play at speed 10
        int32_t buffer = -1;
        int32_t frame = -1;
        for (int i = 0; i < nargs; ++i) {
            const char* a = args[i];
            if (strcmp(a, "--once") == 0 || strcmp(a, "-o") == 0) {
                flags |= 1u << 4;
                continue;
            }
            const bool speed = strcmp(a, "--speed") == 0 || strcmp(a, "-s") == 0;
            const bool buf = strcmp(a, "--buf") == 0 || strcmp(a, "-b") == 0;
            const bool frm = strcmp(a, "--frame") == 0 || strcmp(a, "-f") == 0;
            if (!speed && !buf && !frm) {
                fprintf(stderr, "Unrecognized argument: %s.\n", a);
                return print_usage();
            }
            if (i + 1 >= nargs || parse_int(args[i + 1], &value) != parsed::ok)
                return print_usage();
            ++i;
            if (speed) {
                if (value < 0)
                    flags |= 1u << 5;
                // Widened to 64 bits first, as the absolute value of INT32_MIN does not fit 32;
                // magnitudes over 100 are sent as 100.
                const int64_t magnitude = std::min<int64_t>(llabs(static_cast<int64_t>(value)), 100);
                // The low six bits stay while the default speed is replaced: --speed 20 gives
                // 0x502 and --speed -25 gives 0x662.
                flags = (flags & 0x3F) | (static_cast<uint32_t>(magnitude) << 6);
            } else if (buf) {
                buffer = value;
            } else {
                frame = value;
            }
        }
        r->cmd = dkx::CTRL_PLAY_START;
        r->words = {flags, static_cast<uint32_t>(buffer), static_cast<uint32_t>(frame)};
        return 0;
    }
    // Sent as a play start with flags 1, the mode that dkx_ctrl's l key selects as LIVE.
    if (cmd == "play_stop")
        return no_args(dkx::CTRL_PLAY_START, {1, 0, 0});
    if (cmd == "play_pause")
        return no_args(dkx::CTRL_PLAY_PAUSE, {});
    if (cmd == "play_switch")
        return one_number(dkx::CTRL_PLAY_SWITCH);
    if (cmd == "play_seek") {
        if (nargs != 1 || parse_int(args[0], &value) != parsed::ok)
            return print_usage();
        const int64_t count = llabs(static_cast<int64_t>(value));
        // The count has 30 bits beside the two mode bits.
        if (count > (1 << 30) - 1)
            return print_usage();
        // The mode comes from the text, not the value, since +5 and 5 parse alike: +5 is sent as
        // 20, -5 as 22 and 5 as 21.
        const uint32_t mode = args[0][0] == '+' ? 0u : args[0][0] == '-' ? 2u : 1u;
        r->cmd = dkx::CTRL_PLAY_SEEK;
        r->words = {(static_cast<uint32_t>(count) << 2) | mode};
        r->expected = 12;
        return 0;
    }
    if (cmd == "loglevel")
        return one_number(dkx::CTRL_SET_LOGLEVEL);
    if (cmd == "teminate")
        return no_args(dkx::CTRL_TERMINATE, {});
    fprintf(stderr, "invalid command: '%s'\n", argv[0]);
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    g_program = basename(argv[0]);
    if (argc < 4)
        return print_usage();
    const in_addr_t addr = inet_addr(argv[1]);
    uint16_t port = 0;
    if (addr == INADDR_NONE || !parse_port(argv[2], &port))
        return print_usage();
    request r;
    // Parsed in full before connecting, so a refused command line never reaches the recorder.
    const int bad = parse_command(argc - 3, argv + 3, &r);
    if (bad != 0)
        return bad;

    const int fd = dkx::connect_to(addr, port);
    if (fd < 0)
        return 1;
    dkx::reply reply;
    const int rc = dkx::exchange(fd, r.cmd, r.words, r.expected, "recv message payload from remote", &reply);
    close(fd);
    if (rc != 0)
        return 255;
    int64_t error = 0;
    // With 4 bytes expected the data word is itself the status: zero is success, and a value of
    // either sign is an error number. The data of a seek leaves error at 0 and is not printed.
    if (reply.kind == dkx::reply::DATA && r.expected == 4)
        error = llabs(static_cast<int64_t>(static_cast<int32_t>(reply.words[0])));
    else if (reply.kind == dkx::reply::STATUS)
        error = llabs(static_cast<int64_t>(reply.status));
    else if (reply.kind == dkx::reply::WRONG_SIZE)
        error = EMSGSIZE;
    if (error == 0)
        return 0;
    // The magnitude of INT32_MIN is 2147483648, one more than strerror's int can hold; the message
    // still prints the full number.
    const int shown = error > INT_MAX ? INT_MAX : static_cast<int>(error);
    fprintf(stderr, "remote host reported failure: %s (%" PRId64 ").\n", strerror(shown), error);
    return 1;
}
