// The persistent error list: its file byte for byte, the moves between the
// active and passive lists, the table text, damaged and failing files, and
// the listener on the error channel with its replies.
#include "error_handler.h"
#include "libs_test_support.h"
#include "panel_support.h"
#include "vqe_common/bus.h"
#include "vqe_common/camera_root.h"
#include "vqe_common/logger.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <mutex>
#include <nng/nng.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vqe_common;
using vqe_testing::HookRecorder;
using vqe_testing::LogCapture;
using vqe_testing::TestRoot;
using vqe_testing::waitUntil;

namespace {

// Upper limit for the waits below. They poll a condition and go on as soon as it holds, so a
// passing test does not spend this time.
constexpr int kWaitMs = 20000;

// Builds an event as a sender would, with the count left unset. storeError does the counting
// itself; a test that writes a list straight through ErrorPersistentDb has to set the count first,
// because a record without one is damage.
VqeErrorEventMsg entry(int event, uint32_t id, const std::string& text = "", ApplicationId app = APPID_VIDEO)
{
    VqeErrorEventMsg e;
    e.set_appid(app);
    // The cast lets a test pass numbers outside the named events, such as 7 or -1, which must
    // survive a save and a load.
    e.set_event(static_cast<ErrorEvents>(event));
    e.set_errorid(id);
    e.set_errorstr(text);
    return e;
}

std::string hex(const std::string& bytes)
{
    std::string out;
    char b[4];
    // The bytes are read as unsigned: a signed 0xff would be widened to ffffffff and no longer fit
    // the two digits, space and terminator that b holds.
    for (unsigned char c : bytes) {
        snprintf(b, sizeof b, "%02x ", c);
        out += b;
    }
    // Drops the trailing space. The check matters for an empty file, since pop_back on an empty
    // string is undefined.
    if (!out.empty())
        out.pop_back();
    return out;
}

bool contains(const std::vector<std::string>& lines, const std::string& part)
{
    for (const std::string& l : lines) {
        if (l.find(part) != std::string::npos)
            return true;
    }
    return false;
}

// Gives each test a directory of its own in place of the device's media mount. Building an
// ErrorHandler on dir() loads the file found there, so a test prepares the file first, and a
// second handler on the same directory plays the part of a restart.
class ErrorStoreTest : public ::testing::Test {
protected:
    void SetUp() override { root.makeDirs("run/media/mmcblk0p2"); }
    void TearDown() override
    {
        // The hooks and the log level outlive the fixture object, so they are put back here;
        // otherwise one test's settings would leak into the next.
        setErrorHook(nullptr);
        setLogLevel(LOG_LEVEL_INFO);
        ErrorPersistentDb::setBeforeRenameHook(nullptr);
    }

    std::string dir() const { return root.file("run/media/mmcblk0p2"); }
    std::string errors() const { return root.readFile("run/media/mmcblk0p2/errors"); }
    bool exists(const std::string& name) const
    {
        // lstat does not follow links, so the answer is about the name itself and not about what a
        // link points to.
        struct stat st;
        return lstat(root.file("run/media/mmcblk0p2/" + name).c_str(), &st) == 0;
    }

