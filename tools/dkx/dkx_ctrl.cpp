// dkx_ctrl: an operator's single keys turned into control-socket requests,
// one line of output per result, over one connection for the whole run.
// The terminal is put in raw mode (no line editing, echo or signal keys) and
// restored on every way out.
#include "ctrl_client.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libgen.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#include <string>
#include <vector>

#ifndef DKX_CTRL_DEFAULT_ADDRESS
#define DKX_CTRL_DEFAULT_ADDRESS "127.0.0.1"
#endif

namespace {

const char* g_program = "dkx_ctrl";
int g_fd = -1;
termios g_saved{};
bool g_raw = false;
// Of the type that a signal handler may write while the main loop reads it; 0 means that no stop
// signal has come.
volatile sig_atomic_t g_signal = 0;

void print_usage(FILE* out)
{
    fprintf(out, "Usage: %s [<ipaddr> [<port>]]\n\n", g_program);
    fprintf(out, "key bindings:\n");
    fprintf(out, "  r                start recording into next free buffer\n");
    fprintf(out, "  R<X>             start recording into indicated buffer\n");
    fprintf(out, "  M                record toggle once/continuous mode\n");
    fprintf(out, "  s                stop recording\n");
    fprintf(out, "  c<X>             clear indicated buffer\n\n");
    fprintf(out, "  p<X>             play indicated buffer <X>\n");
    fprintf(out, "  <UP>             play start\n");
    fprintf(out, "  <DN>             play pause\n");
    fprintf(out, "  <RIGHT>          play seek forward\n");
    fprintf(out, "  <LEFT>           play seek backward\n");
    fprintf(out, "  <SHIFT><RIGHT>   play next frame\n");
    fprintf(out, "  <SHIFT><LEFT>    play prev frame\n");
    fprintf(out, "  <PGUP>           play next buffer\n");
    fprintf(out, "  <PGDN>           play prev buffer\n");
    fprintf(out, "  +                play increase speed\n");
    fprintf(out, "  -                play reduce speed\n\n");
    fprintf(out, " a                 set mark-in position\n");
    fprintf(out, "  b                set mark-out position\n\n");
    fprintf(out, "  l                play live view\n");
    fprintf(out, "  x                play show TPG\n");
    fprintf(out, "  m                play toggle once/continuous mode\n\n");
    fprintf(out, "  i                print current file info.\n");
    fprintf(out, "  q                quit this application.\n");
    fprintf(out, "  Q                quit the remote application.\n\n");
}

// Does nothing unless raw mode is on and clears the flag afterwards, so it can run twice, as in
// the signal path where finish follows.
void restore_terminal()
{
    if (g_raw)
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved);
    g_raw = false;
}

// Once connected, the client ends here or by the re-raised signal in main; leaving by another way
// would keep the user's shell in raw mode.
[[noreturn]] void finish(int status)
{
    fflush(stdout);
    restore_terminal();
    if (g_fd >= 0)
        close(g_fd);
    exit(status);
}

void on_signal(int signal)
{
    g_signal = signal;
}

// A refusal's errno, or EMSGSIZE for a reply of the wrong size.
int refusal_errno(const dkx::reply& r)
{
    // STATUS comes only from requests that expected more than 4 bytes, such as a state or a seek;
    // a one-word reply to the others is DATA. A zero status does not answer those requests and
    // falls to EMSGSIZE.
    if (r.kind == dkx::reply::STATUS && r.status != 0)
        return r.status < 0 ? -r.status : r.status;
    return EMSGSIZE;
}

// One exchange. 0 with data of the expected size; 1 for a refusal (errno
// set); a failed exchange closes the socket and ends the client, unless
// `may_fail` (the listing), which gives -1.
int transfer(uint32_t cmd, const std::vector<uint32_t>& words, size_t expected, std::vector<uint32_t>* out,
             bool may_fail = false)
{
    dkx::reply r;
    int rc = -1;
    // Reached after a failed listing has closed the socket; the next request without may_fail then
    // ends the client.
    if (g_fd < 0) {
        errno = EBADF;
        dkx::report_errno("send message to remote");
    } else {
        rc = dkx::exchange(g_fd, cmd, words, expected, "recv message from remote", &r);
    }
    if (rc != 0) {
        // A broken exchange may leave unread bytes in the stream, so the connection is not used
        // again.
        if (g_fd >= 0)
            close(g_fd);
        g_fd = -1;
        if (may_fail)
            return -1;
        finish(255);
    }
    if (r.kind == dkx::reply::DATA) {
        if (out != nullptr)
            *out = r.words;
        return 0;
    }
    errno = refusal_errno(r);
    return 1;
}

