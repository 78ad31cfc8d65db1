// linkpeer: plays Linux's end of the firmware link from a terminal.
// Typed lines go to console 2; its replies come out on standard output.
#include "linkpeer.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

namespace {

// Printed to standard output with script_help() after it for --help (status 0), and to standard
// error for usage mistakes (status 2). The word "below" in the text refers to the command list
// that script_help() adds.
const char* const kUsage =
    "usage: linkpeer --link PATH [options]\n"
    "\n"
    "Connects to the firmware's link socket (waiting until it exists), opens the\n"
    "channel and answers every firmware request. Each line typed on standard input\n"
    "goes to console 2 as RPMSG_WS_REQUEST with tag 0; the console's replies are\n"
    "written to standard output. A typed line that starts with '!' is a script\n"
    "command instead (below). At the end of the input linkpeer waits until every\n"
    "typed line has its \"OK\" or \"FAIL\" (or the output stays quiet for the\n"
    "--quiet time), then hangs up; it ends at once when the firmware hangs up.\n"
    "\n"
    "options:\n"
    "  --link PATH          the firmware's link socket (required)\n"
    "  --store DIR          serve settings files from DIR/product and DIR/persistent\n"
    "                       as config_NAME, as the recorder stores them;\n"
    "                       without it settings requests answer status 2\n"
    "  --script FILE        run the script commands of FILE before the first line\n"
    "  --record FILE        append one line per message: '<' from the firmware,\n"
    "                       '>' to it, the name, the hex bytes and any problem\n"
    "                       ('-' for standard error)\n"
    "  --connect-timeout MS how long to wait for the socket (default 10000)\n"
    "  --quiet MS           quiet time that ends the wait at end of input (default 2000)\n"
    "  --stay               keep serving at end of input until the firmware hangs up\n"
    "  --help               this text\n"
    "\n"
    "exit status: 0 done, 1 a message broke the catalogue's rules, 2 usage or\n"
    "connection error\n"
    "\n";

// Set by the signal handler and polled by both the main loop and the reader thread, hence atomic.
std::atomic<bool> g_stop{false};

void on_signal(int)
{
    g_stop = true;
}

// Accepts a whole decimal number up to 3600000 (one hour) and leaves out unchanged on failure.
// "250" gives 250; "10s" is refused because parsing stops at the "s", and an empty string by the
// *s test. strtoul takes a minus sign, so "-1" wraps to a huge value and fails the upper bound.
bool parse_ms(const char* s, uint32_t& out)
{
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(s, &end, 10);
    if (errno != 0 || *end != '\0' || *s == '\0' || v > 3600000ul)
        return false;
    out = static_cast<uint32_t>(v);
    return true;
}

} // namespace

