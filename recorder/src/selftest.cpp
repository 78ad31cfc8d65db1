// Self-tests and SSD health. Every outside program runs through the command
// runner with rooted, quoted paths; the shell only where output is
// redirected. smartctl's report is read through a pipe, never a fixed file
// under /tmp.
#include "selftest.h"

#include "rpmsg.h"
#include "smartd_workers.h"
#include "utilities.h"
#include "videobuf.h"

#include "vqe_common/camera_root.h"
#include "vqe_common/command.h"
#include "vqe_common/logger.h"
#include "vqe_common/system.h"
#include "wire/records.h"
#include "wire/rpmsg.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using vqe_common::logDebug;
using vqe_common::logInfo;
using vqe_common::logTrace;
using vqe_common::logWarn;
using vqe_common::rootedPath;
using wire::rpmsg_test_xfer;


namespace {

// Runs the system test and the SSD self-tests on request, returns their results in chunks and
// reads SSD health from smartctl. handle_selftest starts a worker that signals its end only
// through g_finished; the next fetch then moves g_state to ready, and transfer serves the result
// file by offset. The SSD tests run inside the drives, so handle_ssd_selftest merely starts them
// and ssd_result asks for their progress at each fetch. Health reports pass line by line through
// ssd_health_reader. smartd_stop and smartd_start switch the daemon and check that it obeyed.
constexpr int TEST_START = rpmsg_test_xfer::TEST_START;
constexpr int TEST_FETCH = rpmsg_test_xfer::TEST_FETCH;
constexpr int TEST_RUNNING = rpmsg_test_xfer::TEST_RUNNING;
constexpr int TEST_READY = rpmsg_test_xfer::TEST_READY;
constexpr int TEST_DONE = rpmsg_test_xfer::TEST_DONE;
// Length of a full transfer answer, sent whole even when the chunk in it is shorter.
constexpr size_t kXferSize = wire::kHeaderSize + rpmsg_test_xfer::kSize;

// These paths carry no root prefix. Code that opens a file or builds a shell line must pass them
// through rootedPath first.
const char kResultText[] = "/tmp/system_test.txt";
const char kResultXml[] = "/tmp/system_test.xml";
const char kSystemTest[] = "/usr/bin/system_test";
const char kSmartctl[] = "/usr/sbin/smartctl";
const char kSmartd[] = "/etc/init.d/smartd";
const char* const kDisks[2] = {"/dev/sda", "/dev/sdb"};

// Set by the request handlers and transfer, not by the worker, which has g_finished for that.
std::atomic<int> g_state{TEST_DONE};
// Stored with release and loaded with acquire, so a handler that sees 1 also sees what the worker
// did before.
std::atomic<uint8_t> g_finished{0};
// Chosen by the chunk at offset 0 and kept for later chunks, so one transfer does not switch files
// midway.
bool g_xml = false;
// Starts as done, so a fetch without an earlier start still asks the drives for their last result.
int g_ssd_state = TEST_DONE;
selftest_timing g_timing;

// Makes one shell word of any text. Inside single quotes only the quote itself is special, so it
// closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string quoted(const std::string& text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

bool busy(lumivant_priv* priv)
{
    videobuf_engine* engine = priv->videobuf;
    // Without an engine nothing can be recording or playing.
    if (engine == nullptr)
        return false;
    return videobuf_is_recording(engine) || videobuf_is_playing(engine);
}

void remove_selftest_files()
{
    display_file_remove("selftest_start");
    display_file_remove("selftest_done");
    unlink(rootedPath(kResultText).c_str());
    unlink(rootedPath(kResultXml).c_str());
}

void sleep_ms(unsigned ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// ---- the self-test worker ----

void start_selftest(rpmsg_work&)
{
    // The leading minus in the filter leaves out tests with Interactive in their name, which would
    // wait for an operator. The shell is needed for the redirection, hence the quoting of each
    // path.
    const std::string line = quoted(rootedPath(kSystemTest)) + " '--gtest_filter=-*Interactive*' " +
                             quoted("--gtest_output=xml:" + rootedPath(kResultXml)) + " > " +
                             quoted(rootedPath(kResultText));
    int result = vqe_common::runShellCommand(line);
    // Saved at once, as later calls may change errno. It is used only when the result is -1.
    int error = errno;
    // Stays empty when the program ran to its end, even with failed tests: exit code 1 is a
    // result, not an abort.
    char why[96] = "";
    // The shell reports its child's fate as an exit code: 126 for not executable, 127 for not
    // found, 128 plus the number for a signal, so 139 means signal 11. WIFSIGNALED covers the
    // shell itself being killed.
    if (result == -1)
        snprintf(why, sizeof why, "system_test could not be started: %s", strerror(error));
    else if (WIFSIGNALED(result))
        snprintf(why, sizeof why, "system_test was killed by signal %d", WTERMSIG(result));
    else if (WIFEXITED(result) && (WEXITSTATUS(result) == 126 || WEXITSTATUS(result) == 127))
        snprintf(why, sizeof why, "system_test could not be executed (exit code %d)", WEXITSTATUS(result));
    else if (WIFEXITED(result) && WEXITSTATUS(result) > 128)
        snprintf(why, sizeof why, "system_test was killed by signal %d (exit code %d)", WEXITSTATUS(result) - 128,
                 WEXITSTATUS(result));

    const std::string xml = rootedPath(kResultXml);
    if (why[0] == '\0') {
        if (access(xml.c_str(), F_OK) != 0) {
            logWarn("The selftest did not write %s\n", kResultXml);
        } else if (vqe_common::runCommand({"sed", "-i",
                                           "2 i <?xml-stylesheet type=\"text/xsl\" href=\"gtest-result.xsl\" ?>",
                                           xml}) != 0) {
            logWarn("Adding the stylesheet to %s failed\n", kResultXml);
        }
        logInfo("Selftest finished, system_test status %d%s%s\n", result, "", "");
        display_file_remove("selftest_start");
        display_file_write("selftest_done", "Selftest ready");
    } else {
        logWarn("Selftest aborted: %s\n", why);
        // A partial XML file would be served as a result. Once it is gone, a fetch for xml falls
        // back to the text file, which gets the reason for the abort.
        unlink(xml.c_str());
        // Appending keeps the output written so far, O_CREAT covers a shell that never made the
        // file, and O_NOFOLLOW refuses a symbolic link in its place.
        int fd = open(rootedPath(kResultText).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            std::string text = std::string("\nSELFTEST ABORTED: ") + why + "\n";
            safe_write(fd, text.data(), text.size());
            close(fd);
        }
        logInfo("Selftest finished, system_test status %d%s%s\n", result, ": ", why);
        display_file_remove("selftest_start");
        display_file_write("selftest_done", "Selftest\n aborted");
    }
    // Must stay last: from here on a fetch may read the files and a new start may delete them.
    g_finished.store(1, std::memory_order_release);
}

// The chunk at the request's offset into `x`; false when the offset lies
// beyond the result (answered with 8 bytes).
bool transfer(rpmsg_test_xfer& x)
{
    // The request's len is the wanted chunk size, capped at what the record can hold.
    const size_t len = x.len < rpmsg_test_xfer::kDataSize ? x.len : rpmsg_test_xfer::kDataSize;
    // Offset 0 opens a new transfer, and only this request's data can ask for the XML file. If
    // that file is missing, the text is served instead.
    if (x.offset == 0) {
        g_xml = false;
        if (memcmp(x.data, "xml", 3) == 0) {
            if (access(rootedPath(kResultXml).c_str(), F_OK) == 0)
                g_xml = true;
            else
                logWarn("No xml result of the selftest, returning the text result\n");
        }
    }
    const char* name = g_xml ? kResultXml : kResultText;
    x.len = 0;
    x.state = TEST_READY;
    size_t got = 0;
    bool capped_end = false;
    int fd = open(rootedPath(name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        logWarn("Can not open selftest result %s: %s (%d)\n", name, strerror(e), e);
        // With no file to serve, later fetches get an empty answer in state done until a new test
        // starts.
        g_state = TEST_DONE;
    } else {
        struct stat st;
        // If fstat fails the size counts as 0, so a fetch at offset 0 ends as an empty result.
        long size = fstat(fd, &st) == 0 ? static_cast<long>(st.st_size) : 0;
        logDebug("size of %s : %ld\n", name, size);
        if (size > SELFTEST_MAX_RESULT) {
            logWarn("selftest result %s has %ld bytes, serving the first %ld\n", name, size, SELFTEST_MAX_RESULT);
            size = SELFTEST_MAX_RESULT;
        }
        // An offset equal to the size is allowed and yields the empty chunk that ends a transfer;
        // only one beyond it is refused.
        if (x.offset > size) {
            logWarn("data transfer invalid offset %d, file size: %ld\n", x.offset, size);
            close(fd);
            return false;
        }
        size_t want = len;
        // With 1000 bytes, offset 900 and 200 wanted, want becomes 100.
        if (static_cast<long>(x.offset + want) > size)
            want = static_cast<size_t>(size - x.offset);
        // Each chunk is read at its absolute offset from a newly opened file, so repeating a
        // request is harmless. A read error counts as zero bytes.
        ssize_t n = want > 0 ? pread(fd, x.data, want, x.offset) : 0;
        got = n > 0 ? static_cast<size_t>(n) : 0;
        x.len = static_cast<uint16_t>(got);
        logDebug("read chunk offset: %d, len: %d\n", x.offset, x.len);
        // A file longer than the limit would otherwise keep giving full chunks and never report
        // its end.
        capped_end = got > 0 && static_cast<long>(x.offset + got) >= SELFTEST_MAX_RESULT;
        close(fd);
    }
    // A short chunk ends the transfer, except a non-empty one at offset 0. With 200 wanted, a
    // 50-byte file gives 50 bytes in state ready, then at offset 50 an empty chunk in state done.
    // A 400-byte file gives two full chunks and then an empty one. g_state stays ready, so the
    // result can be fetched again from offset 0.
    if ((got < len && (got == 0 || x.offset != 0)) || capped_end) {
        x.state = TEST_DONE;
        display_file_remove("selftest_done");
        logDebug("data transfer done\n");
    }
    return true;
}

void answer_xfer(lumivant_priv* priv, uint8_t* message, const rpmsg_test_xfer& x, int status)
{
    // The record goes into the request's own buffer behind the header, which rpmsg_reply then
    // rewrites.
    x.encode(wire::mut_bytes{message + wire::kHeaderSize, rpmsg_test_xfer::kSize});
    rpmsg_reply(priv, message, message, status, kXferSize);
}

// ---- SSD self-test results ----

void ssd_result(rpmsg_test_xfer& x)
{
    const size_t len = x.len < rpmsg_test_xfer::kDataSize ? x.len : rpmsg_test_xfer::kDataSize;
    char text[rpmsg_test_xfer::kDataSize + 1] = "";
    size_t used = 0;
    // Appends without passing len. snprintf returns the untruncated length, so the added count is
    // capped: with len 10, used 6 and 7 characters to add, 4 are stored and used becomes 10. Once
    // full, further calls do nothing.
    auto add = [&](const char* format, auto... values) {
        if (used < len) {
            int n = snprintf(text + used, len - used + 1, format, values...);
            if (n > 0)
                used += std::min(static_cast<size_t>(n), len - used);
        }
    };
    // A status that is never filled in reads as FAIL.
    short status[2] = {-1, -1};
    for (int disk = 0; disk < 2; ++disk) {
        char remaining[24] = "";
        int r = vqe_common::getSSDSelftestResult(rootedPath(kDisks[disk]).c_str(), remaining, sizeof remaining,
                                                 &status[disk]);
        // The first disk that gives an error or a remaining text decides the answer: still
        // running, with that disk's line alone. g_ssd_state is left as it was, so the firmware can
        // ask again.
        if (r != 0 || remaining[0] != '\0') {
            add("SSD%i: %s\n", disk, remaining);
            memcpy(x.data, text, used);
            x.len = static_cast<uint16_t>(used);
            x.state = TEST_RUNNING;
            logInfo("transfer not ready yet\n");
            return;
        }
    }
    g_ssd_state = TEST_DONE;
    add("%s", "SSD selftest results:\n");
    add("SSD1: %s (%d)\n", status[0] == 0 ? "OK" : "FAIL", status[0]);
    add("SSD2: %s (%d)\n", status[1] == 0 ? "OK" : "FAIL", status[1]);
    memcpy(x.data, text, used);
    x.len = static_cast<uint16_t>(used);
    x.state = TEST_DONE;
    display_file_remove("ssdtest_start");
}

// ---- SSD health ----

std::vector<std::string> words(const std::string& line)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isspace(static_cast<unsigned char>(line[i])))
            ++i;
        size_t start = i;
        while (i < line.size() && !isspace(static_cast<unsigned char>(line[i])))
            ++i;
        // Blanks at the end of the line leave start at the end, and no empty word is added.
        if (i > start)
            out.push_back(line.substr(start, i - start));
    }
    return out;
}

