// Websocket clients' messages into the network console: the input is cut
// into messages at 0xFF bytes. Each message the bridge lets through is one
// console line for the firmware: its characters, then exactly one line end
// (a final CR, LF or CR LF counts as one). Fed in turn into a model of
// console 2 (a 128-byte ring, every CR or LF ends a line, a NUL ends the
// text of a line, a line that begins with "*" is an RS485 header, one that
// begins with "#" runs nothing), each accepted message makes exactly one
// line that runs and is answered; a refused message is one that would not.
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

// Whether the firmware runs and answers the one line it reads: its text ends
// at a NUL, it must not be empty, nor an RS485 header, nor a comment.
bool answered(const std::string& line)
{
    const std::string text = line.substr(0, line.find('\0'));
    return !text.empty() && line.find('\0') == std::string::npos && text[0] != '*' && text[0] != '#';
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
        size_t chars = text.size();
        if (chars > 0 && line_end(text[chars - 1])) {
            --chars;
            if (text[chars] == '\n' && chars > 0 && text[chars - 1] == '\r')
                --chars;
        }
        size_t inner_ends = 0;
        for (size_t i = 0; i < chars; ++i)
            inner_ends += line_end(text[i]) ? 1 : 0;
        const std::string body = text.substr(0, chars);
        if (r == ws_line_check::ok) {
            check(console_lines(line) == 1, "one console line");
            check(line.size() == chars + 1 && line.compare(0, chars, body) == 0 && line_end(line.back()),
                  "the client's text and one line end");
            check(chars == text.size() || line.back() == text.back(), "the client's own last line end kept");
            check(chars >= 1 && chars <= 127, "1 to 127 characters");
            check(answered(body), "a line the firmware answers");
        } else {
            check(line.empty(), "nothing to send");
            const bool answered_line = inner_ends == 0 && chars >= 1 && chars <= 127 && answered(body);
            check(!answered_line, "a refused message is no single answered console line");
            check((r == ws_line_check::several_lines) == (inner_ends > 0), "several lines named");
            check(r != ws_line_check::empty || chars == 0, "empty named");
        }
        if (cut == std::string::npos)
            break;
        start = cut + 1;
    }
    return 0;
}