// A request whose reply is a status: 0 accepted, 1 refused (reported).
int ctrl_command(uint32_t cmd, const std::vector<uint32_t>& words)
{
    std::vector<uint32_t> status;
    int rc = transfer(cmd, words, 4, &status);
    int error = 0;
    // status[0] exists, as DATA of 4 expected bytes is exactly one word. The sign of an error
    // number is dropped, so -5 and 5 are both reported as 5.
    if (rc == 0 && status[0] != 0) {
        const int32_t s = static_cast<int32_t>(status[0]);
        error = s < 0 ? -s : s;
    } else if (rc != 0) {
        error = errno;
    }
    if (error == 0)
        return 0;
    printf("remote host reported failure: %d (%s)\n", error, strerror(error));
    // Set again because printf may have changed it; the R and c keys read it for their second
    // message.
    errno = error;
    return 1;
}

// The state of playback: flags, buffer, frame; false after `failure` is printed.
bool get_state(uint32_t* flags, int32_t* buffer, int32_t* frame, const char* failure)
{
    std::vector<uint32_t> w;
    if (transfer(dkx::CTRL_PLAY_GETSTATE, {}, 12, &w) != 0) {
        const int e = errno;
        // failure is a printf format that must take the text as %s first and the number as %d
        // second.
        printf(failure, strerror(e), e);
        return false;
    }
    *flags = w[0];
    *buffer = static_cast<int32_t>(w[1]);
    *frame = static_cast<int32_t>(w[2]);
    return true;
}

// PLAY_START with a status reply: 0 accepted, else the positive error.
int play_start(uint32_t flags, int32_t buffer, int32_t frame)
{
    // Prints nothing itself, unlike ctrl_command, so that each caller can word the failure in its
    // own way.
    std::vector<uint32_t> w;
    if (transfer(dkx::CTRL_PLAY_START, {flags, static_cast<uint32_t>(buffer), static_cast<uint32_t>(frame)}, 4, &w) !=
        0)
        return errno;
    const int32_t s = static_cast<int32_t>(w[0]);
    return s < 0 ? -s : s;
}

// Reads the state first so that only the low four bits of the flags change; once, sign and speed
// go back as they were. Flags 0x282 with mode 3 become 0x283. The frame is repeated, while the
// buffer is sent as -1.
void set_play_mode(uint32_t mode, const char* name)
{
    uint32_t flags;
    int32_t buffer, frame;
    const char* failure = "Failed to switch play mode: %s (%d).\n";
    if (!get_state(&flags, &buffer, &frame, failure))
        return;
    const int e = play_start((flags & ~0xFu) | mode, -1, frame);
    if (e == 0)
        printf("Changed playback mode to: %s\n", name);
    else
        printf(failure, strerror(e), e);
}

void set_play_speed(int speed)
{
    uint32_t flags;
    int32_t buffer, frame;
    const char* failure = "Failed to set playback speed: %s (%d).\n";
    if (!get_state(&flags, &buffer, &frame, failure))
        return;
    const uint32_t magnitude = static_cast<uint32_t>(std::min(speed < 0 ? -speed : speed, 100));
    // Keeps the mode and the once bit, clears the old sign and magnitude, then sets the new ones:
    // speed -20 on flags 0x282 gives 2 | 0x20 | 0x500, which is 0x522.
    flags = (flags & 0x1Fu) | (speed < 0 ? 1u << 5 : 0u) | (magnitude << 6);
    const int e = play_start(flags, buffer, frame);
    if (e == 0)
        printf("Changed playback speed to: %d\n", speed);
    else
        printf(failure, strerror(e), e);
}

// With absolute set, value is a buffer number and playback is put in mode 2. Otherwise value is a
// step from the current buffer, allowed only in modes 2 and 3, the ones the up and down keys
// select.
void switch_play_buffer(bool absolute, int value)
{
    uint32_t flags;
    int32_t buffer, frame;
    const char* failure = "Failed to switch playback buffer: %s (%d).\n";
    if (!get_state(&flags, &buffer, &frame, failure))
        return;
    if (absolute) {
        flags = (flags & ~0xFu) | 2;
        buffer = value;
    } else {
        const uint32_t mode = flags & 0xF;
        if (mode != 2 && mode != 3) {
            printf("Playback not enabled currently.\n");
            return;
        }
        buffer += value;
    }
    // A step back from buffer 0 stays at 0. No upper limit is applied here; the recorder's status
    // decides.
    buffer = std::max(buffer, 0);
    const int e = play_start(flags, buffer, -1);
    if (e == 0)
        printf("Changed playback buffer to: %d.\n", buffer);
    else
        printf(failure, strerror(e), e);
}

