// Websocket clients' messages into the network console: the input is cut
// into messages at 0xFF bytes. Each message the bridge lets through is one
// console line for the firmware: its characters, then exactly one line end.
// Fed in turn into a model of console 2's 128-byte ring (every CR or LF ends
// a line), each accepted message makes exactly one line and never overflows,
// so the firmware answers it; a refused message is one that would not.
#include "ws_bridge.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void check(bool ok, const char* what)
{
    if (!ok) {
        fprintf(stderr, "check failed: %s\n", what);
        abort();
    }
}

bool line_end(char c)
{
    return c == '\r' || c == '\n';
}

// Console 2 as the firmware reads it: the lines its ring would yield, or -1
// when the ring of 128 bytes would overflow before a line end frees it.
int console_lines(const std::string& bytes)
{
    int lines = 0;
    size_t held = 0;
    for (char c : bytes) {
        if (held == 128)
            return -1;
        if (line_end(c)) {
            ++lines;
            held = 0;
        } else {
            ++held;
        }
    }
    return held == 0 ? lines : -1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string in(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    while (start <= in.size()) {
        size_t cut = in.find('\xFF', start);
        const std::string text = in.substr(start, cut == std::string::npos ? std::string::npos : cut - start);
        std::string line;
        const ws_line_check r = ws_request_line(text, line);
        const bool ended = !text.empty() && line_end(text.back());
        const size_t chars = ended ? text.size() - 1 : text.size();
        size_t inner_ends = 0;
        for (size_t i = 0; i < chars; ++i)
            inner_ends += line_end(text[i]) ? 1 : 0;
        if (r == ws_line_check::ok) {
            check(console_lines(line) == 1, "one answered console line");
            check(line == (ended ? text : text + "\n"), "the client's text, a line end added only when missing");
            check(chars >= 1 && chars <= 127, "1 to 127 characters");
        } else {
            check(line.empty(), "nothing to send");
            const bool answered_line = inner_ends == 0 && chars >= 1 && chars <= 127;
            check(!answered_line, "a refused message is no single console line");
            check((r == ws_line_check::several_lines) == (inner_ends > 0), "several lines named");
            check(r != ws_line_check::empty || chars == 0, "empty named");
        }
        if (cut == std::string::npos)
            break;
        start = cut + 1;
    }
    return 0;
}
