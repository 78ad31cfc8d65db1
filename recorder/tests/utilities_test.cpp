/*
 * Tests the display pages, storage directories, directory creation, safe I/O and command output
 * helpers with real files, pipes and shell commands. The tests that touch files or run commands
 * use a private root with the log captured and the hooks recorded. They compare the return value
 * with what is left on disk, what was logged and how many hook calls were made, so a failure has
 * to be both reported and tidy. Where a test counts both, there is one hook call for each error
 * line.
 */
#include "utilities.h"

#include "libs_test_support.h"
#include "vqe_common/logger.h"
#include "recorder_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

using recorder_testing::Pipe;
using recorder_testing::SignalAction;
using vqe_testing::HookRecorder;
using vqe_testing::LogCapture;
using vqe_testing::TestRoot;

namespace {

// Sorted, because readdir() promises no order and the tests compare whole lists. A directory that
// cannot be opened gives an empty list, just like an empty one.
std::vector<std::string> dir_entries(const std::string& path)
{
    std::vector<std::string> names;
    DIR* d = opendir(path.c_str());
    if (d == nullptr)
        return names;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// Follows links, so a link to a directory counts as a directory here.
bool is_dir(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// lstat() looks at the link itself; stat() would report on its target, and a dangling link would
// seem to be missing.
bool is_symlink(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::vector<std::string> error_texts(const LogCapture& log)
{
    std::vector<std::string> out;
    // Tags are compared with their padding: without the trailing blank nothing would match.
    for (const auto& line : log.lines())
        if (line.tag == "ERR ")
            out.push_back(line.text);
    return out;
}

TEST(TrimTest, CutsEveryKindOfWhitespaceOnBothSides)
{
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {" abc \n", "abc"},
        {"\t\v\f\r\n x y \r\n", "x y"},
        {"abc", "abc"},
        {"", ""},
        {" \t\n", ""},
        {"a\nb", "a\nb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        // trim() gets a writable copy, since string literals must not be changed, and the address
        // of a pointer to it. The result is read through that pointer, not from the start of the
        // storage.
        std::string storage = c.in;
        char* text = storage.data();
        trim(&text);
        EXPECT_STREQ(text, c.out);
    }
}

class UtilitiesTest : public ::testing::Test {
protected:
    // Declared first because log_ is constructed from it. Members are destroyed in reverse order,
    // so the capture also ends before its root goes away.
    TestRoot root_;
    LogCapture log_{root_};
    HookRecorder hooks_;
};

using DisplayPageTest = UtilitiesTest;
using StorageDirsTest = UtilitiesTest;
using MkdirhierTest = UtilitiesTest;
using CommandOutputTest = UtilitiesTest;

// Adds the display directory to the root, which display_status() expects to find. DisplayPageTest
// goes without it to test just that failure.
class DisplayTest : public UtilitiesTest {
protected:
    void SetUp() override { root_.makeDirs("tmp/display"); }
    std::string dir() const { return root_.file("tmp/display"); }
    std::string page(const std::string& name) const { return root_.readFile("tmp/display/" + name); }
};

TEST_F(DisplayTest, PagesHoldTheTextByteForByteUnderTheMaskedId)
{
    struct Case {
        unsigned id;
        const char* text;
        const char* file;
    };
    const Case cases[] = {
        {40, "REC 01", "040.txt"},
        {296, "wrapped", "040.txt"}, // 296 & 0xff
        {0, "line one\nline two", "000.txt"},
        {255, "x", "255.txt"},
        {30, "GENLOCK: locked\n", "030.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(display_status(c.id, c.text), 0);
        EXPECT_EQ(page(c.file), c.text);
        struct stat st;
        ASSERT_EQ(stat((dir() + "/" + c.file).c_str(), &st), 0);
        // The page has to be readable for other users while its owner alone may write it.
        EXPECT_EQ(st.st_mode & 0777, 0644u);
    }
    // Five writes leave four files, because ids 40 and 296 share a page and the later text
    // replaced the earlier one.
    EXPECT_EQ(dir_entries(dir()), (std::vector<std::string>{"000.txt", "030.txt", "040.txt", "255.txt"}));
    EXPECT_EQ(hooks_.count(), 0u);
}

TEST_F(DisplayTest, EmptyTextDeletesThePageWhetherOrNotItExists)
{
    ASSERT_EQ(display_status(DISPLAY_ID_PLAYBACK, "PLAY"), 0);
    EXPECT_EQ(display_status(DISPLAY_ID_PLAYBACK, ""), 0);
    EXPECT_TRUE(dir_entries(dir()).empty());
    // The page is already gone here; deleting it again is still a success and fires no hook.
    EXPECT_EQ(display_status(DISPLAY_ID_PLAYBACK, ""), 0);
    // 297 & 0xff is 41, so the mask applies to deleting as well as to writing.
    EXPECT_EQ(display_status(297, ""), 0); // page 41 again
    EXPECT_EQ(hooks_.count(), 0u);
}

TEST_F(DisplayTest, NullTextIsRefusedQuietly)
{
    // Null is an argument error, unlike the empty text that deletes a page. It leaves neither a
    // log line nor a file.
    EXPECT_EQ(display_status(DISPLAY_ID_LENS, nullptr), -EINVAL);
    EXPECT_TRUE(log_.texts().empty());
    EXPECT_TRUE(dir_entries(dir()).empty());
}

TEST_F(DisplayTest, AStaleTemporaryFileIsReplaced)
{
    // A page is written under the .tmp name and then renamed to .txt, so an interrupted write can
    // leave the first name behind. The next write has to get past it and leave only the finished
    // page.
    root_.writeFile("tmp/display/040.tmp", "half a page from a crash");
    EXPECT_EQ(display_status(DISPLAY_ID_RECORD, "REC"), 0);
    EXPECT_EQ(dir_entries(dir()), std::vector<std::string>{"040.txt"});
    EXPECT_EQ(page("040.txt"), "REC");
}

TEST_F(DisplayTest, DebugLinesNameThePage)
{
    // The log level is shared by the whole process, so it goes back to info before the checks;
    // otherwise later tests would capture debug lines too.
    vqe_common::setLogLevel(vqe_common::LOG_LEVEL_DBG);
    display_status(DISPLAY_ID_GENLOCK, "locked");
    display_status(DISPLAY_ID_GENLOCK, "");
    vqe_common::setLogLevel(vqe_common::LOG_LEVEL_INFO);
    EXPECT_EQ(log_.texts(),
              (std::vector<std::string>{"Display text: 'locked' with ID 30", "Deleting display file with ID 30"}));
}

// Links planted in the world-writable directory must not lead the
// recorder's writes anywhere else.
TEST_F(DisplayTest, PlantedLinksNeverRedirectTheWrite)
{
    // Lies outside the display directory, so a write that followed a link would show up as changed
    // content.
    const std::string victim = root_.writeFile("etc/victim", "precious");
    struct Case {
        const char* link_name;
        const char* text;
    };
    const Case cases[] = {
        {"040.tmp", "REC"}, // at the temporary name
        {"040.txt", "REC"}, // at the final name
        {"040.txt", ""},    // deleting the page removes only the link
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.link_name) + " '" + c.text + "'");
        const std::string link = dir() + "/" + c.link_name;
        ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
        EXPECT_EQ(display_status(DISPLAY_ID_RECORD, c.text), 0);
        EXPECT_EQ(root_.readFile("etc/victim"), "precious");
        // Holds in each case: the temporary name is either replaced and renamed away or was never
        // there.
        EXPECT_FALSE(is_symlink(dir() + "/040.tmp"));
        // After a write the final name must be a regular file with the new text; after a delete
        // the directory must be empty, the planted link included.
        if (*c.text != '\0') {
            EXPECT_FALSE(is_symlink(dir() + "/040.txt"));
            EXPECT_EQ(page("040.txt"), c.text);
        } else {
            EXPECT_TRUE(dir_entries(dir()).empty());
        }
        // Clears the page for the next round, where symlink() would fail with EEXIST if the name
        // were still taken.
        unlink((dir() + "/040.txt").c_str());
    }
}

TEST_F(DisplayPageTest, MissingOrFakeDirectoryIsReported)
{
    // The message gives the path without the test root in front.
    const std::string expected = "Display text failed, directory '/tmp/display' does not exist";
    // Missing.
    EXPECT_EQ(display_status(DISPLAY_ID_RECORD, "REC"), -ENOENT);
    EXPECT_EQ(display_status(DISPLAY_ID_RECORD, ""), -ENOENT);
    // A link to a real directory, and a plain file.
    root_.makeDirs("elsewhere");
    // The target would be a usable directory, but a link in its place is refused all the same. The
    // empty listing of elsewhere shows that nothing was written through it.
    ASSERT_EQ(symlink(root_.file("elsewhere").c_str(), root_.file("tmp/display").c_str()), 0);
    EXPECT_EQ(display_status(DISPLAY_ID_RECORD, "REC"), -ENOENT);
    EXPECT_TRUE(dir_entries(root_.file("elsewhere")).empty());
    unlink(root_.file("tmp/display").c_str());
    root_.writeFile("tmp/display", "not a directory");
    EXPECT_EQ(display_status(DISPLAY_ID_RECORD, "REC"), -ENOENT);
    // Four refused calls give four equal lines: a write and a delete with nothing there, then one
    // write each for the link and the plain file.
    EXPECT_EQ(error_texts(log_), std::vector<std::string>(4, expected));
    ASSERT_EQ(hooks_.count(), 4u);
    // The recorder never creates the directory.
    EXPECT_FALSE(is_dir(root_.file("tmp/display")));
}

TEST_F(DisplayTest, UncreatablePageIsReportedAndNothingIsLeft)
{
    // A directory under the temporary name cannot be removed or replaced.
    root_.makeDirs("tmp/display/040.tmp");
    // The result is -ENOENT although the open failed with EEXIST; the log line is what tells the
    // cause.
    EXPECT_EQ(display_status(DISPLAY_ID_RECORD, "REC"), -ENOENT);
    EXPECT_EQ(error_texts(log_), std::vector<std::string>{"Failed to open file /tmp/display/040.tmp: File exists (17)"});
    EXPECT_EQ(hooks_.count(), 1u);
    // The obstacle stays as it was, and no 040.txt appears beside it.
    EXPECT_EQ(dir_entries(dir()), std::vector<std::string>{"040.tmp"});
}

TEST_F(DisplayTest, FailedRenameLeavesNoTemporaryFile)
{
    // A non-empty directory at the final name makes the rename fail.
    root_.writeFile("tmp/display/040.txt/keep", "");
    // Cleared first, so that the non-zero check below proves this call set it. A failed rename
    // gives -1 with errno, not a negative error code as in the tests above.
    errno = 0;
    EXPECT_EQ(display_status(DISPLAY_ID_RECORD, "REC"), -1);
    EXPECT_NE(errno, 0);
    EXPECT_EQ(dir_entries(dir()), std::vector<std::string>{"040.txt"});
    EXPECT_EQ(hooks_.count(), 1u);
}

TEST_F(DisplayTest, NamedPagesShareTheWriter)
{
    // Page names and temporary names are the caller's choice at this level, relative to the open
    // directory. The caller also closes the descriptor.
    const int dir_fd = display_dir_open();
    ASSERT_GE(dir_fd, 0);
    EXPECT_EQ(display_page_write(dir_fd, "selftest", "selftest.tmp", "SSD OK"), 0);
    EXPECT_EQ(page("selftest"), "SSD OK");
    // Empty text deletes a named page too, as it does for numbered ones.
    EXPECT_EQ(display_page_write(dir_fd, "selftest", "selftest.tmp", ""), 0);
    EXPECT_TRUE(dir_entries(dir()).empty());
    close(dir_fd);
}

TEST_F(StorageDirsTest, ProductWordNamesTheProductDirectory)
{
    struct Case {
        const char* what;
        bool file_exists;
        std::string content;
        std::string word;
    };
    // The word is cut to 127 bytes first and trimmed afterwards. In the last case 126 letters and
    // a blank survive the cut, and trimming leaves the 126 letters. A missing file or one with
    // nothing but blanks falls back to the default word.
    const std::vector<Case> cases = {
        {"blanks around", true, " abc \n", "abc"},
        {"plain", true, "tormelind", "tormelind"},
        {"missing file", false, "", "dorniket"},
        {"empty file", true, "", "dorniket"},
        {"only blanks", true, " \t\n", "dorniket"},
        {"first 127 bytes", true, std::string(127, 'p') + "qqq", std::string(127, 'p')},
        {"blank at the cut", true, std::string(126, 'p') + " qqq", std::string(126, 'p')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // All cases share one root, so the previous file has to go or the missing-file case would
        // read it.
        unlink(root_.file("etc/petalinux/product").c_str());
        if (c.file_exists)
            root_.writeFile("etc/petalinux/product", c.content);
        setup_storage_dirs();
        const std::string base = root_.file("run/media/mmcblk0p2");
        // product_dir and persistent_dir are globals that each call fills anew, so no case sees
        // the word of the one before.
        EXPECT_STREQ(product_dir, (base + "/" + c.word).c_str());
        EXPECT_STREQ(persistent_dir, (base + "/persistent").c_str());
        EXPECT_TRUE(is_dir(product_dir));
        EXPECT_TRUE(is_dir(persistent_dir));
    }
    EXPECT_EQ(hooks_.count(), 0u);
}

TEST_F(StorageDirsTest, FailuresAreOnlyLogged)
{
    root_.writeFile("etc/petalinux/product", "abc");
    // A plain file at the base blocks both directories below it. Each attempt logs the level that
    // failed and then the whole hierarchy, so two directories give four lines.
    root_.writeFile("run/media/mmcblk0p2", "a file where the partition should be");
    setup_storage_dirs();
    const std::string base = root_.file("run/media/mmcblk0p2");
    // The path is set even though the directory could not be made.
    EXPECT_STREQ(product_dir, (base + "/abc").c_str());
    const auto errors = error_texts(log_);
    ASSERT_EQ(errors.size(), 4u);
    EXPECT_EQ(errors[0], "Failed to create directory at position " + base + ": 17 (File exists).");
    EXPECT_EQ(errors[1], "Failed to create directory hierarchy: 17 (File exists).");
}

TEST_F(MkdirhierTest, CreatesEveryMissingLevel)
{
    // The doubled and the trailing slash must not count as levels of their own.
    const std::string deep = root_.file("a/b//c/d/");
    EXPECT_EQ(mkdirhier(deep.c_str(), 0750), 0);
    EXPECT_TRUE(is_dir(root_.file("a/b/c/d")));
    struct stat st;
    ASSERT_EQ(stat(root_.file("a/b/c/d").c_str(), &st), 0);
    // The umask of the test run may clear the write bits of group and others, so those bits are
    // left out on both sides of the comparison.
    EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0750u & ~0022u);
    // Existing levels are fine.
    EXPECT_EQ(mkdirhier(deep.c_str(), 0755), 0);
    EXPECT_EQ(hooks_.count(), 0u);
}

TEST_F(MkdirhierTest, RelativePathIsBelowTheWorkingDirectory)
{
    // The working directory belongs to the whole process. It is restored before the result is
    // checked, so a failed expectation cannot leave later tests in the wrong place.
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof(saved)), nullptr);
    ASSERT_EQ(chdir(root_.path().c_str()), 0);
    const int result = mkdirhier("x/y", 0755);
    ASSERT_EQ(chdir(saved), 0);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(is_dir(root_.file("x/y")));
}

TEST_F(MkdirhierTest, AFileInTheMiddleFailsWithEexist)
{
    root_.writeFile("a/file", "x");
    const std::string prefix = root_.file("a/file");
    // The last existing level is a file, which is reported by its own path and not by the full
    // path that was asked for.
    EXPECT_EQ(mkdirhier((prefix + "/sub/dir").c_str(), 0755), -EEXIST);
    EXPECT_EQ(error_texts(log_),
              (std::vector<std::string>{"Failed to create directory at position " + prefix + ": 17 (File exists).",
                                        "Failed to create directory hierarchy: 17 (File exists)."}));
    EXPECT_EQ(hooks_.count(), 2u);
}

TEST_F(MkdirhierTest, TooLongPathFailsWithoutTouchingTheDisk)
{
    // Root path, slash and filler add up to 2047 bytes: a root of 20 bytes gets 2026 letters, and
    // 20 + 1 + 2026 = 2047. One letter more is over the limit.
    const std::string fits = root_.path() + "/" + std::string(2047 - root_.path().size() - 1, 'n');
    const std::string too_long = fits + "n";
    errno = 0;
    EXPECT_EQ(mkdirhier(too_long.c_str(), 0755), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    // There is no line about a position, because the length is refused before any level is tried.
    EXPECT_EQ(error_texts(log_),
              std::vector<std::string>{"Failed to create directory hierarchy: 36 (File name too long)."});
    // 2047 bytes is within the limit; the one component is too long for the
    // file system, which then reports it.
    log_.fresh();
    EXPECT_EQ(mkdirhier(fits.c_str(), 0755), -1);
    // tmp is the only entry, so neither call created anything.
    EXPECT_EQ(dir_entries(root_.path()), std::vector<std::string>{"tmp"});
}

TEST_F(MkdirhierTest, UnreadableLevelIsReported)
{
    // A link to itself cannot be looked up (ELOOP), even by root.
    const std::string prefix = root_.file("loop");
    // The link text is relative and names the link itself, so following it never ends.
    ASSERT_EQ(symlink("loop", prefix.c_str()), 0);
    EXPECT_EQ(mkdirhier((prefix + "/x").c_str(), 0755), -1);
    EXPECT_EQ(error_texts(log_),
              (std::vector<std::string>{"Failed to stat() at position " + prefix +
                                            ": 40 (Too many levels of symbolic links).",
                                        "Failed to create directory hierarchy: 40 (Too many levels of symbolic "
                                        "links)."}));
}

TEST(SafeIoTest, ReadStopsAtEndOfFileAndReportsWhatArrived)
{
    Pipe p;
    p.put("abc");
    // With the write end closed the read meets end of file after three bytes; with it open, it
    // would go on waiting for the other five.
    p.closeWriteEnd();
    char buffer[8] = {};
    EXPECT_EQ(safe_read(p.readEnd(), buffer, 8), 3);
    EXPECT_EQ(std::string(buffer, 3), "abc");
    // Asking for nothing gives 0, while a bad descriptor gives -1 in both directions.
    EXPECT_EQ(safe_read(p.readEnd(), buffer, 0), 0);
    EXPECT_EQ(safe_read(-1, buffer, 4), -1);
    EXPECT_EQ(safe_write(-1, buffer, 4), -1);
}

TEST(SafeIoTest, LargeTransfersThroughAPipeArriveWhole)
{
    // Far more than the pipe holds: the non-blocking ends return EAGAIN and
    // partial counts, which both loops ride out.
    const std::string data(1 << 20, 'd');
    Pipe p;
    std::string received(data.size(), '\0');
    // Neither a byte count nor the error value -1, so a reader that never stored its result would
    // show.
    ssize_t got = -2;
    // Reading needs a thread of its own: a single thread would fill the pipe and then wait for
    // room that nobody makes.
    std::thread reader([&] { got = safe_read(p.readEnd(), received.data(), received.size()); });
    EXPECT_EQ(safe_write(p.writeEnd(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
    reader.join();
    EXPECT_EQ(got, static_cast<ssize_t>(data.size()));
    // Compared as a plain truth value, so a failure does not print both megabyte strings.
    EXPECT_TRUE(received == data);
}

// Does nothing, but has to exist: an ignored signal would not interrupt the sleeping read(), while
// a handled one makes it return EINTR.
void ignore_signal(int) {}

TEST(SafeIoTest, InterruptedReadIsResumed)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0); // blocking, so the read sleeps in the kernel
    SignalAction action(SIGUSR1, ignore_signal);
    // The interrupter waits for a poll; here the reader sleeps in read(), so
    // a writer thread interrupts and then feeds it.
    const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
    std::thread writer([&] {
        // Waits until the main thread sleeps in read(). The number of rounds is bounded, so the
        // signal and the data go out even if that state is never seen.
        for (int i = 0; i < 5000; ++i) {
            std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
            long number = -1;
            if ((in >> number) && number == SYS_read)
                break;
            std::this_thread::yield();
        }
        // Addresses the one thread; a signal to the process could be taken by the writer itself.
        syscall(SYS_tgkill, getpid(), tid, SIGUSR1);
        [[maybe_unused]] ssize_t n = write(fds[1], "hello", 5);
        close(fds[1]);
    });
    // Zero-filled and longer than the five bytes read, so the text is terminated for the
    // comparison below.
    char buffer[16] = {};
    EXPECT_EQ(safe_read(fds[0], buffer, 5), 5);
    writer.join();
    EXPECT_STREQ(buffer, "hello");
    close(fds[0]);
}

TEST_F(CommandOutputTest, CollectsTheOutputThatFits)
{
    char buffer[64];
    // Filled with a letter, so a missing terminator would show in the string comparison.
    memset(buffer, 'z', sizeof(buffer));
    EXPECT_EQ(read_command_output("printf 'one\\ntwo\\n'", buffer, sizeof(buffer)), 0);
    EXPECT_STREQ(buffer, "one\ntwo\n");
    // No output, and a command the shell cannot find: empty text, result 0.
    EXPECT_EQ(read_command_output("true", buffer, sizeof(buffer)), 0);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(read_command_output("no-such-program-anywhere 2>/dev/null", buffer, sizeof(buffer)), 0);
    EXPECT_STREQ(buffer, "");
}

TEST_F(CommandOutputTest, RunsStandInsFromTheRoot)
{
    vqe_testing::writeStubProgram(root_, "usr/bin/smartctl", "echo \"stand-in $*\"\n");
    char buffer[64];
    EXPECT_EQ(read_command_output("smartctl -c /dev/sda", buffer, sizeof(buffer)), 0);
    EXPECT_STREQ(buffer, "stand-in -c /dev/sda\n");
}

TEST_F(CommandOutputTest, OverflowEndsWithTheMarkInsideTheBuffer)
{
    struct Case {
        size_t size;
        const char* command;
        std::string expected;
    };
    // The shell's printf repeats its format for each number, which gives 40 lines of 8 bytes, 320
    // in all. The string has to outlive the table, which keeps only a pointer to it.
    const std::string lines = "printf 'line %02d\\n' $(seq 1 40)";
    const std::vector<Case> cases = {
        // 30 bytes: lines of 8 bytes are read while 11 bytes of room remain:
        // 3 lines (24 bytes) leave 6; the mark replaces the last 6 bytes.
        {30, lines.c_str(), "line 01\nline 02\nli\n...\n"},
        // A line longer than the room arrives in pieces.
        {20, "printf 'abcdefghijklmnopqrstuvwxyz\\n'", "abcdefghijklm\n...\n"},
        // Smallest buffer that collects anything: 10 bytes, then the mark.
        {11, "printf 'abcdefghijklmnopqrstuvwxyz\\n'", "abcd\n...\n"},
        // Output that fills the buffer exactly to the limit counts as cut.
        {20, "printf '0123456789'", "0123\n...\n"},
    };
    vqe_common::setLogLevel(vqe_common::LOG_LEVEL_DBG);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // Eight guard bytes follow the size passed in; a write past the end would change them.
        std::vector<char> guarded(c.size + 8, '#');
        // Takes away the lines of earlier cases, so the check at the end sees this case alone.
        log_.fresh();
        EXPECT_EQ(read_command_output(c.command, guarded.data(), c.size), 0);
        // The mark is five characters and a terminator, and it overwrites the end of what was
        // collected. Ten digits in a buffer of 20 therefore keep 10 - 6 = 4 of them: 0123.
        EXPECT_STREQ(guarded.data(), c.expected.c_str());
        EXPECT_EQ(std::string(guarded.data() + c.size, 8), std::string(8, '#'));
        EXPECT_EQ(log_.fresh(), std::vector<std::string>{"data is not completly written"});
    }
    vqe_common::setLogLevel(vqe_common::LOG_LEVEL_INFO);
}

TEST_F(CommandOutputTest, BuffersTooSmallStayEmpty)
{
    // Ten is the largest size that collects nothing; the overflow test above covers 11. The result
    // is still 0, and the whole buffer is zeroed, not just its first byte.
    for (size_t size : {1u, 5u, 10u}) {
        SCOPED_TRACE(size);
        std::vector<char> guarded(size + 8, '#');
        EXPECT_EQ(read_command_output("echo hello", guarded.data(), size), 0);
        EXPECT_EQ(std::string(guarded.data(), size), std::string(size, '\0'));
        EXPECT_EQ(std::string(guarded.data() + size, 8), std::string(8, '#'));
    }
}

} // namespace