    // The root has to be declared before the log: members are built in this order and the capture
    // is constructed from the root.
    TestRoot root;
    LogCapture log{root};
};

TEST_F(ErrorStoreTest, FirstStartCreatesAnEmptyFileAndAnEmptyTable)
{
    ErrorHandler handler(dir());
    EXPECT_TRUE(exists("errors"));
    EXPECT_EQ(errors(), "");
    EXPECT_EQ(handler.errorsText(), "");
}

TEST_F(ErrorStoreTest, RecordsAreDelimitedMessagesInFieldOrder)
{
    ErrorHandler handler(dir());
    // Three equal events make one record with count 3, not three records.
    for (int i = 0; i < 3; ++i)
        handler.storeError(entry(1, 42, "x"));
    // The first byte is the length, 0x0b = 11 bytes. Then come tag and value pairs in field order:
    // app 2, event 1, id 0x2a = 42, a text of length 1 holding 'x', and count 3. Any change here
    // makes files already on disk unreadable.
    EXPECT_EQ(hex(errors()), "0b 08 02 10 01 18 2a 22 01 78 28 03");

    // Default values are left out: a LOG event with id 0 of APPID_VOLTWARD
    // carries only its text and count.
    handler.clearErrors();
    EXPECT_EQ(errors(), "");
    handler.storeError(entry(0, 0, "ab", APPID_VOLTWARD));
    // Length 6, then the text field with its two letters and the count 1. App, event and id are
    // all zero and so take no bytes.
    EXPECT_EQ(hex(errors()), "06 22 02 61 62 28 01");
}

// Each handler on the directory stands for one run of the program. What one run stored comes back
// as passive (P) in the next, and an error that occurs again moves to the active list (A) with its
// count carried on.
TEST_F(ErrorStoreTest, RepeatsCountAndEntriesMoveBetweenTheLists)
{
    {
        ErrorHandler handler(dir());
        handler.storeError(entry(1, 42, "x"));
        // The app differs and a count is preset, yet this is taken as a repeat: event, id and text
        // decide whether two errors are the same. The record keeps the app of the first report, as
        // checked below.
        VqeErrorEventMsg repeat = entry(1, 42, "x", APPID_CLI);
        repeat.set_count(77); // never used
        handler.storeError(repeat);
        // Same event and id but another text, so this is an error of its own with count 1.
        handler.storeError(entry(1, 42, "y"));
        EXPECT_EQ(handler.errorsText(), "01    000042    (002)   A  x\n"
                                        "01    000042    (001)   A  y\n");
        EXPECT_EQ(handler.getActiveErrors()[0].appid(), APPID_VIDEO);
    }
    {
        ErrorHandler handler(dir());
        EXPECT_TRUE(handler.getActiveErrors().empty());
        EXPECT_EQ(handler.errorsText(), "01    000042    (002)   P  x\n"
                                        "01    000042    (001)   P  y\n");
        // The passive record moves over instead of being doubled: its stored count 2 becomes 3,
        // while y stays passive.
        handler.storeError(entry(1, 42, "x"));
        EXPECT_EQ(handler.errorsText(), "01    000042    (003)   A  x\n"
                                        "01    000042    (001)   P  y\n");
        // Removal reaches the passive list too, and it reaches the file: the third handler below
        // no longer finds y.
        handler.removeError(entry(1, 42, "y"));
        EXPECT_EQ(handler.errorsText(), "01    000042    (003)   A  x\n");
    }
    ErrorHandler handler(dir());
    EXPECT_EQ(handler.errorsText(), "01    000042    (003)   P  x\n");
}

// The sums here are 7, 6, 6, 1234569 and 1, stored in an order that is not sorted, so the table
// has to do the sorting.
TEST_F(ErrorStoreTest, TableIsSortedByTheSumOfEventAndId)
{
    ErrorHandler handler(dir());
    handler.storeError(entry(0, 7, "seven"));
    handler.storeError(entry(2, 4, "tie-b"));
    handler.storeError(entry(1, 5, "tie-a"));
    handler.storeError(entry(2, 1234567, "wide"));
    handler.storeError(entry(0, 1, "first"));
    const std::string text = handler.errorsText();
    const size_t first = text.find("first"), seven = text.find("seven");
    const size_t a = text.find("tie-a"), b = text.find("tie-b"), wide = text.find("wide");
    EXPECT_LT(first, a);
    EXPECT_LT(first, b);
    EXPECT_LT(a, seven); // equal sums (6) may come in either order
    EXPECT_LT(b, seven);
    EXPECT_LT(seven, wide);
    // The id is padded with zeros to six digits, but a longer one is written in full and widens
    // its line rather than being cut.
    EXPECT_NE(text.find("02    1234567    (001)   A  wide\n"), std::string::npos);
    // The sorted order reaches the file with the next save.
    handler.save();
    ErrorHandler reloaded(dir());
    EXPECT_EQ(reloaded.getPassiveErrors().front().errorstr(), "first");
    EXPECT_EQ(reloaded.getPassiveErrors().back().errorstr(), "wide");
}

TEST_F(ErrorStoreTest, TextThatIsNotUtf8IsStoredWithQuestionMarks)
{
    {
        ErrorHandler handler(dir());
        // The literal is split because a hex escape would swallow a following b or c as another
        // digit. The 8 bytes hold a lone ff, the valid pair c3 a9, and e2 82, which is a
        // three-byte character without its last byte. Each bad byte becomes one question mark, so
        // the cut character gives two, and the valid pair stays.
        handler.storeError(entry(1, 1, std::string("a\xff" "b\xc3\xa9" "c\xe2\x82", 8)));
    }
    ErrorHandler handler(dir());
    ASSERT_EQ(handler.getPassiveErrors().size(), 1u);
    EXPECT_EQ(handler.getPassiveErrors()[0].errorstr(), "a?b\xc3\xa9" "c??");
}

struct DamagedCase {
    // Becomes the last part of the gtest name, so it must be unique and made of letters and
    // digits.
    const char* name;
    // The whole file as found at start. In IdBeyond32Bits, for example, the id varint 80 80 80 80
    // 10 is 0x10 << 28 = 4294967296, one more than 32 bits can hold.
    std::string bytes;
    // In SecondRecordCut 7 of 12 bytes follow the good record: the length promises 11 bytes and 6
    // are there, so the first record alone is kept. Where this is 0, good records ahead of the bad
    // one are dropped as well.
    size_t kept; // records loaded before the damage
};

class DamagedFileTest : public ErrorStoreTest, public ::testing::WithParamInterface<DamagedCase> {};

TEST_P(DamagedFileTest, IsKeptAsideAndOnlyWhatCanBeTrustedLoads)
{
    const DamagedCase& c = GetParam();
    // Has to be in place before the handler is built, since the load and the move aside happen in
    // its constructor.
    root.writeFile("run/media/mmcblk0p2/errors", c.bytes);
    HookRecorder hook;
    {
        ErrorHandler handler(dir());
        EXPECT_EQ(handler.getPassiveErrors().size(), c.kept);
        // The copy holds the complete original, including the records that were loaded, so nothing
        // is lost for a later look.
        EXPECT_EQ(root.readFile("run/media/mmcblk0p2/errors.damaged"), c.bytes);
        EXPECT_TRUE(contains(log.texts(), "errors.damaged"));
        EXPECT_EQ(hook.count(), 1u);
        // Starts a fresh file next to the one kept aside. The check after this block makes sure
        // that saving does not touch the damaged copy.
        handler.storeError(entry(2, 9, "new"));
    }
    EXPECT_EQ(root.readFile("run/media/mmcblk0p2/errors.damaged"), c.bytes);
    ErrorHandler handler(dir());
    // The records that survived the damage plus the new one: 1 + 1 for a cut file, 0 + 1 for one
    // that is not trusted at all.
    EXPECT_EQ(handler.getPassiveErrors().size(), c.kept + 1);
}

// The same 12 bytes the first record test expects from the store, so the damage in each case lies
// in what is added around them.
const std::string kGood = std::string("\x0b\x08\x02\x10\x01\x18\x2a\x22\x01\x78\x28\x03", 12);

// Takes the size explicitly because several cases contain zero bytes, at which a plain conversion
// from a literal would stop.
std::string bytes(const char* text, size_t size)
{
    return std::string(text, size);
}

// A file cut short keeps the records before the cut. A record the store
// never writes (zero-filled blocks are what a power cut commonly leaves in
// a file being written) makes nothing of the file trustworthy.
INSTANTIATE_TEST_SUITE_P(
    Files, DamagedFileTest,
    ::testing::Values(DamagedCase{"SecondRecordCut", kGood + kGood.substr(0, 7), 1},
                      DamagedCase{"LengthBeyondTheEnd", kGood + bytes("\xff\xff\xff\xff\x0f\x08", 6), 1},
                      DamagedCase{"LengthVarintCut", kGood + bytes("\x80", 1), 1},
                      DamagedCase{"NotAMessage", bytes("\x03\xff\xff\xff", 4) + kGood, 0},
                      DamagedCase{"AllZero", std::string(2000, '\0'), 0},
                      DamagedCase{"ZeroLengthRecordAfterAGoodOne", kGood + bytes("\0", 1) + kGood, 0},
                      DamagedCase{"ZeroFilledRecord", kGood + bytes("\x0b", 1) + std::string(11, '\0'), 0},
                      DamagedCase{"ZeroBlockInTheMiddle", kGood + std::string(512, '\0') + kGood, 0},
                      DamagedCase{"NoCount", kGood + bytes("\x06\x08\x02\x10\x01\x18\x2a", 7), 0},
                      DamagedCase{"FieldsOutOfOrder", kGood + bytes("\x06\x10\x01\x08\x02\x28\x01", 7), 0},
                      DamagedCase{"FieldTwice", kGood + bytes("\x06\x08\x02\x08\x02\x28\x01", 7), 0},
                      DamagedCase{"UnknownField", kGood + bytes("\x06\x08\x02\x28\x01\x30\x01", 7), 0},
                      DamagedCase{"DefaultValueWritten", kGood + bytes("\x04\x10\x00\x28\x01", 5), 0},
                      DamagedCase{"EmptyText", kGood + bytes("\x04\x22\x00\x28\x01", 5), 0},
                      DamagedCase{"TextAsNumber", kGood + bytes("\x04\x20\x01\x28\x01", 5), 0},
                      DamagedCase{"IdBeyond32Bits", kGood + bytes("\x08\x18\x80\x80\x80\x80\x10\x28\x01", 9), 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The checks refuse nothing the store writes: extreme values load back.
TEST_F(ErrorStoreTest, EveryEntryTheStoreWritesLoadsBack)
{
    {
        ErrorHandler handler(dir());
        handler.storeError(entry(0, 0));
        // A negative app and the largest id take the longest encodings of their fields, and 3000
        // letters need a length of more than one byte.
        handler.storeError(entry(2, UINT32_MAX, std::string(3000, 'w'), static_cast<ApplicationId>(-5)));
        handler.storeError(entry(7, 1, "odd", static_cast<ApplicationId>(INT32_MAX)));
        handler.storeError(entry(-1, 2, "negative"));
        // Counting up to this value through storeError is out of reach, so the list is changed in
        // place and then saved by hand.
        handler.getActiveErrors()[0].set_count(UINT32_MAX);
        handler.save();
    }
    // Installed after the first handler is gone, so that the count below covers just the load.
    HookRecorder hook;
    ErrorHandler handler(dir());
    EXPECT_EQ(hook.count(), 0u);
    EXPECT_FALSE(exists("errors.damaged"));
    const ErrorList& loaded = handler.getPassiveErrors();
    ASSERT_EQ(loaded.size(), 4u);
    // The records come back in the order in which they were stored, which is why they can be
    // checked by index.
    EXPECT_EQ(loaded[0].count(), UINT32_MAX);
    EXPECT_EQ(loaded[1].appid(), -5);
    EXPECT_EQ(loaded[1].errorid(), UINT32_MAX);
    EXPECT_EQ(loaded[2].event(), 7);
    EXPECT_EQ(loaded[3].event(), -1);
}

// The store reads no more than its table can hold, whatever the file's
// length: a file holding more is damage.
TEST_F(ErrorStoreTest, AFileHoldingMoreThanTheTableCanIsDamage)
{
    const ErrorList full = panel_testing::fullErrorTable(1);
    // The test rests on this list filling the table to the last byte; if the table layout changes,
    // fullErrorTable has to follow.
    ASSERT_EQ(tableRoom(full), kErrorTableCapacity);
    ErrorPersistentDb db(dir());
    // Written through the database directly, because a handler would refuse the oversized lists
    // used further down before they reached the file.
    ASSERT_EQ(db.write(full), 0);
    {
        ErrorHandler handler(dir());
        // Exactly full is still valid; the limit is crossed by the next byte.
        EXPECT_EQ(handler.getPassiveErrors().size(), full.size());
        EXPECT_FALSE(exists("errors.damaged"));
    }
    ErrorList one_byte_more = full;
    // One more letter in the last text raises the needed room from the capacity to the capacity
    // plus one.
    one_byte_more.back().set_errorstr(one_byte_more.back().errorstr() + "e");
    ErrorList many_small; // few bytes in the file, a line each in the table
    // Adds records until their lines together exceed the capacity. Measured by file size alone
    // this list would look harmless, which is why the room in the table is what counts.
    for (size_t id = 1, room = 0; room <= kErrorTableCapacity; ++id) {
        many_small.push_back(entry(1, static_cast<uint32_t>(id)));
        // Needed because db.write takes the list as it is, and a missing count would make the file
        // damaged for another reason than the one tested.
        many_small.back().set_count(1);
        room += tableRoom(many_small.back());
    }
    // The text alone uses up the capacity, so the columns in front of it push this single line
    // over the limit.
    ErrorList one_long = {entry(1, 1, std::string(kErrorTableCapacity, 'l'))};
    one_long[0].set_count(1);

    const struct {
        const char* name;
        const ErrorList* list;
    } cases[] = {{"one byte more", &one_byte_more}, {"many small", &many_small}, {"one long", &one_long}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Frees the plain name for this round. With an older copy in place the file would be set
        // aside under a numbered name and the check below would read the wrong one. In the first
        // round there is nothing to remove.
        unlink(root.file("run/media/mmcblk0p2/errors.damaged").c_str());
        ASSERT_EQ(db.write(*c.list), 0);
        // Read before the handler is built, since its constructor moves the file away.
        const std::string file = errors();
        HookRecorder hook;
        ErrorHandler handler(dir());
        // Nothing is loaded, not even the records that would have fitted.
        EXPECT_TRUE(handler.getPassiveErrors().empty());
        EXPECT_EQ(hook.count(), 1u);
        EXPECT_EQ(root.readFile("run/media/mmcblk0p2/errors.damaged"), file);
        EXPECT_TRUE(contains(log.texts(), "holds more than the error table can"));
    }
}

// What the table cannot hold is not kept, so a get is always answered
// whole; repeats of known errors are still counted.
TEST_F(ErrorStoreTest, AFullTableCountsRepeatsAndKeepsNoNewError)
{
    ErrorHandler handler(dir());
    const ErrorList full = panel_testing::fullErrorTable(1);
    ASSERT_EQ(tableRoom(full), kErrorTableCapacity);
    for (const VqeErrorEventMsg& e : full)
        handler.storeError(e);
    ASSERT_EQ(handler.getActiveErrors().size(), full.size());
    const std::string file = errors();
    // Discards the lines logged while filling the table, so the comparison below sees what the two
    // refused errors produce.
    log.fresh();
    handler.storeError(entry(0, 0, "f:1"));
    handler.storeError(entry(1, 999999, "x"));
    EXPECT_EQ(handler.getActiveErrors().size(), full.size());
    EXPECT_EQ(errors(), file);
    // Two errors were refused but one line is logged, for the first of them, so a flood of new
    // errors does not flood the log.
    EXPECT_EQ(log.fresh(), std::vector<std::string>{"error table full: event 0, id 0 is not kept"});
    // A known error needs no new line in the table, so it is counted even though the table is
    // full.
    handler.storeError(full[0]);
    EXPECT_EQ(handler.getActiveErrors()[0].count(), 2u);
    // Clearing gives the room back: the very error refused above is accepted now.
    handler.clearErrors();
    handler.storeError(entry(1, 999999, "x"));
    EXPECT_EQ(handler.errorsText(), "01    999999    (001)   A  x\n");
}

TEST_F(ErrorStoreTest, AnUnreadableFileIsKeptAsideUnderAFreeName)
{
    root.writeFile("run/media/mmcblk0p2/errors.damaged", "older");
    // A directory under the file's name makes reading fail for any user, while permission bits
    // would not stop a test run as root.
    root.makeDirs("run/media/mmcblk0p2/errors");
    root.writeFile("run/media/mmcblk0p2/errors/inside", "kept");
    HookRecorder hook;
    ErrorHandler handler(dir());
    EXPECT_TRUE(handler.getPassiveErrors().empty());
    EXPECT_EQ(root.readFile("run/media/mmcblk0p2/errors.damaged"), "older");
    // The name errors.damaged was taken, so the next free one with a number is used. The move
    // takes the directory with its contents, and the older copy stays as it was.
    EXPECT_EQ(root.readFile("run/media/mmcblk0p2/errors.damaged.1/inside"), "kept");
    EXPECT_EQ(hook.count(), 1u);
    handler.storeError(entry(1, 1));
    // A regular file has taken the place of the directory. Its record is 8 bytes long and has no
    // text field, since the text is empty.
    EXPECT_EQ(hex(errors()), "08 08 02 10 01 18 01 28 01");
}

TEST_F(ErrorStoreTest, ASaveKilledBeforeItsRenameLeavesThePreviousFile)
{
    {
        ErrorHandler handler(dir());
        handler.storeError(entry(1, 42, "x"));
    }
    const std::string before = errors();
    // The save has to die in a process of its own. The child shares the directory with the test
    // but has its own copy of the hook, so the parent's later saves run through.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Strikes between writing the temporary file and renaming it. SIGKILL cannot be caught, so
        // no destructor or flush gets a chance to tidy up.
        ErrorPersistentDb::setBeforeRenameHook([] { raise(SIGKILL); });
        ErrorHandler handler(dir());
        handler.storeError(entry(2, 2, "lost"));
        // Reached just when the hook did not run, in which case the parent's WIFSIGNALED check
        // fails. It also keeps the child from going on as a second test runner.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(errors(), before);
    // Shows that the kill came late enough: the new contents had already been started in the
    // temporary file.
    EXPECT_TRUE(exists("errors.tmp"));
    // The leftover is ignored and replaced by the next save.
    ErrorHandler handler(dir());
    EXPECT_EQ(handler.errorsText(), "01    000042    (001)   P  x\n");
    handler.storeError(entry(1, 42, "x"));
    // The rename turned the temporary file into the real one, so its name is gone after a complete
    // save.
    EXPECT_FALSE(exists("errors.tmp"));
    EXPECT_EQ(handler.errorsText(), "01    000042    (002)   A  x\n");
}

TEST_F(ErrorStoreTest, AFailedSaveKeepsTheFileAndReportsOncePerSeries)
{
    ErrorHandler handler(dir());
    handler.storeError(entry(1, 42, "x"));
    const std::string before = errors();
    // A directory with something in it blocks the name of the temporary file: it can be neither
    // opened for writing nor simply deleted.
    root.makeDirs("run/media/mmcblk0p2/errors.tmp/blocker");
    HookRecorder hook;
    testing::internal::CaptureStdout();
    handler.storeError(entry(1, 43, "y"));
    handler.storeError(entry(1, 44, "z"));
    const std::string out = testing::internal::GetCapturedStdout();
    // Each failed save prints its line, while the hook is called once for the whole series.
    EXPECT_EQ(out, "Writing Failed\nWriting Failed\n");
    EXPECT_EQ(errors(), before);
    EXPECT_EQ(hook.count(), 1u);
    // A failed save does not undo the change in memory: the errors 42, 43 and 44 are all still
    // listed.
    EXPECT_EQ(handler.getActiveErrors().size(), 3u);

    // Once the disk works again, the next failure is reported anew.
    ASSERT_EQ(system(("rm -rf " + root.file("run/media/mmcblk0p2/errors.tmp")).c_str()), 0);
    handler.storeError(entry(1, 45, "w"));
    EXPECT_EQ(hook.count(), 1u);
    ErrorHandler reloaded(dir());
    // A save writes the complete list, so the two errors whose own saves failed reach the file
    // along with the fourth.
    EXPECT_EQ(reloaded.getPassiveErrors().size(), 4u);
}

TEST_F(ErrorStoreTest, PathKeepsOneSlash)
{
    EXPECT_EQ(ErrorPersistentDb("/a/b").path(), "/a/b/errors");
    EXPECT_EQ(ErrorPersistentDb("/a/b/").path(), "/a/b/errors");
    EXPECT_EQ(ErrorPersistentDb("errors").path(), "errors/errors");
}

// ------------------------------------------------------------------ listener

std::string frameOf(BaseMsgId id, const google::protobuf::Message& payload)
{
    // Id and payload are set independently, so a test can build an envelope whose id promises
    // another type than the one packed.
    VqeBaseMsg envelope;
    envelope.set_id(id);
    envelope.mutable_msg()->PackFrom(payload);
    return encodeFrame(envelope);
}

VqeRpcMsg request(RpcCommands cmd, ApplicationId app, bool response = true)
{
    VqeRpcMsg r;
    r.set_id(RPC_COMMUNICATION);
    r.set_appid(app);
    r.set_cmd(cmd);
    r.set_response_req(response);
    // An arbitrary mark that the reply has to carry back, which ties an answer to its request.
    r.set_vint(7);
    return r;
}

// A listener on a reply channel, as panelmon-cli opens it.
class ReplyListener {
public:
    explicit ReplyListener(const char* channel)
    {
        socket_ = openListenSocket(channel, ListenAccess::OwnerOnly);
        // Without a limit nng_recv would block for good on a silent channel, and waitUntil would
        // not get to check its own time limit.
        nng_socket_set_ms(socket_, NNG_OPT_RECVTIMEO, 500);
    }
    ~ReplyListener() { nng_close(socket_); }
    bool receive(VqeRpcMsg& out, int timeout_ms)
    {
        return waitUntil(
            [&] {
                char* body = nullptr;
                size_t size = 0;
                // With this flag nng allocates the body and the caller owns it, so it is freed
                // below on the one path that received something.
                if (nng_recv(socket_, &body, &size, NNG_FLAG_ALLOC) != 0)
                    return false;
                VqeBaseMsg envelope;
                decodeFrame(body, size, envelope);
                nng_free(body, size);
                // A frame of another kind is consumed and counts as nothing received, so the
                // polling goes on; out is meant to be read after a true result.
                return envelope.id() == BASE_MSG_RPC_CMD && envelope.msg().UnpackTo(&out);
            },
            timeout_ms);
    }

private:
    nng_socket socket_;
};

// Runs a complete panel on the test directory. Tests either call its handlers directly, on their
// own thread, or call start() and send through the real channel.
class ListenerTest : public ErrorStoreTest {
protected:
    void SetUp() override
    {
        ErrorStoreTest::SetUp();
        panel = std::make_unique<ErrorHandlerPanel>(dir());
        panel->idlePollMs = 10;
        panel->setCallback([this](const ErrorEvent& e) {
            // After start() the callback runs on the listener thread while the test reads the
            // list, hence the lock here and in seenCount().
            std::lock_guard<std::mutex> lock(mutex);
            seen.push_back(e);
        });
    }
    void TearDown() override
    {
        // Ends the panel before anything its callback uses goes away. The mutex and the list are
        // declared after it and would otherwise be destroyed first.
        panel.reset();
        ErrorStoreTest::TearDown();
    }
    void start()
    {
        ASSERT_EQ(panel->startErrorHandler(), 0);
        // The start returns before the channel is open, so a test that sent at once could find
        // nobody listening.
        ASSERT_TRUE(vqe_testing::waitForUnixListener(root.file("tmp/channel_err.ipc"), kWaitMs));
    }
    size_t seenCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return seen.size();
    }

    std::unique_ptr<ErrorHandlerPanel> panel;
    std::mutex mutex;
    std::vector<ErrorEvent> seen;
};

TEST_F(ListenerTest, EventsAreHandedOverAndStoredUnknownOnesRefused)
{
    panel->handleErrorMsg(frameOf(BASE_MSG_REPORT_ERROR_EVENT, entry(1, 42, "x")));
    panel->handleErrorMsg(frameOf(BASE_MSG_REPORT_ERROR_EVENT, entry(0, 0, "f:1")));
    HookRecorder hook;
    // An event number without a meaning is reported and neither handed over nor stored.
    panel->handleErrorMsg(frameOf(BASE_MSG_REPORT_ERROR_EVENT, entry(3, 1, "three")));
    ASSERT_EQ(hook.count(), 1u);
    EXPECT_EQ(hook.calls()[0].function, "handleErrorEvent");
    // Two more refusals: an id that does not belong on this channel, and the right id with a
    // payload of another type. That makes three hook calls.
    panel->handleErrorMsg(frameOf(BASE_MSG_SYS_CMD, VqeSystemMsg()));
    panel->handleErrorMsg(frameOf(BASE_MSG_REPORT_ERROR_EVENT, VqeRpcMsg()));
    EXPECT_EQ(hook.count(), 3u);

    // No thread was started, so the list can be read without the lock. The LOG event is handed to
    // the callback too, even though its log line calls it not displayed.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].appId, APPID_VIDEO);
    EXPECT_EQ(seen[0].event, 1);
    EXPECT_EQ(seen[0].errorId, 42u);
    EXPECT_EQ(seen[0].errorStr, "x");
    EXPECT_EQ(panel->errorsText(), "00    000000    (001)   A  f:1\n"
                                   "01    000042    (001)   A  x\n");
    const auto texts = log.texts();
    EXPECT_TRUE(contains(texts, "ERROR_EVENT_SYSTEM from event: app 2, id 42, 'x'"));
    EXPECT_TRUE(contains(texts, "ERROR_EVENT_LOG from event: app 2, id 0, 'f:1' (stored only, not displayed)"));
    EXPECT_TRUE(contains(texts, "received unknown BASE_MSG_REPORT_ERROR_EVENT"));
    EXPECT_TRUE(contains(texts, "received unknown BASE_MSG"));
}

TEST_F(ListenerTest, EventWithTextThatIsNotUtf8IsStored)
{
    VqeErrorEventMsg bad = entry(2, 14, "ok");
    std::string bytes = bad.SerializeAsString();
    // The text is the last field, as no count is set, so the final two bytes are 'o' and 'k' and
    // this replaces the 'o'. The table then shows ?k.
    bytes[bytes.size() - 2] = '\xfe'; // inside the text "ok"
    google::protobuf::Any any;
    // The envelope is put together by hand because the damaged bytes no longer belong to a message
    // object that could be packed. The name after the slash must match the message type, or
    // unpacking refuses it.
    any.set_type_url("type.googleapis.com/vqe_common.VqeErrorEventMsg");
    any.set_value(bytes);
    VqeBaseMsg envelope;
    envelope.set_id(BASE_MSG_REPORT_ERROR_EVENT);
    *envelope.mutable_msg() = any;
    panel->handleErrorMsg(encodeFrame(envelope));
    EXPECT_EQ(panel->errorsText(), "02    000014    (001)   A  ?k\n");
}

TEST_F(ListenerTest, GetIsAnsweredOnTheRequestersChannelAndClearIsNot)
{
    panel->storeError(entry(1, 42, "x"));
    start();
    // The reply channels have to be open before a request goes out, since the panel dials them to
    // answer.
    ReplyListener cli(kCliChannel);
    ReplyListener video(kVideoChannel);

    ASSERT_EQ(sendRpcMessage(request(RPC_CMD_GET_SYS_ERRORS, APPID_CLI), kErrorChannel), 0);
    VqeRpcMsg reply;
    ASSERT_TRUE(cli.receive(reply, kWaitMs));
    EXPECT_EQ(reply.appid(), APPID_PANELMON);
    EXPECT_EQ(reply.cmd(), RPC_CMD_GET_SYS_ERRORS);
    EXPECT_TRUE(reply.response_req());
    EXPECT_EQ(reply.vint(), 7);
    EXPECT_EQ(reply.vstr(), "01    000042    (001)   A  x\n");

    ASSERT_EQ(sendRpcMessage(request(RPC_CMD_GET_SYS_ERRORS, APPID_VIDEO), kErrorChannel), 0);
    ASSERT_TRUE(video.receive(reply, kWaitMs));
    EXPECT_EQ(reply.vstr(), "01    000042    (001)   A  x\n");

    // No reply for another appid, none for a clear: the next reply the cli
    // channel sees answers the last get, which shows the cleared table. Each
    // sender has a connection of its own and connections are read in any
    // order, so a request goes out once the one before it was handled.
    const auto handled = [&](const std::string& text, long count) {
        // The log keeps growing, so the caller passes how many such lines must exist in total: the
        // two gets above were logged already, which makes the firmware request the third.
        return waitUntil(
            [&] {
                const std::vector<std::string> texts = log.texts();
                return std::count(texts.begin(), texts.end(), text) >= count;
            },
            kWaitMs);
    };
    ASSERT_EQ(sendRpcMessage(request(RPC_CMD_GET_SYS_ERRORS, APPID_FIRMWARE), kErrorChannel), 0);
    ASSERT_TRUE(handled("RPC_CMD_GET_SYS_ERRORS from cmd", 3));
    ASSERT_EQ(sendRpcMessage(request(RPC_CMD_CLEAR_SYS_ERRORS, APPID_CLI), kErrorChannel), 0);
    ASSERT_TRUE(handled("RPC_CMD_CLEAR_SYS_ERRORS from cmd", 1));
    VqeRpcMsg marker = request(RPC_CMD_GET_SYS_ERRORS, APPID_CLI);
    // Replies so far carried 7, so 99 proves that the next one received belongs to this request
    // and not to an earlier one.
    marker.set_vint(99);
    ASSERT_EQ(sendRpcMessage(marker, kErrorChannel), 0);
    ASSERT_TRUE(cli.receive(reply, kWaitMs));
    EXPECT_EQ(reply.vint(), 99);
    EXPECT_EQ(reply.vstr(), "");
    EXPECT_EQ(errors(), "");
}

TEST_F(ListenerTest, UnknownCommandAndDeadReplyChannelAreReported)
{
    HookRecorder hook;
    // A valid command, but not one this channel serves.
    panel->handleErrorCommand(request(RPC_CMD_GET_VOLT, APPID_CLI));
    panel->handleErrorCommand(request(RPC_CMD_GET_SYS_ERRORS, APPID_VIDEO)); // nobody listens
    ASSERT_EQ(hook.count(), 2u);
    EXPECT_EQ(hook.calls()[0].function, "handleErrorCommand");
    EXPECT_EQ(hook.calls()[1].function, "sendRcpResponse");
    // The failed dial is caught, logged and reported inside the panel, so a requester that has
    // gone away does not end the listener.
    const auto texts = log.texts();
    EXPECT_TRUE(contains(texts, "received unknown BASE_MSG_RPC_CMD"));
    EXPECT_TRUE(contains(texts, "cmd handler exception caught: nng_dial: "));
}

TEST_F(ListenerTest, ABurstOfDistinctEventsIsStoredWhole)
{
    start();
    constexpr uint32_t kBurst = 300;
    // The ids 1000 to 1299 are all different, so no event may be merged into another as a repeat.
    for (uint32_t i = 0; i < kBurst; ++i)
        ASSERT_EQ(sendErrorEvent(entry(2, 1000 + i, "burst")), 0);
    ASSERT_TRUE(waitUntil([&] { return seenCount() == kBurst; }, 60000)) << seenCount();
    // Ends the listener thread first, so that nothing changes the active list while it is read.
    panel->stopErrorHandler();
    ASSERT_EQ(panel->getActiveErrors().size(), kBurst);
    ErrorList loaded;
    ErrorPersistentDb(dir()).load(loaded);
    ASSERT_EQ(loaded.size(), kBurst);
    // Events may arrive in any order, so each id sets its own flag, id 1000 the first and id 1299
    // the last. With 300 records and 300 flags set, none is missing or doubled.
    std::vector<bool> found(kBurst);
    for (const VqeErrorEventMsg& e : loaded)
        found[e.errorid() - 1000] = true;
    for (uint32_t i = 0; i < kBurst; ++i)
        EXPECT_TRUE(found[i]) << i;
}

TEST_F(ListenerTest, ASecondListenerOnTheChannelEndsAndTheFirstGoesOn)
{
    start();
    root.makeDirs("second");
    HookRecorder hook;
    {
        // Has its own directory, so the two panels share the channel but not the error file.
        ErrorHandlerPanel second(root.file("second"));
        // Starting still succeeds, because the channel is opened on the new thread; the failure
        // shows up later through the hook.
        ASSERT_EQ(second.startErrorHandler(), 0);
        ASSERT_TRUE(waitUntil([&] { return hook.count() == 1; }, kWaitMs));
        // The body of the thread is a lambda, so this is the function name it reports.
        EXPECT_EQ(hook.calls()[0].function, "operator()");
    }
    EXPECT_TRUE(contains(log.texts(), "cmd handler exception caught: nng_listen: "));
    ASSERT_EQ(sendErrorEvent(entry(1, 5, "still")), 0);
    ASSERT_TRUE(waitUntil([&] { return seenCount() == 1; }, kWaitMs));
    // The event went to the first panel; the file of the second was created but stays empty.
    EXPECT_EQ(root.readFile("second/errors"), "");
}

TEST_F(ListenerTest, StopSavesAndLogsTheThreadsEnd)
{
    start();
    ASSERT_EQ(sendErrorEvent(entry(1, 3, "a")), 0);
    ASSERT_TRUE(waitUntil([&] { return seenCount() == 1; }, kWaitMs));
    // Destroying the panel has to stop and wait for its thread, so the line about the thread's end
    // is in the log by the time it is read.
    panel.reset();
    const auto texts = log.texts();
    EXPECT_TRUE(contains(texts, "CommHandler Thread started"));
    EXPECT_TRUE(contains(texts, "CommHandler Thread stopped"));
    ErrorHandler reloaded(dir());
    EXPECT_EQ(reloaded.errorsText(), "01    000003    (001)   P  a\n");
}

} // namespace
