// The event log as an operator and the off-line decoder see it: the stored
// frames byte for byte, the `evt` replies, and what interrupts and failing
// encoders leave behind.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/errors.h"
#include "board/board.h"
#include "board/sys_access.h"
#include "board/uart.h"
#include "commands/build_info.h"
#include "console_fixture.h"
#include "eventlog/eventlog.h"
#include "host/board_models.h"

namespace {

using bytes = std::vector<uint8_t>;

// Two lower-case digits per byte without separators, the form `evt d` prints, so expected bytes
// can be compared with a dump directly.
std::string hex(const bytes &b)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

// Protobuf's variable-length integer: seven bits per byte, lowest group first, with the top bit
// set while more follow. 130 becomes 82 01.
bytes varint(uint64_t v)
{
    bytes out;
    // The body runs at least once, so 0 still gives one byte, 00.
    do {
        uint8_t b = v & 0x7f;
        v >>= 7;
        out.push_back(v ? b | 0x80 : b);
    } while (v);
    return out;
}

// Joins parts in order; nested calls build a message from the inside out, since a length must be
// known before it is written.
bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The characters alone, without a terminating zero.
bytes text(const std::string &s)
{
    return bytes(s.begin(), s.end());
}

// A length-delimited field: tag byte(s), length, body.
bytes field(uint32_t tag, const bytes &body)
{
    // Wire type 2 in the low three bits marks a length-delimited field, so tag 10 starts with 0x52
    // and tag 11 with 0x5a. An empty body still gives the tag and a zero length.
    return cat({varint(tag << 3 | 2), varint(body.size()), body});
}

// The stored records, framing checked.
std::vector<bytes> records()
{
    std::vector<bytes> out;
    uint32_t at = 0;
    // Each record follows a two-byte length, high byte first. The walk has to end exactly at
    // `used`; ending elsewhere means a broken frame.
    while (at < the_event_log.used) {
        // EXPECT and not ASSERT, because an ASSERT cannot return from a function that gives back a
        // value.
        EXPECT_LE(at + 2, the_event_log.used);
        uint32_t n = uint32_t(the_event_log.data[at]) << 8 | the_event_log.data[at + 1];
        EXPECT_LE(at + 2 + n, the_event_log.used);
        out.emplace_back(the_event_log.data + at + 2, the_event_log.data + at + 2 + n);
        at += 2 + n;
    }
    EXPECT_EQ(at, the_event_log.used);
    return out;
}

// Records a unit sends: level, timestamp 0 (no cpu device), line, unit body.
bytes record(uint8_t level, uint32_t line, uint32_t unit_tag, const bytes &unit)
{
    // 0x08 and 0x18 are the keys of fields 1 and 3. Field 2 is the timestamp, which is left off
    // the wire while it is 0.
    return cat({{0x08}, varint(level), {0x18}, varint(line), field(unit_tag, unit)});
}

// c0 84 3d is the varint for 1000000. Field 1 tells who cleared; it is absent here because a false
// value is not encoded.
const bytes k_cleared_by_prog = record(30, 57, 10, field(10, {0x10, 0xc0, 0x84, 0x3d}));
// As above with field 1 set to 1, the mark of a clear made by the user.
const bytes k_cleared_by_user = record(30, 57, 10, field(10, {0x08, 0x01, 0x10, 0xc0, 0x84, 0x3d}));
// Built from the build constants, so a new version or release date needs no change here.
const bytes k_sysinfo = record(30, 65, 10,
                               field(13, cat({field(1, text(FW_PLATFORM_NAME)), field(2, text(FW_VERSION)),
                                              field(3, text(FW_RELEASE_DATE))})));
const bytes k_full = {0x08, 0x0a, 0x18, 0xa1, 0x02, 0x52, 0x02, 0x5a, 0x00};

// Field 1 is the unit's name, field 2 its new level and field 3 the user mark, present only when
// set. One byte is enough for the level as long as it is below 128.
bytes level_changed(const std::string &unit, uint8_t level, bool by_user)
{
    bytes body = field(1, text(unit));
    body.push_back(0x10);
    body.push_back(level);
    if (by_user) {
        body.push_back(0x18);
        body.push_back(0x01);
    }
    return record(30, 158, 10, field(12, body));
}

// Runs the log on a small buffer with timestamps fixed at 0, so tests can state records byte for
// byte and fill the storage quickly. Commands go through console 0.
class EventLog : public ConsoleFixture {
protected:
    uint8_t storage[4096];