bool small_int(const std::string& word, int8_t& out)
{
    char* end = nullptr;
    errno = 0;
    // Base 10 is given explicitly because smartctl pads its columns with zeros: 099 must read as
    // 99, not as octal.
    long v = strtol(word.c_str(), &end, 10);
    // The whole word must be a number, so 36C is refused. The empty word needs its own test, since
    // strtol stops at its end without an error.
    if (word.empty() || *end != '\0' || errno != 0)
        return false;
    out = static_cast<int8_t>(v);
    return true;
}

// The attribute's columns from its id on: id, name, flag, value, worst,
// threshold, type, updated, when failed (any word), raw value.
bool attribute(const std::string& line, const char* name, std::vector<std::string>& columns)
{
    size_t at = line.find(name);
    if (at == std::string::npos)
        return false;
    // Cutting the line at the attribute's id makes the column numbers independent of leading
    // blanks: c[3] is the value and c[9] the raw value.
    columns = words(line.substr(at));
    return true;
}

bool parse_temperature(const std::vector<std::string>& c, const std::string& line, wire::ssd_health::disk& d)
{
    // The raw column holds the current temperature. The part after it is optional: "36 (Min/Max
    // 20/45)" gives 36, 20 and 45, while a plain 36 leaves minimum and maximum as they were.
    if (c.size() < 10 || !small_int(c[9], d.temperature))
        return false;
    size_t minmax = line.find("(Min/Max ");
    if (minmax != std::string::npos) {
        int lo = 0, hi = 0;
        if (sscanf(line.c_str() + minmax, "(Min/Max %d/%d)", &lo, &hi) == 2) {
            d.temperature_min = static_cast<int8_t>(lo);
            d.temperature_max = static_cast<int8_t>(hi);
        }
    }
    return true;
}

