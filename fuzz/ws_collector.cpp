// Console output pieces from the firmware into the websocket reply
// collector: the input is cut into pieces at 0xFE bytes. What goes to the
// client plus what stays collected is exactly what came in, minus the bytes
// dropped after a reply's end and a prompt "=>" right after it; a finished
// reply ends in "OK\r\n" or "FAIL\r\n"; a message sent in pieces, each
// mended on its own, is the whole message mended.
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
    std::string message, mended;   // the message going out in pieces
    bool after_end = false;
    size_t start = 0;
    while (start <= in.size()) {
        size_t cut = in.find('\xFE', start);
        std::string piece = in.substr(start, cut == std::string::npos ? std::string::npos : cut - start);
        std::string before = collector.pending() + piece;
        ws_reply_collector::result r = collector.add(piece.data(), piece.size());
        if (after_end && before != "=") {
            after_end = false;
            if (before.compare(0, 2, "=>") == 0)
                before.erase(0, 2);
        }
        if (before == "=" && after_end) {
            check(r.text.empty(), "half a prompt waits");
        } else {
            check(before.compare(0, r.text.size(), r.text) == 0, "message is the start of the collected text");
            if (r.finished) {
                check(ends_with(r.text, "OK\r\n") || ends_with(r.text, "FAIL\r\n"), "reply ends in OK or FAIL");
                check(collector.pending().empty(), "collector emptied");
                after_end = true;
            } else {
                check(r.text + collector.pending() == before, "nothing lost in an early part");
                check(r.more || r.text.empty() || ends_with(r.text, "\r\n"), "an error message ends a line");
            }
        }
        check(!(r.more && r.finished), "a piece does not finish");
        std::string clean = ws_utf8_clean(r.text);
        check(clean.size() >= r.text.size(), "mending never drops bytes");
        check(ws_utf8_clean(clean) == clean, "mended text is valid");
        message += r.text;
        mended += clean;
        if (!r.text.empty() && !r.more) {
            check(ws_utf8_clean(message) == mended, "pieces mend as the whole");
            message.clear();
            mended.clear();
        }
        if (cut == std::string::npos)
            break;
        start = cut + 1;
    }
    return 0;
}