    void SetUp() override
    {
        ConsoleFixture::SetUp();
        // No cpu device: every timestamp is 0, so records are fixed bytes.
        board_layer_reset();
        // The levels are globals that outlive a test. They are reset before the log is
        // initialised, because initialising writes records that depend on the level of unit event.
        for (const event_unit &u : g_event_units)
            *u.level = EVENT_LEVEL_INF;
        // A filler other than zero, so bytes the log has not written do not look like empty ones.
        memset(storage, 0xee, sizeof storage);
        event_log_init(storage, sizeof storage);
        attach(0);
    }

    // The reply as written, before the console's CR LF translation.
    std::string evt(const std::string &args, int *result = nullptr)
    {
        // `result` receives the command's return code where the caller passes a pointer; the reply
        // text comes back either way.
        std::string s = run(args.empty() ? "evt" : "evt " + args, 0, result);
        std::string out;
        for (char c : s)
            if (c != '\r')
                out += c;
        return out;
    }

    // Appends ordinary records until fewer than `left` bytes are free.
    void fill_until_free_below(uint32_t left)
    {
        while (the_event_log.capacity - the_event_log.used >= left)
            event_log_main_run_cmd(0, "x");
    }
};

TEST_F(EventLog, StartsWithClearedAndSysinfoAndEveryUnitAtInf)
{
    EXPECT_EQ(the_event_log.entries, 2u);
    std::vector<bytes> r = records();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(hex(r[0]), hex(k_cleared_by_prog));
    EXPECT_EQ(hex(r[1]), hex(k_sysinfo));
    EXPECT_EQ(evt("l"), "\nINF event\nINF main\nINF b4_lens_driver\nOK\n");
}

TEST_F(EventLog, StatsShowTheFigures)
{
    // Only the used figure is taken from the log, because it depends on the length of the build
    // texts in the second record. The rest is fixed.
    char expect[400];
    snprintf(expect, sizeof expect,
             "\nevent log\n  capacity:       4096 B\n  used:     %10u B\n  full:             no\n"
             "  entries:           2\n  error:    -\nOK\n",
             the_event_log.used);
    EXPECT_EQ(evt(""), expect);
    EXPECT_EQ(evt("s"), expect);
    // Words after the subcommand are ignored as long as the line keeps to the row's limit of four
    // words.
    EXPECT_EQ(evt("stats ignored words"), expect);
}

TEST_F(EventLog, CommandTable)
{
    struct {
        const char *args;
        int result;
        const char *reply;
    } cases[] = {
        {"l", 0, "\nINF event\nINF main\nINF b4_lens_driver\nOK\n"},
        {"level", 0, "\nINF event\nINF main\nINF b4_lens_driver\nOK\n"},
        {"l main DBG", 0, "\nINF->DBG main\nOK\n"},
        {"level b4_lens_driver ERR", 0, "\nINF->ERR b4_lens_driver\nOK\n"},
        {"l main", -FW_EFAULT, "\nFAIL\n"},
        {"l mai DBG", -FW_EFAULT, "\nFAIL\n"},
        {"l main INFO", -FW_EFAULT, "\nFAIL\n"},
        {"l main inf", -FW_EFAULT, "\nFAIL\n"},
        {"l nosuch INF", -FW_EFAULT, "\nFAIL\n"},
        {"stat", -FW_EFAULT, "\nFAIL\n"},
        {"D", -FW_EFAULT, "\nFAIL\n"},
        {"l a b c", -FW_ERANGE, "\nFAIL\n"}, // five words: past the row's maximum
    };
    for (const auto &c : cases) {
        // Each case starts from INF, since the earlier ones change levels and the replies name the
        // old level.
        for (const event_unit &u : g_event_units)
            *u.level = EVENT_LEVEL_INF;
        uint32_t entries = the_event_log.entries;
        // Starts at 1, which no case expects, so a result that was not written is noticed.
        int result = 1;
        EXPECT_EQ(evt(c.args, &result), c.reply) << c.args;
        EXPECT_EQ(result, c.result) << c.args;
        // A refused command may leave no trace: no new record and no unit with another level.
        if (c.result != 0) {
            EXPECT_EQ(the_event_log.entries, entries) << c.args;
            for (const event_unit &u : g_event_units)
                EXPECT_EQ(*u.level, EVENT_LEVEL_INF) << c.args << " " << u.name;
        }
    }
    const cmd_entry *row = find_cmd("evt");
    ASSERT_NE(row, nullptr);
    EXPECT_STREQ(row->name, "evt");
    EXPECT_EQ(row->max_argc, 4);
    EXPECT_EQ(row->min_argc, 1);
    EXPECT_EQ(row->flags, CMD_FLAG_HIDDEN);
    EXPECT_EQ(row->level, 0);
    EXPECT_STREQ(row->help,
                 "- manage event log (sub commands: s|stats (default), d|dump, c|clear, l|level [UNIT LEVEL])\n");
}

TEST_F(EventLog, LevelChangesAreRecordedWhileUnitEventListens)
{
    // Leaves the two opening records, so the changes made below start at r[2].
    event_log_clear(false);
    EXPECT_EQ(evt("l main DBG"), "\nINF->DBG main\nOK\n");
    EXPECT_EQ(event_unit_level_main, EVENT_LEVEL_DBG);
    // Unit "event" itself turned down: the test runs after the change.
    EXPECT_EQ(evt("l event WRN"), "\nINF->WRN event\nOK\n");
    // Returns the level before the change. This one leaves no record, because unit event stands at
    // WRN at that moment.
    EXPECT_EQ(event_unit_level_set_by_prog("b4_lens_driver", EVENT_LEVEL_DBG), EVENT_LEVEL_INF);
    // Recorded, since the level is tested after the change and unit event listens at INF again.
    EXPECT_EQ(evt("l event INF"), "\nWRN->INF event\nOK\n");
    EXPECT_EQ(event_unit_level_set_by_prog("b4_lens_driver", EVENT_LEVEL_INF), EVENT_LEVEL_DBG);
    EXPECT_EQ(evt("l"), "\nINF event\nDBG main\nINF b4_lens_driver\nOK\n");

    std::vector<bytes> r = records();
    // Two opening records and three of the five changes: the two made with unit event at WRN are
    // missing.
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(hex(r[2]), hex(level_changed("main", 40, true)));
    EXPECT_EQ(hex(r[3]), hex(level_changed("event", 30, true)));
    EXPECT_EQ(hex(r[4]), hex(level_changed("b4_lens_driver", 30, false)));
    // Unknown names change nothing and say so with 0.
    EXPECT_EQ(event_unit_level_set_by_prog("mai", EVENT_LEVEL_DBG), 0);
    EXPECT_EQ(the_event_log.entries, 5u);
}

TEST_F(EventLog, LevelNames)
{
    struct {
        uint8_t level;
        const char *name;
    } cases[] = {{10, "ERR"}, {20, "WRN"}, {30, "INF"}, {40, "DBG"}, {0, "???"},   {9, "???"},
                 {11, "???"}, {35, "???"}, {41, "???"}, {255, "???"}};
    for (const auto &c : cases)
        EXPECT_STREQ(event_level_name(c.level), c.name) << int(c.level);
}

TEST_F(EventLog, RecordBelowTheReserveTurnsTheLogFullWithOneFullRecord)
{
    // 14-byte "x" records fit while 78 bytes are free (prefix, record and
    // the 64-byte reserve); the first that does not turns the log full.
    event_unit_level_event = EVENT_LEVEL_WRN; // start empty
    event_log_init(storage, sizeof storage);
    event_unit_level_event = EVENT_LEVEL_INF;
    uint32_t stored = 0;
    uint32_t free_before = 0;
    // free_before keeps the room left before the latest append, so after the loop it holds the
    // room at which a record was refused. With 4096 bytes that is 64, after 288 stored records.
    while (!the_event_log.full) {
        free_before = the_event_log.capacity - the_event_log.used;
        event_log_main_run_cmd(0, "x");
        stored += the_event_log.full ? 0 : 1;
    }
    EXPECT_LT(free_before, 78u);
    EXPECT_GE(free_before, 64u);
    const uint32_t entries = stored + 1;
    EXPECT_EQ(the_event_log.entries, entries);
    // Each "x" takes 2 + 12 bytes and the Full record 2 + 9: 288 * 14 + 11 = 4043. The refused
    // record itself leaves nothing.
    EXPECT_EQ(the_event_log.used, stored * 14 + 11);
    std::vector<bytes> r = records();
    EXPECT_EQ(hex(r.back()), hex(k_full));
    // Dropped until a clear, level changes and Full records included.
    event_log_main_run_cmd(2, "x");
    // The command still works and the level does change; it is just its record that is lost.
    EXPECT_EQ(evt("l main DBG"), "\nINF->DBG main\nOK\n");
    EXPECT_EQ(the_event_log.entries, entries);
    std::string stats = evt("s");
    EXPECT_NE(stats.find("  full:            yes\n"), std::string::npos) << stats;
    EXPECT_NE(stats.find("  error:    stream full\n"), std::string::npos) << stats;

    // A clear is the way out of the full state. It also resets the error text and writes the two
    // opening records again, this time marked as made by the user.
    EXPECT_EQ(evt("c"), "\nOK\n");
    EXPECT_EQ(the_event_log.full, 0);
    EXPECT_EQ(the_event_log.entries, 2u);
    EXPECT_EQ(the_event_log.error, nullptr);
    r = records();
    EXPECT_EQ(hex(r[0]), hex(k_cleared_by_user));
    EXPECT_EQ(hex(r[1]), hex(k_sysinfo));
    stats = evt("stats");
    EXPECT_NE(stats.find("  full:             no\n"), std::string::npos) << stats;
    EXPECT_NE(stats.find("  error:    -\n"), std::string::npos) << stats;
}

TEST_F(EventLog, ExactlyAtTheReserveBoundary)
{
    // A 12-byte record needs its 2-byte prefix and the 64-byte reserve
    // beside it: 78 bytes free.
    struct {
        uint32_t free_bytes; // before the 14-byte "x" record
        bool full_after;
    } cases[] = {{66 + 14, false}, {66 + 12, false}, {66 + 11, true}, {66, true}};
    for (const auto &c : cases) {
        event_unit_level_event = EVENT_LEVEL_WRN; // start empty
        // The capacity is chosen so that exactly free_bytes are left once 100 have been used.
        event_log_init(storage, 100 + c.free_bytes);
        event_unit_level_event = EVENT_LEVEL_INF;
        // Seven "x" records fill exactly 98 bytes; fill 100 with one of 2 more.
        for (int i = 0; i < 6; i++)
            event_log_main_run_cmd(0, "x");
        // Six records of 14 bytes are 84, and this one takes 16, which makes 100. It fits in the
        // smallest case too: 82 bytes are free there and it needs 80 with the reserve.
        event_log_main_run_cmd(0, "xxx");
        ASSERT_EQ(the_event_log.used, 100u);
        event_log_main_run_cmd(0, "x");
        EXPECT_EQ(the_event_log.full, c.full_after) << c.free_bytes;
        // Eight either way: seven fillers plus the new record or the Full record in its place.
        EXPECT_EQ(the_event_log.entries, 8u) << c.free_bytes; // the record or the Full record
    }
}

TEST_F(EventLog, FullRecordNeedsUnitEventAtErr)
{
    event_unit_level_event = EVENT_LEVEL_WRN;
    // Room for two "x" records: after them 72 bytes are free, fewer than the 78 needed, so the
    // third turns the log full.
    event_log_init(storage, 100);
    // Below ERR, which is 10, so unit event does not let even the Full record through. Unit main
    // is still at INF, so the loop goes on appending until the log is full.
    event_unit_level_event = 5;
    while (!the_event_log.full)
        event_log_main_run_cmd(0, "x");
    std::vector<bytes> r = records();
    for (const bytes &b : r)
        EXPECT_NE(hex(b), hex(k_full));
}

TEST_F(EventLog, DumpOf33BytesIsTwoLinesAndAnEmptyOne)
{
    event_unit_level_event = EVENT_LEVEL_WRN;
    event_log_init(storage, sizeof storage);
    // Three Full records of 11 framed bytes each.
    event_Event full;
    // Unset members must be zero, because the encoder reads the whole structure, the callback
    // pointers included.
    memset(&full, 0, sizeof full);
    full.level = EVENT_LEVEL_ERR;
    full.line = EVENT_LINE_FULL;
    full.which_unit = event_Event_event_tag;
    full.unit.event.which_event = event_Unit_full_tag;
    // Calling the encoder directly writes a Full record without the log being full, which gives a
    // known size that is one byte over a dump line.
    for (int i = 0; i < 3; i++)
        event_encode(&full);
    ASSERT_EQ(the_event_log.used, 33u);
    // 0009 is the length prefix. The dump prints the stored frames as they are, prefixes included.
    const std::string one = "0009" + hex(k_full);
    const std::string all = one + one + one;
    // A line holds 32 bytes, 64 digits, so the 33rd byte stands alone on the second line. An empty
    // line follows the data.
    EXPECT_EQ(evt("d"), "\nevent log dump:\n" + all.substr(0, 64) + "\n" + all.substr(64) + "\n\nOK\n");

    // Unit event is still at WRN, so the clear leaves no record and the dump consists of the empty
    // line alone.
    event_log_clear(true);
    EXPECT_EQ(evt("dump"), "\nevent log dump:\n\nOK\n");
}

TEST_F(EventLog, TextsAndBytesAreWrittenWheneverTheirCallbackIsSet)
{
    event_log_clear(false);
    const uint8_t frame[] = {0x02, 0x00, 0xff};
    event_bytes some{frame, sizeof frame};
    event_bytes none{nullptr, 0};
    // A callback that is set writes its field even for empty content: the empty command line gives
    // 12 00 and the empty byte block 0a 00.
    struct {
        uint32_t unit;      // 0 RunCmd, else the lens unit's member tag
        const char *line;
        event_bytes *data;
        bytes expect;
    } cases[] = {
        {0, "", nullptr, record(30, 130, 11, field(10, field(2, {})))},
        {10, nullptr, &some, record(40, 1329, 12, field(10, field(1, {0x02, 0x00, 0xff})))},
        {11, nullptr, &none, record(40, 1360, 12, field(11, field(1, {})))},
    };
    for (const auto &c : cases) {
        event_Event r;
        memset(&r, 0, sizeof r);
        if (c.unit == 0) {
            event_log_main_run_cmd(0, c.line);
        } else {
            // The lens unit stands at INF and the DBG records are stored all the same:
            // event_encode does not look at unit levels, so callers must check them first.
            r.level = EVENT_LEVEL_DBG;
            r.line = c.unit == 10 ? EVENT_LINE_B4_SEND : EVENT_LINE_B4_RECV;
            r.which_unit = event_Event_b4_lens_driver_tag;
            r.unit.b4_lens_driver.which_event = static_cast<pb_size_t>(c.unit);
            // Send and Recv have the same shape.
            r.unit.b4_lens_driver.event.send.data.funcs.encode = event_encode_bytes;
            r.unit.b4_lens_driver.event.send.data.arg = c.data;
            event_encode(&r);
        }
        EXPECT_EQ(hex(records().back()), hex(c.expect)) << c.unit;
    }
    // Two opening records and one for each case.
    EXPECT_EQ(the_event_log.entries, 5u);
}

// Fails without setting a text, so nanopb supplies its own, "callback error".
bool failing_callback(pb_ostream_t *, const pb_field_iter_t *, void *const *)
{
    return false;
}

// Sets its own text before failing. It runs second in the test below, where this text must not
// replace the first one.
bool callback_with_own_error(pb_ostream_t *stream, const pb_field_iter_t *, void *const *)
{
    PB_RETURN_ERROR(stream, "own error");
}

TEST_F(EventLog, FailingEncodingDropsTheRecordAndKeepsTheFirstError)
{
    const uint32_t used = the_event_log.used;
    event_Event r;
    memset(&r, 0, sizeof r);
    r.level = EVENT_LEVEL_INF;
    r.which_unit = event_Event_main_tag;
    r.unit.main.which_event = main_Unit_run_cmd_tag;
    r.unit.main.event.run_cmd.line.funcs.encode = failing_callback;
    event_encode(&r);
    r.unit.main.event.run_cmd.line.funcs.encode = callback_with_own_error;
    event_encode(&r);
    event_log_main_run_cmd(0, "ok");

    EXPECT_EQ(the_event_log.entries, 3u);
    // Just the last record was added: "ok" makes it one byte longer than the 12-byte "x" record,
    // plus its prefix. The failed ones left no part behind.
    EXPECT_EQ(the_event_log.used, used + 2 + 13);
    EXPECT_EQ(the_event_log.full, 0);
    std::string stats = evt("s");
    EXPECT_NE(stats.find("  error:    callback error\n"), std::string::npos) << stats;
}

TEST_F(EventLog, RecordTooLongToFrameIsDroppedInTheFullStorage)
{
    // Static because four million bytes would not fit on a usual stack.
    static uint8_t big[4096000];
    event_log_init(big, sizeof big);
    // More than 65535, the largest length a two-byte prefix can hold, though the storage has ample
    // room. The record is dropped without turning the log full.
    std::string line(70000, 'a');
    const uint32_t used = the_event_log.used;
    event_log_main_run_cmd(1, line.c_str());
    EXPECT_EQ(the_event_log.used, used);
    EXPECT_EQ(the_event_log.entries, 2u);
    EXPECT_STREQ(the_event_log.error, "message too big to be framed");
    std::string stats = evt("s");
    EXPECT_NE(stats.find("  capacity:    4096000 B\n"), std::string::npos) << stats;
    // The longest that frames still does.
    line.resize(65535 - 19);
    event_log_main_run_cmd(1, line.c_str());
    EXPECT_EQ(the_event_log.entries, 3u);
    EXPECT_EQ(records().back().size(), 65535u);
}

// An interrupt raised once the dump has copied its figures (its header is
// on the wire); its handler appends a record.
struct dump_race {
    memory_console *con;
    bool raised;
    int appended;
};
dump_race race;
constexpr unsigned RACE_LINE = 90;

// Called whenever the clock moves. The flag is set before the interrupt is raised, so a call made
// while that is being handled cannot raise a second one.
void raise_after_dump_header(uint64_t, void *)
{
    if (!race.raised && race.con->written.find("event log dump:") != std::string::npos) {
        race.raised = true;
        host_irq_raise(RACE_LINE);
    }
}

// Appends through the same function the main program uses, so the test covers a real append in the
// middle of a dump.
void append_from_interrupt(void *)
{
    race.appended++;
    event_log_main_run_cmd(1, "from an interrupt");
}

TEST_F(EventLog, RecordAppendedByAnInterruptDuringADumpIsNotPrinted)
{
    // Taken before the dump starts: the output has to end at this byte, although the log grows
    // while it is being printed.
    const uint32_t used = the_event_log.used;
    race = {&con[0], false, 0};
    // Time moves at every interrupt point, and the console takes one
    // between each of the dump's bytes.
    host_clock_follow_host(true);
    con[0].interrupt_point_per_byte = true;
    host_irq_connect(RACE_LINE, append_from_interrupt, nullptr);
    host_irq_enable(RACE_LINE);
    ASSERT_EQ(host_clock_observe(raise_after_dump_header, nullptr), 0);
    std::string d = evt("d");
    // The hooks are undone before the first check, because a failed ASSERT leaves the test at once
    // and would keep them active.
    host_clock_unobserve(raise_after_dump_header, nullptr);
    host_irq_disconnect(RACE_LINE);
    con[0].interrupt_point_per_byte = false;
    host_clock_follow_host(false);

    ASSERT_EQ(race.appended, 1);
    EXPECT_EQ(the_event_log.entries, 3u);
    const std::string header = "\nevent log dump:\n";
    ASSERT_EQ(d.compare(0, header.size(), header), 0) << d;
    std::string printed;
    // Keeps the dump's digits and drops the line breaks. The closing "OK" adds nothing, as neither
    // letter is a hex digit.
    for (char c : d.substr(header.size()))
        if (isxdigit(static_cast<unsigned char>(c)))
            printed += c;
    bytes stored(the_event_log.data, the_event_log.data + used);
    EXPECT_EQ(printed, hex(stored));
    EXPECT_EQ(hex(records().back()),
              hex(record(30, 130, 11, field(10, cat({{0x08, 0x01}, field(2, text("from an interrupt"))})))));
    // The next dump has it.
    std::string next;
    // Line breaks are removed because the text may run across two dump lines.
    for (char c : evt("d"))
        if (c != '\n')
            next += c;
    EXPECT_NE(next.find(hex(text("from an interrupt"))), std::string::npos);
}

// Starts the whole firmware on three consoles and feeds typed lines to its main loop, so it tests
// the recording of command lines together with the real storage and clock.
class EventLogMainLoop : public ConsoleFixture {
protected:
    void SetUp() override
    {
        ConsoleFixture::SetUp();
        board_models_reset();
        board_layer_reset();
        // No hardware port is present, so input comes from the attached consoles alone.
        for (uint32_t port = 0; port < UART_PORTS; port++)
            uart_model_set_present(port, false);
        for (const event_unit &u : g_event_units)
            *u.level = EVENT_LEVEL_INF;
        // The consoles are attached before start-up, so they are there when the main loop begins
        // to visit them.
        attach(0);
        attach(1);
        attach(2);
        firmware_startup();
        // Drops the start-up text, and the clear below drops the start-up records down to the two
        // opening ones.
        con[1].take();
        event_log_clear(false);
    }