// One disk's report; false after the failure line.
bool read_health(const char* device, wire::ssd_health::disk& d)
{
    const std::string path = rootedPath(device);
    // Only for the log. The program is run from an argument list, without a shell.
    const std::string command = std::string("smartctl -a ") + device;
    vqe_common::CommandOutput output;
    if (output.open({kSmartctl, "-a", path}) != 0) {
        int e = errno;
        logWarn("Executing command '%s' failed: %s (%d)\n", command.c_str(), strerror(e), e);
        // Restored after logging, because the caller turns errno into the answer's status.
        errno = e;
        return false;
    }
    ssd_health_reader reader;
    bool ok = true;
    std::string line;
    // Ends early once the reader is done or a known attribute cannot be parsed. A report without
    // these attributes is no failure and leaves their fields as they were.
    while (ok && !reader.done() && output.readLine(line)) {
        if (!reader.line(line, d)) {
            ok = false;
            errno = EINVAL;
        }
    }
    // Kept across the draining and closing below, which may change errno.
    int e = errno;
    // Read to the end: a report cut off would end smartctl by SIGPIPE.
    while (output.readLine(line)) {
    }
    int status = output.close();
    if (status == -1) {
        logWarn("Executing command '%s' failed: %s (%d)\n", command.c_str(), strerror(errno), errno);
        return false;
    }
    // A non-zero exit code is no failure here: smartctl uses it as a bit mask of findings, and it
    // is passed on as it is. 0xFF stands for a program that did not exit normally.
    d.smart_status = WIFEXITED(status) ? static_cast<uint8_t>(WEXITSTATUS(status)) : 0xFF;
    errno = e;
    return ok;
}

} // namespace