// The order matters: the callbacks are installed before connect() starts the serving thread, the
// script runs once the channel is open because some of its commands send messages, and typed lines
// are read last.
int main(int argc, char** argv)
{
    linkpeer::Options opt;
    std::string script_path, record_path;
    uint32_t quiet_ms = 2000;
    bool stay = false;

    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Moves the loop's own index onto the option's value, so the next pass starts after it. A
        // missing value ends the program with status 2.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "linkpeer: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            std::fputs(linkpeer::Peer::script_help(), stdout);
            return 0;
        } else if (a == "--link") {
            opt.link_path = value();
        } else if (a == "--store") {
            opt.store_dir = value();
        } else if (a == "--script") {
            script_path = value();
        } else if (a == "--record") {
            record_path = value();
        } else if (a == "--connect-timeout") {
            if (!parse_ms(value(), opt.connect_timeout_ms)) {
                std::fprintf(stderr, "linkpeer: bad --connect-timeout\n");
                return 2;
            }
        } else if (a == "--quiet") {
            if (!parse_ms(value(), quiet_ms)) {
                std::fprintf(stderr, "linkpeer: bad --quiet\n");
                return 2;
            }
        } else if (a == "--stay") {
            stay = true;
        } else {
            std::fprintf(stderr, "linkpeer: unknown option %s\n%s", a.c_str(), kUsage);
            return 2;
        }
    }
    if (opt.link_path.empty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    // A write to a closed socket or pipe must come back as an error; by default SIGPIPE would end
    // the process.
    std::signal(SIGPIPE, SIG_IGN);

    linkpeer::Peer peer(opt);

    // Shared by both callbacks, so that record lines and console text do not mix when they go to
    // the same terminal.
    std::mutex out_mu;
    FILE* record = nullptr;
    if (record_path == "-") {
        record = stderr;
    } else if (!record_path.empty()) {
        record = std::fopen(record_path.c_str(), "a");
        if (!record) {
            std::fprintf(stderr, "linkpeer: cannot open %s: %s\n", record_path.c_str(), std::strerror(errno));
            return 2;
        }
    }
    if (record) {
        // A ping request gives a line such as "< RPMSG_PING a100000000000000"; " ! " and the
        // reason follow when the message breaks a rule. Each line is flushed so that the file can
        // be followed while linkpeer runs.
        peer.on_record([&](const linkpeer::Record& r) {
            std::lock_guard<std::mutex> lock(out_mu);
            std::fprintf(record, "%c %s %s%s%s\n", r.from_firmware ? '<' : '>', r.name.c_str(),
                         linkpeer::to_hex(r.bytes).c_str(), r.problem.empty() ? "" : " ! ",
                         r.problem.c_str());
            std::fflush(record);
        });
    }

    // Reply ends, counted so that end of input can wait for the last reply.
    std::atomic<size_t> reply_ends{0};
    // Holds the unfinished last line between replies, since a reply may end in the middle of one:
    // "O" followed by "K\r\n" must count as a single "OK".
    std::string line_buf;
    peer.on_ws_reply([&](uint16_t, const std::string& text) {
        std::lock_guard<std::mutex> lock(out_mu);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        line_buf += text;
        size_t nl;
        while ((nl = line_buf.find('\n')) != std::string::npos) {
            std::string l = line_buf.substr(0, nl);
            if (!l.empty() && l.back() == '\r')
                l.pop_back();
            // The whole line has to match, so output that merely contains "OK" does not count. The
            // tag is ignored, so replies to lines sent by script commands count as well.
            if (l == "OK" || l == "FAIL")
                ++reply_ends;
            line_buf.erase(0, nl + 1);
        }
    });

    const int rc = peer.connect();
    if (rc < 0) {
        std::fprintf(stderr, "linkpeer: cannot connect to %s: %s\n", opt.link_path.c_str(), std::strerror(-rc));
        return 2;
    }

    if (!script_path.empty()) {
        std::ifstream in(script_path);
        if (!in) {
            std::fprintf(stderr, "linkpeer: cannot read %s\n", script_path.c_str());
            return 2;
        }
        std::string l;
        // The first refused line ends the program with status 2; n starts at 1 to match the line
        // numbers of an editor.
        for (int n = 1; std::getline(in, l); ++n) {
            const std::string err = peer.run_script_line(l);
            if (!err.empty()) {
                std::fprintf(stderr, "linkpeer: %s:%d: %s\n", script_path.c_str(), n, err.c_str());
                return 2;
            }
        }
    }

    // Standard input is read on a thread of its own so that a hang-up of
    // the firmware or a signal ends the program without waiting for a line.
    std::atomic<size_t> typed{0};
    // Set after the last increment of typed, so a main loop that sees it true also sees the final
    // count.
    std::atomic<bool> input_done{false};
    std::thread reader([&] {
        std::string l;
        while (!g_stop && std::getline(std::cin, l)) {
            // A "\r" is appended when the line is sent; one left over from CRLF input would double
            // it.
            if (!l.empty() && l.back() == '\r')
                l.pop_back();
            if (!l.empty() && l[0] == '!') {
                const std::string err = peer.run_script_line(l.substr(1));
                if (!err.empty())
                    std::fprintf(stderr, "linkpeer: %s\n", err.c_str());
                continue;
            }
            // An empty line is sent but not counted, and neither is a line whose send failed, so
            // the wait at end of input does not expect an "OK" or "FAIL" for them.
            if (peer.send_ws_request(l + "\r", 0) == 0 && !l.empty())
                ++typed;
        }
        input_done = true;
    });
    // The thread uses main's locals by reference and getline cannot be interrupted, so from here
    // on main has to leave through _Exit and must not return.
    reader.detach();

    // Wait for the end: signal, firmware hang-up, or end of input and the
    // last reply (or quiet output).
    size_t last_len = 0;
    // Time without new console text, added up in steps of 50 ms: the default of 2000 needs 40
    // passes in a row with the same length. Any growth starts it again at 0, and --quiet 0 ends
    // the wait on the first pass.
    uint32_t quiet_for = 0;
    while (!g_stop) {
        if (peer.firmware_hung_up() || !peer.connected())
            break;
        if (input_done && !stay) {
            const size_t len = peer.ws_text().size();
            // The last reply is itself a request: answer it before leaving.
            if (reply_ends >= typed && !peer.answer_owed())
                break;
            quiet_for = len == last_len ? quiet_for + 50 : 0;
            last_len = len;
            if (quiet_for >= quiet_ms)
                break;
        }
        // Returns early on a hang-up; a signal or the end of input is noticed on the next pass,
        // about 50 ms later at most.
        peer.wait_until([&](const linkpeer::Peer& p) { return p.firmware_hung_up(); }, 50);
    }
    // Serving stops first, so that the problem count is final and the serving thread no longer
    // writes to the record file when it is closed.
    peer.hang_up();
    const bool problems = peer.problem_count() != 0;
    if (record && record != stderr)
        std::fclose(record);
    // _Exit does not flush stdio buffers.
    std::fflush(stdout);
    // The reader thread may still block on standard input; leave without it.
    std::_Exit(problems ? 1 : 0);
}