void toggle_play_once()
{
    uint32_t flags;
    int32_t buffer, frame;
    const char* failure = "Failed to change playback mode: %s (%d).\n";
    if (!get_state(&flags, &buffer, &frame, failure))
        return;
    // XOR flips bit 4 alone, and the message below reads the new setting from flags: 0x282 becomes
    // 0x292.
    flags ^= 1u << 4;
    const int e = play_start(flags, -1, -1);
    if (e == 0)
        printf("changed playback mode to %s\n", (flags & (1u << 4)) ? "once" : "continuous");
    else
        printf(failure, strerror(e), e);
}

void seek_playback(bool backward, uint32_t count)
{
    std::vector<uint32_t> w;
    // The count sits above the two mode bits, 0 for forward and 2 for backward: 500 frames go out
    // as 2000 forward and 2002 backward.
    if (transfer(dkx::CTRL_PLAY_SEEK, {(count << 2) | (backward ? 2u : 0u)}, 12, &w) != 0) {
        const int e = errno;
        printf("Failed to seek in playback: %s (%d).\n", strerror(e), e);
        // A refused seek ends the client, unlike the other refusals, which are only reported.
        finish(255);
    }
    // The first two words are shown one higher and the third as it came: 0, 500 and 900 print as
    // (1 -> 501) / 900.
    printf("Playback seek: (%u -> %u) / %u\n", w[0] + 1, w[1] + 1, w[2]);
}

const char* state_text(uint32_t state)
{
    static const char* const names[] = {"empty", "idle", "recording", "playing", "paused"};
    return state < 5 ? names[state] : "idle";
}

void list_buffers()
{
    std::vector<uint32_t> w;
    const int rc = transfer(dkx::CTRL_GET_FILES, {}, 4, &w, true);
    // exchange has already reported this failure on standard error; may_fail lets the client go
    // on, though without a connection.
    if (rc < 0)
        return;
    if (rc > 0) {
        const int e = errno;
        printf("remote host reported failure: %d (%s)\n", e, strerror(e));
        return;
    }
    const int32_t n = static_cast<int32_t>(w[0]);
    printf("File Information: (%d files)\n", n);
    for (int32_t i = 0; i < n; ++i) {
        // 36 bytes are nine words, so w[0] to w[8] exist. This reply overwrites w, which is why
        // the file count was copied to n.
        const int r = transfer(dkx::CTRL_GET_FILEINFO, {static_cast<uint32_t>(i)}, 36, &w, true);
        if (r < 0)
            return;
        if (r > 0) {
            const int e = errno;
            printf("remote host reported failure: %d (%s)\n", e, strerror(e));
            return;
        }
        const uint64_t valid = w[2];
        const uint64_t capacity = w[3];
        // 64-bit arithmetic keeps valid * 100 from overflowing, and a capacity of 0 gives 0
        // instead of a division by zero; 150 of 600 frames give 25.
        const uint64_t percent = capacity == 0 ? 0 : valid * 100 / capacity;
        printf("    Buffer %d (%s): %d / %d frames (%d%%) current: %u, mark-in: %u, mark-out: %u.\n",
               static_cast<int32_t>(w[0]), state_text(w[1]), static_cast<int32_t>(w[2]), static_cast<int32_t>(w[3]),
               static_cast<int>(percent), w[6], w[7], w[8]);
    }
}

// Steps by one up to 10 and by tens beyond, and leaves out 0: 9 to 10, 10 to 20, -20 to -10, -1 to
// 1. main starts at 10, so values beyond 10 either way stay multiples of ten and the division is
// exact.
int speed_up(int s)
{
    if (s == -1)
        return 1;
    if (s >= -10 && s <= 9)
        return s + 1;
    return (s / 10) * 10 + 10;
}

// The mirror of speed_up, with 10 in the one-step range: 20 to 10, 10 to 9, 1 to -1, -10 to -20.
int speed_down(int s)
{
    if (s == 1)
        return -1;
    if (s >= -9 && s <= 10)
        return s - 1;
    return (s / 10) * 10 - 10;
}