// Takes temperature and remaining life from the first line that matches each, under either of two
// attribute names, as drives differ in which they report. Unrelated lines return true; false means
// that a known attribute was unreadable.
bool ssd_health_reader::line(const std::string& text, wire::ssd_health::disk& d)
{
    std::vector<std::string> c;
    if (!have_temperature &&
        (attribute(text, "194 Temperature_Celsius", c) || attribute(text, "190 Airflow_Temperature_Cel", c))) {
        have_temperature = true;
        if (!parse_temperature(c, text, d)) {
            logWarn("Can not read temperature from line '%s'\n", text.c_str());
            return false;
        }
        return true;
    }
    if (!have_life &&
        (attribute(text, "202 Unknown_SSD_Attribute", c) || attribute(text, "177 Wear_Leveling_Count", c))) {
        have_life = true;
        // Life uses the normalised value, not the raw one: a line starting "177
        // Wear_Leveling_Count 0x0013 098" gives 98.
        if (c.size() < 10 || !small_int(c[3], d.life_left)) {
            logWarn("Can not read lifetime from line '%s'\n", text.c_str());
            return false;
        }
    }
    return true;
}

int display_file_write(const char* page, const char* text)
{
    int dir = display_dir_open();
    if (dir < 0) {
        logWarn("Display text '%s' failed, can not open %s: %s (%d)\n", text, page, strerror(-dir), -dir);
        return dir;
    }
    std::string tmp = std::string(page) + ".tmp";
    int r = display_page_write(dir, page, tmp.c_str(), text);
    close(dir);
    if (r != 0) {
        // Brings two error styles together: -1 means that errno holds the reason, another negative
        // value is the negated reason itself, so -13 becomes 13. EIO fills in when errno is 0, so
        // a failure never returns 0.
        int e = r < 0 && r != -1 ? -r : (errno != 0 ? errno : EIO);
        logWarn("Display text '%s' failed: %s (%d)\n", text, strerror(e), e);
        return -e;
    }
    return 0;
}

