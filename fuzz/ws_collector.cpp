// Console output pieces from the firmware into the websocket reply
// collector: the input is cut into pieces at 0xFE bytes. What goes to the
// client plus what stays collected is exactly what came in, minus the bytes
// dropped after a reply's end; a finished reply ends in "OK\r\n" or
// "FAIL\r\n"; every message is valid UTF-8 once mended.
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

bool ends_with(const std::string& s, const char* end)
{
    std::string e(end);
    return s.size() >= e.size() && s.compare(s.size() - e.size(), e.size(), e) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ws_reply_collector collector;
    std::string in(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    while (start <= in.size()) {
        size_t cut = in.find('\xFE', start);
        std::string piece = in.substr(start, cut == std::string::npos ? std::string::npos : cut - start);
        std::string before = collector.pending() + piece;
        ws_reply_collector::result r = collector.add(piece.data(), piece.size());
        check(before.compare(0, r.text.size(), r.text) == 0, "message is the start of the collected text");
        if (r.finished) {
            check(ends_with(r.text, "OK\r\n") || ends_with(r.text, "FAIL\r\n"), "reply ends in OK or FAIL");
            check(collector.pending().empty(), "collector emptied");
        } else {
            check(r.text + collector.pending() == before, "nothing lost in an early part");
            check(r.text.empty() || ends_with(r.text, "\r\n"), "early part ends a line");
        }
        std::string clean = ws_utf8_clean(r.text);
        check(clean.size() >= r.text.size(), "mending never drops bytes");
        check(ws_utf8_clean(clean) == clean, "mended text is valid");
        if (cut == std::string::npos)
            break;
        start = cut + 1;
    }
    return 0;
}
