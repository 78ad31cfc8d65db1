/*
 * Decides whether a firmware file is an acceptable Intel HEX image, reading it whole into memory
 * and then walking it line by line. Each record is decoded to bytes, and its length and checksum
 * are checked before its type or data is used. The address base, the data byte count and the end
 * flag carry over from line to line. The first problem stops the walk and is reported with its
 * line number.
 */
#include "intel_hex.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace updater {
namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    // Outside 0 to 15, so the caller can spot a bad digit by its sign.
    return -1;
}

// Turns pairs of digits into bytes, high digit first: "3E" gives 3 << 4 | 14 = 0x3E. After a false
// return, bytes may hold the part decoded so far.
bool decodeBytes(const std::string& digits, std::vector<uint8_t>& bytes)
{
    if (digits.size() % 2 != 0)
        return false;
    bytes.clear();
    for (size_t i = 0; i < digits.size(); i += 2) {
        const int high = hexValue(digits[i]);
        const int low = hexValue(digits[i + 1]);
        if (high < 0 || low < 0)
            return false;
        bytes.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    return true;
}

// Returns false so that a caller can report and leave in one statement.
bool fail(std::string& error, size_t line, const std::string& reason)
{
    error = "line " + std::to_string(line) + ": " + reason;
    return false;
}

} // namespace

bool checkIntelHex(const std::string& text, std::string& error)
{
    // Stays in force for all following data records until another extended address record replaces
    // it.
    uint32_t base = 0;
    size_t data_bytes = 0;
    bool ended = false;
    size_t number = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // The last line may lack a newline; start then moves past the end of the text and the loop
        // stops.
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (ended) {
            if (line.empty())
                continue;
            return fail(error, number, "data after the end record");
        }
        if (line.empty() || line[0] != ':')
            return fail(error, number, "not an Intel HEX record");
        std::vector<uint8_t> bytes;
        // A colon plus whole digit pairs has an odd length, so an even one means a byte was cut in
        // half.
        if (line.size() % 2 == 0)
            return fail(error, number, "wrong record length");
        if (!decodeBytes(line.substr(1), bytes))
            return fail(error, number, "not hexadecimal");
        // The five fixed bytes are count, two address bytes, type and checksum; a record with
        // count 8 has 13. The first test also guards the reading of bytes[0].
        if (bytes.size() < 5 || bytes.size() != 5u + bytes[0])
            return fail(error, number, "wrong record length");
        uint8_t sum = 0;
        for (uint8_t b : bytes)
            sum = static_cast<uint8_t>(sum + b);
        // The checksum byte makes the sum of all bytes zero modulo 256: in :00000001FF, 0x01 +
        // 0xFF = 0x100, which leaves 0.
        if (sum != 0)
            return fail(error, number, "bad checksum");
        const uint8_t count = bytes[0];
        const uint32_t offset = static_cast<uint32_t>(bytes[1]) << 8 | bytes[2];
        const uint8_t type = bytes[3];
        const uint8_t* data = bytes.data() + 4;
        switch (type) {
        case 0x00:
            if (count > 0 && base + offset + count > kFlashSize)
                return fail(error, number, "address beyond the 16 KiB flash");
            data_bytes += count;
            break;
        case 0x01:
            if (count != 0)
                return fail(error, number, "end record with data");
            ended = true;
            break;
        case 0x02:
        case 0x04:
            if (count != 2)
                return fail(error, number, "extended address record of wrong length");
            // A segment value counts in 16-byte steps, a linear one supplies the upper 16 address
            // bits: 0x0100 gives 0x1000 as type 02 and 0x1000000 as type 04.
            base = (static_cast<uint32_t>(data[0]) << 8 | data[1]) << (type == 0x02 ? 4 : 16);
            break;
        case 0x03:
        case 0x05:
            if (count != 4)
                return fail(error, number, "start address record of wrong length");
            break;
        default:
            return fail(error, number, "unknown record type");
        }
    }
    if (!ended)
        return fail(error, number, "no end record (the file is truncated)");
    if (data_bytes == 0)
        return fail(error, number, "no data");
    return true;
}

bool checkFirmwareImage(const std::string& path, std::string& error)
{
    if (path.find(':') != std::string::npos) {
        error = "the path holds ':'";
        return false;
    }
    // Not blocking on a FIFO planted at the path.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = strerror(errno);
        return false;
    }
    struct stat st;
    // Asks about the open descriptor, not the path, so the answer is for the very file that is
    // read below.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        error = "not a regular file";
        return false;
    }
    // An image for a 16 KiB flash is far below this.
    if (st.st_size > (1 << 20)) {
        close(fd);
        error = "too large for an image of the 16 KiB flash";
        return false;
    }
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = read(fd, &text[done], text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero means the file ended early, for example because it shrank after fstat.
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    // Drops the unread tail, which would otherwise be parsed as zero bytes.
    text.resize(done);
    return checkIntelHex(text, error);
}

} // namespace updater