void display_file_remove(const char* page)
{
    // Without the display directory there is no page to remove.
    if (access(rootedPath("/tmp/display").c_str(), F_OK) != 0)
        return;
    int dir = display_dir_open();
    if (dir < 0)
        return;
    std::string tmp = std::string(page) + ".tmp";
    // A page is removed by writing it with empty text. One that does not exist is no reason for a
    // warning.
    int r = display_page_write(dir, page, tmp.c_str(), "");
    close(dir);
    if (r != 0 && errno != ENOENT)
        logWarn("Removing display text '%s' failed: %s (%d)\n", page, strerror(errno), errno);
}

// Answers at once in each state, and the firmware polls with fetch requests until the result is
// there. The worker itself sends nothing.
void handle_selftest(lumivant_priv* priv, uint8_t* message, size_t length)
{
    logTrace("Enter %s()\n", __func__);
    rpmsg_test_xfer x;
    x.decode(wire::const_bytes{message + wire::kHeaderSize, length - wire::kHeaderSize});
    if (x.state == TEST_START) {
        // A second start during a run joins it instead of launching another. After the run has
        // ended, a start is accepted even if the result was never fetched.
        if (g_state == TEST_RUNNING && g_finished.load(std::memory_order_acquire) == 0) {
            x.state = TEST_RUNNING;
            return answer_xfer(priv, message, x, 0);
        }
        // Files, flag and start page are all set before the worker exists. It may finish at once,
        // and clearing g_finished afterwards would lose its signal, just as a late start page
        // would outlast the run.
        remove_selftest_files();
        g_finished.store(0, std::memory_order_release);
        g_state = TEST_RUNNING;
        display_file_write("selftest_start", "Selftest running...");
        if (rpmsg_start_worker(priv, message, length, start_selftest) != 0) {
            reportError("Failed to start the selftest worker thread\n");
            display_file_remove("selftest_start");
            g_state = TEST_DONE;
            x.state = TEST_DONE;
            return answer_xfer(priv, message, x, EAGAIN);
        }
        x.state = TEST_RUNNING;
        return answer_xfer(priv, message, x, 0);
    }
    if (x.state == TEST_FETCH) {
        if (g_state == TEST_RUNNING) {
            if (g_finished.load(std::memory_order_acquire) == 0) {
                x.state = TEST_RUNNING;
                return answer_xfer(priv, message, x, 0);
            }
            // The first fetch after the worker's end makes the result available and is itself
            // served from it.
            g_state = TEST_READY;
        }
        if (g_state == TEST_READY) {
            // An offset beyond the result gets the bare header with EINVAL.
            if (!transfer(x))
                return rpmsg_reply(priv, message, message, EINVAL, wire::kHeaderSize);
            return answer_xfer(priv, message, x, 0);
        }
        // There is no result to serve: the answer is empty and carries the current state.
        x.len = 0;
        x.state = static_cast<uint8_t>(g_state.load());
        return answer_xfer(priv, message, x, 0);
    }
    rpmsg_reply(priv, message, message, 0, kXferSize);
}