// Keys that escape sequences stand for.
enum key : int {
    // Starts above 0xFF so that no plain byte from the terminal can equal a key of this enum.
    KEY_UP = 0x100,
    KEY_DOWN,
    KEY_RIGHT,
    KEY_LEFT,
    KEY_SHIFT_RIGHT,
    KEY_SHIFT_LEFT,
    KEY_PGUP,
    KEY_PGDN,
    KEY_ESC_ESC,
    KEY_NONE,
};

// Assembles escape sequences byte by byte: a key, or KEY_NONE while a
// sequence is under way or was broken off.
class key_reader {
public:
    int feed(unsigned char c)
    {
        // An empty seq_ means that no sequence is under way, so a byte other than ESC is the key
        // itself.
        if (seq_.empty()) {
            if (c != 0x1B)
                return c;
            seq_.push_back(static_cast<char>(c));
            return KEY_NONE;
        }
        seq_.push_back(static_cast<char>(c));
        static const struct {
            const char* bytes;
            int key;
        } table[] = {
            {"\x1B\x1B", KEY_ESC_ESC},       {"\x1B[A", KEY_UP},    {"\x1B[B", KEY_DOWN},
            {"\x1B[C", KEY_RIGHT},           {"\x1B[D", KEY_LEFT},  {"\x1B[1;2C", KEY_SHIFT_RIGHT},
            {"\x1B[1;2D", KEY_SHIFT_LEFT},   {"\x1B[5~", KEY_PGUP}, {"\x1B[6~", KEY_PGDN},
        };
        bool prefix = false;
        // A match can be returned at once because no entry is the beginning of another. The
        // shifted right arrow takes six bytes: five return KEY_NONE as prefixes and the sixth
        // returns the key.
        for (const auto& t : table) {
            if (seq_ == t.bytes) {
                seq_.clear();
                return t.key;
            }
            if (strncmp(t.bytes, seq_.c_str(), seq_.size()) == 0)
                prefix = true;
        }
        // ESC followed by q is dropped as a pair, so that q does not quit.
        if (!prefix)
            seq_.clear();  // not a sequence of ours: ignored whole
        return KEY_NONE;
    }

private:
    std::string seq_;
};