    // Runs one line through the main loop on a console; returns its record.
    bytes line_record(unsigned console, const std::string &line, uint64_t *before, uint64_t *after)
    {
        const uint32_t entries = the_event_log.entries;
        // The loop serves one console per pass, so it is advanced until the wanted one is next.
        // Then a single pass reads and runs the line.
        while (main_loop_console_index() != console)
            main_loop_pass();
        con[console].receive(line + "\r");
        *before = sys_access_runtime_us();
        main_loop_pass();
        *after = sys_access_runtime_us();
        con[console].take();
        // Exactly one new record is expected. An empty result means there was none, or that the
        // line caused more of its own, as a successful level change would.
        if (the_event_log.entries != entries + 1)
            return {};
        return records().back();
    }
};

bytes run_cmd(uint8_t console, const std::string &line, uint64_t timestamp)
{
    bytes body;
    if (console)
        body = {0x08, console};
    body = cat({body, field(2, text(line))});
    return cat({{0x08, 30, 0x10}, varint(timestamp), {0x18, 0x82, 0x01}, field(11, field(10, body))});
}

// The timestamp is the runtime when the record was built.
uint64_t timestamp_of(const bytes &r)
{
    uint64_t v = 0;
    // The first three bytes are the level's key and value and the timestamp's key, so the varint
    // starts at index 3. This holds for records that do carry a timestamp.
    for (size_t i = 3, shift = 0; i < r.size(); i++, shift += 7) {
        v |= uint64_t(r[i] & 0x7f) << shift;
        if (!(r[i] & 0x80))
            break;
    }
    return v;
}

TEST_F(EventLogMainLoop, EveryLineIsRecordedWithItsConsoleBeforeItRuns)
{
    // Moves the clock to 123 seconds, so a valid timestamp is at least 123000000 microseconds and
    // cannot be the omitted 0.
    ASSERT_EQ(sys_access_set_runtime(123), 0);
    struct {
        unsigned console;
        const char *line;
    } cases[] = {
        {0, "zz_once"},         // console 0: no console field on the wire
        {2, "zz_once"},
        {1, "  help  me  "},    // as read, blanks included
        {0, "evt 'a b'"},       // a line that fails is recorded too
    };
    for (const auto &c : cases) {
        uint64_t before = 0, after = 0;
        bytes r = line_record(c.console, c.line, &before, &after);
        ASSERT_FALSE(r.empty()) << c.line;
        // The exact time cannot be known beforehand. It is read from the record, checked against
        // the two readings around the pass and then put into the expected bytes.
        const uint64_t ts = timestamp_of(r);
        EXPECT_GE(ts, before);
        EXPECT_LE(ts, after);
        EXPECT_GE(ts, 123000000u);
        EXPECT_EQ(hex(r), hex(run_cmd(static_cast<uint8_t>(c.console), c.line, ts)))
            << c.console << " " << c.line;
    }
}

TEST_F(EventLogMainLoop, NoRecordWhileUnitMainIsBelowInf)
{
    uint64_t before, after;
    // The line still runs, but its record is at INF and WRN does not let that through. DBG does,
    // as the second half shows.
    event_unit_level_main = EVENT_LEVEL_WRN;
    EXPECT_TRUE(line_record(0, "zz_once", &before, &after).empty());
    event_unit_level_main = EVENT_LEVEL_DBG;
    EXPECT_FALSE(line_record(0, "zz_once", &before, &after).empty());
}

TEST_F(EventLogMainLoop, StartUpGivesTheFullStorage)
{
    EXPECT_EQ(the_event_log.capacity, EVTLOG_SIZE);
    EXPECT_EQ(the_event_log.entries, 2u);
}

TEST_F(EventLogMainLoop, PasswordLinesKeepOnlyTheirCommandWord)
{
    // Rows of the three areas land one by one: each case needs its row.
    if (find_cmd("factory_reset") == nullptr)
        GTEST_SKIP() << "the password rows are not linked in";
    // `logged` is what must be stored. Everything after the command word becomes one "***",
    // whether or not the password was right. An abbreviated word stays as typed, outer blanks go,
    // and a line with blanks alone after the word gets no mask.
    struct {
        const char *row;
        const char *line;
        const char *logged;
    } cases[] = {
        {"factory_reset", "factory_reset Kd58Mv2", "factory_reset ***"},
        {"factory_reset", "factory_reset", "factory_reset"},
        {"factory_reset", "factory_reset   ", "factory_reset"},
        {"factory_reset", "  factory_reset wrong words", "factory_reset ***"},
        {"factory_reset", "factory_r Kd58Mv2", "factory_r ***"}, // abbreviated
        {"factory_reset", "factory_rese Kd58Mv2", "factory_rese ***"},
        {"factory_reset", "\tfactory_reset\t \tKd58Mv2", "factory_reset ***"},
        {"factory_reset", "factory_reset     Kd58Mv2", "factory_reset ***"},
        {"invtry_erase", "invtry_erase Kd58Mv2", "invtry_erase ***"},
        {"userfuse_w", "userfuse_w Kd58Mv2 1 0x5", "userfuse_w ***"},
        {"userfuse_w", "userfuse_w\tKd58Mv2", "userfuse_w ***"},
        {"userfuse_r", "userfuse_r 1", "userfuse_r 1"}, // no password: as read
        {"help", "  hel  x", "  hel  x"},               // abbreviated, no password
    };
    for (const auto &c : cases) {
        if (find_cmd(c.row) == nullptr)
            continue;
        uint64_t before, after;
        bytes r = line_record(0, c.line, &before, &after);
        ASSERT_FALSE(r.empty()) << c.line;
        EXPECT_EQ(hex(r), hex(run_cmd(0, c.logged, timestamp_of(r)))) << c.line;
    }
    // Whatever ran, no byte of the password is in the dump.
    std::string d = run("evt d");
    EXPECT_EQ(d.find(hex(text("Kd58Mv2"))), std::string::npos);
}

// The password typed after any word (a command word with one letter
// wrong, the help of a password row, a text argument) is the password: each
// token that is it becomes "***", and neither the storage nor `evt d` holds
// it afterwards.
TEST_F(EventLogMainLoop, ThePasswordAfterAnyCommandWordIsMasked)
{
    // Here the rest of the line stays readable and just the matching word is replaced, with its
    // quotes. Blanks between words are kept as typed. Words that differ from the password by a
    // letter or by case are left alone.
    struct {
        const char *line;
        const char *logged;
    } cases[] = {
        {"userfuse_r Kd58Mv2 0 1", "userfuse_r *** 0 1"},
        {"help factory_reset Kd58Mv2", "help factory_reset ***"},
        {"name Kd58Mv2", "name ***"},
        {"name 'Kd58Mv2'", "name ***"},
        {"name 'my Kd58Mv2'", "name 'my ***"},
        {"name \"Kd58Mv2\"", "name ***"},
        {"invtry_write Kd58Mv2", "invtry_write ***"},
        {"evt l main Kd58Mv2", "evt l main ***"},
        {"evt\tKd58Mv2  Kd58Mv2 ", "evt\t***  *** "},
        {"ver Kd58Mv2", "ver ***"},                   // abbreviated word
        {"userfuse_w Kd58Mv2 1 0x5", "userfuse_w ***"}, // a password row keeps its word
        {"help Kd58Mv kd58mv2", "help Kd58Mv kd58mv2"}, // not the password: as read
    };
    const std::string password = "Kd58Mv2";
    for (const auto &c : cases) {
        uint64_t before, after;
        bytes r = line_record(0, c.line, &before, &after);
        ASSERT_FALSE(r.empty()) << c.line;
        EXPECT_EQ(hex(r), hex(run_cmd(0, c.logged, timestamp_of(r)))) << c.line;
        const uint8_t *log = the_event_log.data;
        // std::search gives the end of the range when nothing is found, so equality means the
        // stored bytes do not contain the password.
        EXPECT_EQ(std::search(log, log + the_event_log.used, password.begin(), password.end()),
                  log + the_event_log.used)
            << c.line;
        std::string d;
        // The dump goes to another console than the typed line. Its line breaks are removed, since
        // one could fall within the text and hide a match.
        for (char ch : run("evt d", 2))
            if (ch != '\r' && ch != '\n')
                d += ch;
        EXPECT_EQ(d.find(hex(text(password))), std::string::npos) << c.line;
        // The masked text must be there, so the check above cannot pass merely because the dump
        // was empty.
        EXPECT_NE(d.find(hex(text(c.logged))), std::string::npos) << c.line;
    }
}

// A command word that names no row, or more than one, may be a mistyped
// password command followed by the password, or the password itself. (A
// word short of its last letters is an abbreviation: it keeps its word.)
TEST_F(EventLogMainLoop, LinesOfNoKnownCommandAreMaskedWhole)
{
    // Not even the first word may stay, since it can be the password itself. The line of blanks is
    // masked as well, although nothing is hidden in it.
    const char *const lines[] = {
        "factry_reset Kd58Mv2",       // one letter missing
        "factroy_reset Kd58Mv2",      // letters swapped
        "'factory_reset' Kd58Mv2",    // in quote characters
        "'factory_reset Kd58Mv2'",
        "\"factory_reset\" Kd58Mv2",  // another quote than the configured one
        "\t 'invtry_erase'\tKd58Mv2",
        "  factory_reset: Kd58Mv2",
        "f Kd58Mv2",                  // the start of several names
        "nosuch Kd58Mv2",
        "Kd58Mv2",                    // the password alone
        "Kd58Mv2 factory_reset",
        "#Kd58Mv2",                   // a comment runs nothing but is logged
        "   ",
    };
    for (const char *line : lines) {
        uint64_t before, after;
        bytes r = line_record(0, line, &before, &after);
        ASSERT_FALSE(r.empty()) << line;
        EXPECT_EQ(hex(r), hex(run_cmd(0, "***", timestamp_of(r)))) << line;
    }
    const std::string password = "Kd58Mv2";
    const uint8_t *log = the_event_log.data;
    // Searches the whole log after the last line, so it covers the records of all the lines
    // together.
    EXPECT_EQ(std::search(log, log + the_event_log.used, password.begin(), password.end()),
              log + the_event_log.used);
    std::string d;
    for (char c : run("evt d"))
        if (c != '\r' && c != '\n')
            d += c;
    EXPECT_EQ(d.find(hex(text(password))), std::string::npos);
    EXPECT_NE(d.find(hex(text("***"))), std::string::npos);
}

} // namespace