void handle_ssd_selftest(lumivant_priv* priv, uint8_t* message, size_t length)
{
    logTrace("Enter %s()\n", __func__);
    rpmsg_test_xfer x;
    x.decode(wire::const_bytes{message + wire::kHeaderSize, length - wire::kHeaderSize});
    const bool fetchable = g_ssd_state == TEST_RUNNING || g_ssd_state == TEST_DONE;
    // A start is refused with EBUSY and the current state while the disks are in use by the video
    // buffer, but a fetch still gets the drives' progress.
    if (busy(priv)) {
        logDebug("Can not run SSD selftest while video buffer is recording or playing\n");
        if (x.state == TEST_START) {
            x.state = static_cast<uint8_t>(g_ssd_state);
            return answer_xfer(priv, message, x, EBUSY);
        }
        if (x.state == TEST_FETCH && fetchable)
            ssd_result(x);
        return answer_xfer(priv, message, x, get_error());
    }
    if (x.state == TEST_START) {
        bool failed = false;
        // The second disk is tried even if the first fails, and one failure fails the request.
        // `smartctl -t short` returns once the drive has accepted the test, so this does not wait
        // for the result.
        for (const char* disk : kDisks) {
            if (vqe_common::runCommand({kSmartctl, "-t", "short", "-q", "silent", rootedPath(disk)}) !=
                0) {
                reportError("system call failed: smartctl\n");
                failed = true;
            }
        }
        if (failed) {
            g_ssd_state = TEST_DONE;
            display_file_remove("ssdtest_start");
            return rpmsg_reply(priv, message, message, get_error(), kXferSize);
        }
        // Set before the page is written: if the page fails, the request reports an error but the
        // tests go on and can still be fetched.
        g_ssd_state = TEST_RUNNING;
        if (display_file_write("ssdtest_start", "SSD test\n running...") != 0) {
            reportError("failed to create ssdtest_start file\n");
            return rpmsg_reply(priv, message, message, get_error(), kXferSize);
        }
        return rpmsg_reply(priv, message, message, 0, kXferSize);
    }
    if (x.state == TEST_FETCH && fetchable) {
        ssd_result(x);
        return answer_xfer(priv, message, x, 0);
    }
    rpmsg_reply(priv, message, message, 0, kXferSize);
}