bool parse_port(const char* text, uint16_t* out)
{
    if (*text == '\0')
        return false;
    unsigned long v = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        // The limit is checked before each further digit, so v stays below 655360 and cannot
        // overflow however long the text is; 70000 leaves the loop and fails the range test below.
        if (*p < '0' || *p > '9' || v > 65535)
            return false;
        v = v * 10 + static_cast<unsigned long>(*p - '0');
    }
    if (v < 1 || v > 65535)
        return false;
    *out = static_cast<uint16_t>(v);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    g_program = basename(argv[0]);
    const char* address = argc > 1 ? argv[1] : DKX_CTRL_DEFAULT_ADDRESS;
    const char* port_text = argc > 2 ? argv[2] : "2049";
    uint16_t port = 0;
    const in_addr_t addr = inet_addr(address);
    if (argc > 3 || addr == INADDR_NONE || !parse_port(port_text, &port)) {
        print_usage(stderr);
        return 1;
    }
    // Connecting comes before any change to the terminal, so a failure can return without
    // restoring it.
    g_fd = dkx::connect_to(addr, port);
    if (g_fd < 0)
        return 1;

    if (tcgetattr(STDIN_FILENO, &g_saved) != 0) {
        dkx::report_errno("get current terminal settings");
        finish(255);
    }
    termios raw = g_saved;
    // Without ISIG, Ctrl-C and Ctrl-D arrive as keys (bytes 3 and 4).
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // The stop signals come in only while a key is awaited: one that came
    // between the check and a plain read would wait for the next key.
    sigset_t stops, awaiting;
    sigemptyset(&stops);
    for (int s : {SIGTERM, SIGHUP, SIGINT, SIGQUIT})
        sigaddset(&stops, s);
    // awaiting gets the mask from before the block. ppoll puts it in place just for the wait, so a
    // stop signal during an exchange stays pending until the next ppoll.
    sigprocmask(SIG_BLOCK, &stops, &awaiting);
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGTERM, SIGHUP, SIGINT, SIGQUIT})
        sigaction(s, &action, nullptr);
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0) {
        dkx::report_errno("change terminal settings");
        finish(255);
    }
    // Set only after the change has succeeded, so that finish above leaves an unchanged terminal
    // alone.
    g_raw = true;
    setvbuf(stdout, nullptr, _IONBF, 0);

    bool once = false;
    int speed = 10;
    int last = 0;
    key_reader keys;
    for (;;) {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        const int ready = ppoll(&input, 1, nullptr, &awaiting);
        // Looked at before ready, because a signal makes ppoll return -1 with EINTR.
        if (g_signal != 0) {
            const int s = g_signal;
            restore_terminal();
            // The default action is put back and the signal raised again so that the parent
            // process sees a death by that signal. The terminal has to be restored first; finish
            // is reached only if raise returns.
            signal(s, SIG_DFL);
            sigprocmask(SIG_SETMASK, &awaiting, nullptr);
            raise(s);
            finish(128 + s);
        }
        if (ready < 0 && errno == EINTR)
            continue;
        unsigned char c;
        const ssize_t n = ready < 0 ? -1 : read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            finish(0);  // end of input: as q
        const int k = keys.feed(c);
        if (k == KEY_NONE)
            continue;
        if (k >= '0' && k <= '9') {
            const int x = k - '0';
            if (last == 'R') {
                if (ctrl_command(dkx::CTRL_RECORD_START, {static_cast<uint32_t>(x), once ? 1u : 0u}) == 0) {
                    printf("Started recording into buffer %d.\n", x);
                } else {
                    const int e = errno;
                    printf("Failed to record into buffer index %d: %s (%d).\n", x, strerror(e), e);
                }
            } else if (last == 'c') {
                if (ctrl_command(dkx::CTRL_FILE_RESET, {static_cast<uint32_t>(x)}) == 0) {
                    printf("Cleared buffer %d.\n", x);
                } else {
                    const int e = errno;
                    printf("Failed to clear buffer index %d: %s (%d).\n", x, strerror(e), e);
                }
            } else if (last == 'p') {
                switch_play_buffer(true, x);
            }
            // A digit becomes last in turn, so R12 records into buffer 1 and ignores the 2.
            last = k;
            continue;
        }
        bool bound = true;
        switch (k) {
        case 'r':
            if (ctrl_command(dkx::CTRL_RECORD_START, {static_cast<uint32_t>(-1), once ? 1u : 0u}) == 0)
                printf("Started recording.\n");
            break;
        case 'R':
            printf("Enter number of buffer to %s\n", "record");
            break;
        case 'M':
            once = !once;
            printf("Changed recording mode to %s.\n", once ? "ONCE" : "CONTINUOUS");
            break;
        case 's':
            if (ctrl_command(dkx::CTRL_RECORD_STOP, {}) == 0)
                printf("Stopped recording.\n");
            break;
        case 'c':
            printf("Enter number of buffer to %s\n", "clear");
            break;
        case 'p':
            printf("Enter number of buffer to %s\n", "playback");
            break;
        case KEY_UP:
            set_play_mode(2, "Slo-Mo");
            break;
        case KEY_DOWN:
            set_play_mode(3, "PAUSE");
            break;
        case KEY_RIGHT:
            seek_playback(false, 500);
            break;
        case KEY_LEFT:
            seek_playback(true, 500);
            break;
        case KEY_SHIFT_RIGHT:
            seek_playback(false, 1);
            break;
        case KEY_SHIFT_LEFT:
            seek_playback(true, 1);
            break;
        case KEY_PGUP:
            switch_play_buffer(false, 1);
            break;
        case KEY_PGDN:
            switch_play_buffer(false, -1);
            break;
        case '+':
            if (speed < 100) {
                speed = speed_up(speed);
                set_play_speed(speed);
            }
            break;
        case '-':
            if (speed > -100) {
                speed = speed_down(speed);
                set_play_speed(speed);
            }
            break;
        case 'a':
            ctrl_command(dkx::CTRL_PLAY_MARK, {0});
            break;
        case 'b':
            ctrl_command(dkx::CTRL_PLAY_MARK, {1});
            break;
        case 'l':
            set_play_mode(1, "LIVE");
            break;
        case 'x':
            set_play_mode(0, "TPG");
            break;
        case 'm':
            toggle_play_once();
            break;
        case 'i':
            list_buffers();
            break;
        case 'h':
            print_usage(stdout);
            break;
        case 'q':
        case 3:
        case 4:
        case KEY_ESC_ESC:
            finish(0);
        case 'Q':
            if (ctrl_command(dkx::CTRL_TERMINATE, {}) == 0) {
                printf("stopped remote videobuf application.\n");
                finish(255);
            }
            break;
        default:
            bound = false;
            break;
        }
        // An unbound key leaves last alone: R, z, 3 still records into buffer 3, while R, s, 3
        // only stops the recording.
        if (bound)
            last = k;
    }
}