void handle_ssd_health(lumivant_priv* priv, uint8_t* message, size_t)
{
    logTrace("Enter %s()\n", __func__);
    wire::ssd_health health;
    int status = 0;
    // Stops at the first disk that fails, so its errno decides the status. The full record is sent
    // even then, with what was read so far.
    for (int disk = 0; disk < 2 && status == 0; ++disk) {
        if (!read_health(kDisks[disk], health.disks[disk]))
            status = get_error();
    }
    const auto& a = health.disks[0];
    const auto& b = health.disks[1];
    logDebug("Got SSD health: \n");
    logDebug("SSD 0 H: %d, T: Min: %d Cur: %d Max: %d, L: %d\n", a.smart_status, a.temperature_min, a.temperature,
             a.temperature_max, a.life_left);
    logDebug("SSD 1 H: %d, T: Min: %d Cur. %d Max: %d, L: %d\n", b.smart_status, b.temperature_min, b.temperature,
             b.temperature_max, b.life_left);
    health.encode(wire::mut_bytes{message + wire::kHeaderSize, wire::ssd_health::kSize});
    rpmsg_reply(priv, message, message, status, wire::kHeaderSize + wire::ssd_health::kSize);
}

// Judges success by the daemon's reported state, not by the exit code of the script. It waits only
// between attempts, so a first success costs no delay.
bool smartd_control(const char* verb, bool want_running)
{
    const std::string script = rootedPath(kSmartd);
    const std::string status_line = quoted(script) + " status 2>&1";
    for (unsigned attempt = 0; attempt < g_timing.smartd_tries; ++attempt) {
        if (attempt > 0)
            sleep_ms(g_timing.smartd_wait_ms);
        vqe_common::runCommand({kSmartd, verb});
        vqe_common::CommandOutput output;
        bool running = false;
        if (output.openShell(status_line) == 0) {
            std::string first;
            if (output.readLine(first)) {
                // Only the first 63 characters of the first line are searched.
                first.resize(std::min<size_t>(first.size(), 63));
                running = first.find("is running") != std::string::npos;
            }
            std::string rest;
            // Read to the end so that the script is not cut off by SIGPIPE while still writing.
            while (output.readLine(rest)) {
            }
            output.close();
        }
        if (running == want_running)
            return true;
    }
    return false;
}

void smartd_stop()
{
    // The daemon goes first, since smartd can start scheduled self-tests of its own; -X then
    // aborts a test still running in a drive. Failures are only logged and do not stop the
    // remaining steps.
    if (!smartd_control("stop", false))
        logWarn("smartd still running after stop: %s\n", "/etc/init.d/smartd stop");
    for (const char* disk : kDisks) {
        if (vqe_common::runCommand({kSmartctl, "-X", rootedPath(disk)}) != 0)
            logWarn("system call failed: smartctl -X %s\n", disk);
    }
}

void smartd_start()
{
    if (!smartd_control("start", true))
        logWarn("smartd not running after start: %s\n", "/etc/init.d/smartd start");
}

void selftest_set_timing(const selftest_timing& timing)
{
    g_timing = timing;
}

// Resets the variables only. A worker still running is not stopped and would set g_finished after
// this, so let the workers end first.
void selftest_reset_state()
{
    g_state = TEST_DONE;
    g_finished = 0;
    g_xml = false;
    g_ssd_state = TEST_DONE;
}
