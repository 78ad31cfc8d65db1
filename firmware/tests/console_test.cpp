// Console ports and line input: the ring, line splitting, RS485 headers,
// overflow, registration, and the mended faults of the read side.

#include <cstring>
#include <string>

#include "base/errors.h"
#include "console_fixture.h"
#include "device/device.h"

namespace {

// ---- the ring ----

TEST(RingBuffer, FillsToSizeAndRefusesMore)
{
    // The ring works on storage that the caller provides, so this array has to live as long as the
    // ring is used.
    uint8_t data[128];
    rg_buffer rb;
    ASSERT_EQ(rg_buffer_init(&rb, 128, data), 0);
    // Empty is reported as a negative code, which keeps it apart from a stored byte 0, the first
    // value put below.
    EXPECT_EQ(rg_buffer_get(&rb), -FW_EFAULT);
    for (int i = 0; i < 128; i++)
        ASSERT_EQ(rg_buffer_put(&rb, static_cast<uint8_t>(i)), 0);
    // All 128 slots can be used. Head and tail run on without being cut to an index, so a full
    // ring (difference 128) and an empty one (difference 0) differ without a spare slot.
    EXPECT_EQ(rg_buffer_put(&rb, 0xff), -FW_ENOMEM);
    EXPECT_EQ(rg_buffer_length(&rb), 128);
    EXPECT_EQ(rg_buffer_space(&rb), 0);
    for (int i = 0; i < 128; i++)
        ASSERT_EQ(rg_buffer_get(&rb), i);
    EXPECT_EQ(rg_buffer_get(&rb), -FW_EFAULT);
    EXPECT_EQ(rg_buffer_space(&rb), 128);
}

// The fill level is the unsigned difference of two free-running counters, which stays right when
// head has passed zero and tail has not. From 0xfffffff0, 128 puts bring head to 0x70, and 0x70 -
// 0xfffffff0 is still 128 in 32 bits.
TEST(RingBuffer, CountersWrapAtTwoToThe32)
{
    uint8_t data[128];
    rg_buffer rb;
    rg_buffer_init(&rb, 128, data);
    // Three places for the wrap: from 0xffffff80 head reaches 0 exactly on the 128th put, from
    // 0xfffffff0 on the 16th, and from 0xffffffff on the first.
    for (uint32_t start : {0xffffff80u, 0xfffffff0u, 0xffffffffu}) {
        // Equal counters mean an empty ring, so this also discards the 28 bytes that the previous
        // round left unread.
        rb.head = rb.tail = start;
        for (int i = 0; i < 128; i++)
            ASSERT_EQ(rg_buffer_put(&rb, static_cast<uint8_t>(i + 1)), 0) << start;
        EXPECT_EQ(rg_buffer_put(&rb, 0), -FW_ENOMEM);
        EXPECT_EQ(rg_buffer_length(&rb), 128);
        EXPECT_EQ(rg_buffer_space(&rb), 0);
        for (int i = 0; i < 100; i++)
            ASSERT_EQ(rg_buffer_get(&rb), i + 1);
        EXPECT_EQ(rg_buffer_length(&rb), 28);
        EXPECT_EQ(rg_buffer_space(&rb), 100);
        EXPECT_EQ(rb.head, start + 128u);
    }
}

TEST(RingBuffer, RefusesBadArguments)
{
    uint8_t data[128];
    // The zeroing matters for the last check, which puts into a ring that no init has accepted.
    rg_buffer rb{};
    EXPECT_EQ(rg_buffer_init(nullptr, 128, data), -FW_EINVAL);
    EXPECT_EQ(rg_buffer_init(&rb, 0, data), -FW_EINVAL);
    EXPECT_EQ(rg_buffer_init(&rb, 100, data), -FW_EINVAL); // the index mask needs a power of two
    EXPECT_EQ(rg_buffer_reset(nullptr), -FW_EINVAL);
    // A null ring looks full to a writer and empty to a reader: the codes are the same ones those
    // two states give.
    EXPECT_EQ(rg_buffer_put(nullptr, 1), -FW_ENOMEM);
    EXPECT_EQ(rg_buffer_get(nullptr), -FW_EFAULT);
    EXPECT_EQ(rg_buffer_put(&rb, 1), -FW_ENOMEM); // never initialised
}

// ---- lines ----

class Console : public ConsoleFixture {
protected:
    // All three consoles get a device, because input to a console without one is refused with
    // -FW_ENODEV. The base set-up goes first, so the devices are attached to the state it leaves.
    void SetUp() override
    {
        ConsoleFixture::SetUp();
        attach(0);
        attach(1);
        attach(2);
    }
};

TEST_F(Console, LineEndsSplitLines)
{
    // The lines are listed in the order readline must return them. CR and LF each end a line on
    // their own, so "ab\r\n" gives "ab" and then an empty line, and input without an end gives
    // nothing yet.
    struct {
        const char *input;
        std::vector<std::string> lines;
    } cases[] = {
        {"ab\r\ncd\n", {"ab", "", "cd"}},
        {"ab\n\rcd\r", {"ab", "", "cd"}},
        {"\r\r", {"", ""}},
        {"a\tb c\r", {"a\tb c"}},
        {"no end yet", {}},
    };
    for (const auto &c : cases) {
        // Repeated by hand so that each input meets freshly attached consoles and cannot join
        // bytes left by the case before.
        SetUp();
        ASSERT_EQ(con[0].receive(c.input), static_cast<int>(strlen(c.input)));
        for (const auto &expected : c.lines) {
            std::string line;
            // The result is one more than the text length. An empty line therefore gives 1, and 0
            // is left to mean that no complete line is waiting.
            EXPECT_EQ(readline(0, &line), static_cast<int>(expected.size() + 1)) << c.input;
            EXPECT_EQ(line, expected);
        }
        EXPECT_EQ(readline(0, nullptr), 0) << c.input;
    }
}

TEST_F(Console, LongestLineFillsTheRing)
{
    // 127 characters and the CR make 128 bytes, which fill the ring to its last slot without
    // raising the overflow flag.
    std::string line127(127, 'x');
    EXPECT_EQ(con[0].receive(line127 + "\r"), 128);
    std::string got;
    EXPECT_EQ(readline(0, &got), 128);
    EXPECT_EQ(got, line127);
    EXPECT_EQ(file(0)->flags & CONSOLE_FLAG_OVERFLOW, 0u);
}

TEST_F(Console, OverflowDropsInputUntilTheRingIsEmptied)
{
    std::string line128(128, 'y');
    EXPECT_EQ(con[0].receive("ok\r"), 3);
    // "ok\r" has taken 3 of the 128 bytes, so 125 are free for a line that needs 129 with its CR.
    EXPECT_EQ(con[0].receive(line128 + "\r"), -FW_EIO);
    EXPECT_TRUE(file(0)->flags & CONSOLE_FLAG_OVERFLOW);
    // Nothing has been read since the overflow, so even this short line is refused.
    EXPECT_EQ(con[0].receive("lost\r"), -FW_EIO);

    std::string got;
    EXPECT_EQ(readline(0, &got), 3); // the complete line before it survives
    EXPECT_EQ(got, "ok");
    // The loss is reported once, after the intact lines. The same read empties the ring and clears
    // the flag, so the one after it finds nothing.
    EXPECT_EQ(readline(0, &got), CONSOLE_LINE_DROPPED); // empties
    EXPECT_EQ(readline(0, &got), 0);
    EXPECT_EQ(file(0)->flags & CONSOLE_FLAG_OVERFLOW, 0u);
    EXPECT_EQ(rg_buffer_length(&file(0)->ring), 0);
    EXPECT_EQ(con[1].take(), ""); // only console 2 traces this

    EXPECT_EQ(con[0].receive("next\r"), 5);
    EXPECT_EQ(readline(0, &got), 5);
    EXPECT_EQ(got, "next");
}

TEST_F(Console, WebsocketOverflowIsTracedOnTheErrorConsole)
{
    // 130 bytes are more than the ring holds and contain no line end, so no complete line stands
    // before the loss report.
    EXPECT_EQ(con[2].receive(std::string(130, 'z')), -FW_EIO);
    EXPECT_EQ(readline(2, nullptr), CONSOLE_LINE_DROPPED);
    // The input was lost on console 2, but the trace leaves through console 1's device.
    EXPECT_EQ(con[1].take(), "no space in ringbuf\r\n");
}

TEST_F(Console, Rs485HeaderGivesAddressFlag)
{
    struct {
        int broadcast;
    } cases[] = {{1}, {0}};
    for (const auto &c : cases) {
        // The header is queued in the ring ahead of the line, so it has to arrive before the
        // line's own bytes.
        EXPECT_EQ(con[1].addressed(static_cast<uint8_t>(c.broadcast)), 0);
        EXPECT_EQ(con[1].receive("help\r"), 5);
        std::string got;
        // 0xee is neither of the expected flags, so a readline that left the flag unwritten would
        // be noticed.
        uint8_t flag = 0xee;
        // The length covers "help" plus one; the header's bytes appear neither in the count nor in
        // the text.
        EXPECT_EQ(readline(1, &got, &flag), 5);
        EXPECT_EQ(got, "help");
        EXPECT_EQ(flag, c.broadcast);
    }
    // without a header the flag reads 0
    con[1].receive("x\r");
    uint8_t flag = 0xee;
    readline(1, nullptr, &flag);
    EXPECT_EQ(flag, 0);
}

// The rest of a line that overflowed is dropped up to its end, also when
// it arrives after the ring was emptied; a lost RS485 line reports its
// header's flag.
TEST_F(Console, RestOfALostLineIsDroppedUpToItsEnd)
{
    // The end of the lost line can arrive in two orders: while the ring is still full, or after
    // readline has emptied it.
    for (bool emptied_first : {false, true}) {
        EXPECT_EQ(con[1].addressed(1), 0);
        // 150 bytes overflow the ring, but the header came first and is still stored, which is how
        // the lost line can report flag 1.
        EXPECT_EQ(con[1].receive(std::string(150, 'a')), -FW_EIO);
        // Skipping is a state apart from the overflow. When the ring is emptied first, it has to
        // last until the end of the lost line arrives, or "bbb" would run as a line of its own.
        EXPECT_TRUE(file(1)->flags & CONSOLE_FLAG_SKIP_LINE);
        if (!emptied_first) {
            EXPECT_EQ(con[1].receive("bbb\r"), -FW_EIO);
        }
        uint8_t flag = 0xee;
        EXPECT_EQ(readline(1, nullptr, &flag), CONSOLE_LINE_DROPPED) << emptied_first;
        EXPECT_EQ(flag, 1) << emptied_first;
        EXPECT_EQ(rg_buffer_length(&file(1)->ring), 0);
        if (emptied_first) {
            // The skipped bytes count as accepted, all 4 of them, although no line comes of them;
            // their CR ends the skipping.
            EXPECT_EQ(con[1].receive("bbb\r"), 4);
        }
        EXPECT_EQ(file(1)->flags & (CONSOLE_FLAG_SKIP_LINE | CONSOLE_FLAG_OVERFLOW), 0u) << emptied_first;
        EXPECT_EQ(readline(1, nullptr), 0) << emptied_first;
        EXPECT_EQ(con[1].receive("next\r"), 5);
        std::string got;
        EXPECT_EQ(readline(1, &got, &flag), 5);
        EXPECT_EQ(got, "next");
        // The lost line had flag 1. This line came without a header, so nothing of that may carry
        // over.
        EXPECT_EQ(flag, 0);
    }
}

TEST_F(Console, AddressedEventNeedsOneByte)
{
    uint8_t two[2] = {1, 1};
    // The event carries exactly one flag byte. A wrong length or an unknown event code is refused
    // before anything enters the ring.
    EXPECT_EQ(do_dev_notify_cb(&con[1].dev, CONSOLE_EVENT_ADDRESSED, two, 2), -FW_EINVAL);
    EXPECT_EQ(do_dev_notify_cb(&con[1].dev, 999, two, 1), -FW_EINVAL);
    EXPECT_EQ(rg_buffer_length(&file(1)->ring), 0);
}

TEST_F(Console, AddressedHeaderThatDoesNotFitOverflows)
{
    // This leaves 2 of the 128 bytes free, fewer than a header takes.
    EXPECT_EQ(con[1].receive(std::string(126, 'a')), 126);
    EXPECT_EQ(con[1].addressed(1), -FW_EIO); // a torn header would run as a line
    EXPECT_TRUE(file(1)->flags & CONSOLE_FLAG_OVERFLOW);
}

TEST_F(Console, StarLineIsAHeaderOnAnyConsole)
{
    // A typed header is a star, one flag character and a percent sign. The flag comes out as the
    // character '7', not the number 7, and the length counts only "run" plus one.
    con[0].receive("*7%run\r");
    std::string got;
    uint8_t flag = 0;
    EXPECT_EQ(readline(0, &got, &flag), 4);
    EXPECT_EQ(got, "run");
    EXPECT_EQ(flag, '7');
}

// Literal behaviour: the ring is emptied but both counts stay, so the next
// read waits for a CR that never comes (forever on console 2).
TEST_F(Console, BrokenHeaderDiscardsEverythingAndItsCounts)
{
    for (unsigned index : {0u, 2u}) {
        // The third character is not a percent sign, which breaks the header.
        EXPECT_EQ(con[index].receive("*ab help\r"), 9);
        // A second, complete line is queued so that both the bytes and the count of more than one
        // line are seen to go.
        EXPECT_EQ(con[index].receive("second\r"), 7);
        EXPECT_EQ(readline(index, nullptr), 0);
        EXPECT_EQ(file(index)->pending, 0u);
        EXPECT_EQ(rg_buffer_length(&file(index)->ring), 0);
        // With a count left over, this read would look for a line end in an empty ring.
        EXPECT_EQ(readline(index, nullptr), 0);

        EXPECT_EQ(con[index].receive("third\r"), 6);
        std::string got;
        EXPECT_EQ(readline(index, &got), 6);
        EXPECT_EQ(got, "third");
        EXPECT_EQ(readline(index, nullptr), 0);
    }
    EXPECT_EQ(con[1].take(), "console_itf_readline HEADER BROKEN\r\n"); // console 2's only
}

// A line "*" ends before its header does: it is a broken header even when
// the next line starts with "%", and no count outlives the emptied ring.
TEST_F(Console, StarLineEndingAtItsFlagIsABrokenHeader)
{
    // By position alone these would pass as headers: a star, one byte, a percent sign. The line
    // end in the flag's place is what breaks them, and the good-looking "abc" line behind it is
    // discarded as well.
    for (const char *typed : {"*\r%abc\r", "*\n%abc\n"}) {
        EXPECT_EQ(con[0].receive(typed), 7);
        EXPECT_EQ(readline(0, nullptr), 0) << typed;
        EXPECT_EQ(file(0)->pending, 0u) << typed;
        EXPECT_EQ(rg_buffer_length(&file(0)->ring), 0) << typed;
        EXPECT_EQ(con[0].receive("help\r"), 5);
        std::string got;
        EXPECT_EQ(readline(0, &got), 5) << typed;
        EXPECT_EQ(got, "help") << typed;
    }
}

// A count whose CR is not in the ring: never wait, forget the count, keep
// the bytes of the line that is still arriving.
TEST_F(Console, CountedLineWithoutItsEndIsStale)
{
    for (unsigned index : {0u, 2u}) {
        con[index].receive("par");
        // Forces a contradiction by hand: the count claims two lines while the ring holds "par"
        // and no line end.
        file(index)->pending = 2;
        EXPECT_EQ(readline(index, nullptr), 0);
        EXPECT_EQ(file(index)->pending, 0u);
        EXPECT_EQ(readline(index, nullptr), 0);
        con[index].receive("tial\r");
        std::string got;
        // "par" was kept when the count was dropped, so the line is whole: 7 characters plus one.
        EXPECT_EQ(readline(index, &got), 8);
        EXPECT_EQ(got, "partial");
    }
}

// Literal behaviour: the copy is bounded by nothing but the CR.
TEST_F(Console, ReadlineNeverWritesPastSize)
{
    con[0].receive("abcdefghij\rnext\r");
    char buf[16];
    // The fill makes a write past the given size visible at buf[5].
    memset(buf, '#', sizeof buf);
    console_file *f = nullptr;
    uint8_t flag;
    // Size 5 has room for four characters and the closing zero, so the ten-character line is cut
    // to "abcd" and the result is 5.
    EXPECT_EQ(console_itf_readline(0, &flag, buf, 5, &f), 5);
    EXPECT_STREQ(buf, "abcd");
    EXPECT_EQ(buf[5], '#');
    EXPECT_EQ(f, file(0));
    // the rest of the long line went with it
    EXPECT_EQ(console_itf_readline(0, &flag, buf, 16, &f), 5);
    EXPECT_STREQ(buf, "next");
    // No line is waiting, and even a one-byte buffer still gets its closing zero.
    EXPECT_EQ(console_itf_readline(0, &flag, buf, 1, &f), 0);
    EXPECT_EQ(buf[0], '\0');
}

TEST_F(Console, ReadlineArguments)
{
    char buf[8] = "zzz";
    uint8_t flag = 9;
    EXPECT_EQ(console_itf_readline(0, &flag, nullptr, 8, nullptr), -FW_EINVAL);
    EXPECT_EQ(console_itf_readline(0, &flag, buf, 0, nullptr), -FW_EINVAL);
    // Index 3 is one past the last console. It reads as a console with no line, and the buffer and
    // flag are still cleared, so a caller sees no stale values.
    EXPECT_EQ(console_itf_readline(3, &flag, buf, 8, nullptr), 0);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(flag, 0);
}

// Literal behaviour: registering re-initialises the ring but keeps the count.
TEST_F(Console, RegistrationEmptiesRingAndCount)
{
    // A complete line is waiting, so there are bytes and a count to clear before the device goes.
    con[0].receive("old\r");
    EXPECT_EQ(console_itf_unregister_device(0), 0);
    EXPECT_EQ(file(0)->pending, 0u);
    EXPECT_EQ(rg_buffer_length(&file(0)->ring), 0);
    attach(0);
    EXPECT_EQ(readline(0, nullptr), 0);

    con[0].receive("again\r");
    attach(0); // registering the same device again starts afresh too
    EXPECT_EQ(file(0)->pending, 0u);
    EXPECT_EQ(readline(0, nullptr), 0);
}

TEST_F(Console, RegisterOpensAndTurnsOnCrLf)
{
    memory_console m;
    // Console 0 still has its device from the set-up. Replacing it must close the old one and
    // clear its owner, so that its input no longer reaches this console.
    ASSERT_EQ(console_itf_register_device(0, &m.dev), 0);
    EXPECT_EQ(m.opens, 1u);
    EXPECT_TRUE(m.crlf);
    EXPECT_EQ(m.dev.owner, file(0));
    EXPECT_EQ(con[0].closes, 1u); // the device it replaced was closed
    EXPECT_EQ(con[0].dev.owner, nullptr);
    fputs("a\nb", file(0));
    // The device receives the text as written, and the wire carries CR LF, so the translation
    // happens inside the device and not in the console's stream.
    EXPECT_EQ(m.written, "a\nb");
    EXPECT_EQ(m.take(), "a\r\nb");
    EXPECT_EQ(console_itf_register_device(3, &m.dev), 0); // ignored
    // m is local to this test and must be taken off the console before it is destroyed, or the
    // console would keep a dangling pointer.
    console_itf_unregister_device(0);
}

TEST_F(Console, FailedRegistrationLeavesNoDevice)
{
    memory_console m;
    m.open_result = -FW_EIO;
    console_itf_unregister_device(0);
    EXPECT_EQ(console_itf_register_device(0, &m.dev), -FW_EIO);
    // A failed open must leave no link in either direction: owner and notify lead from the device
    // to the console, dev leads back.
    EXPECT_EQ(m.dev.owner, nullptr);
    EXPECT_EQ(m.dev.notify, nullptr);
    EXPECT_EQ(file(0)->dev, nullptr);
    EXPECT_EQ(m.receive("x\r"), -FW_ENODEV);
}

TEST_F(Console, UnregisteredDeviceFeedsNothing)
{
    console_itf_unregister_device(0);
    EXPECT_EQ(con[0].dev.owner, nullptr);
    EXPECT_EQ(con[0].closes, 1u);
    EXPECT_EQ(con[0].receive("x\r"), -FW_ENODEV);
    // A device that was never registered has no owner, so there is no console to deliver to and
    // the answer is the same as for a null device.
    device bare{};
    EXPECT_EQ(console_notify_cb(&bare, CONSOLE_EVENT_RX, "x", 1), -FW_ENODEV);
    EXPECT_EQ(console_notify_cb(nullptr, CONSOLE_EVENT_RX, "x", 1), -FW_ENODEV);
}

// Literal behaviour: silent mode and reads dereference the missing device.
TEST_F(Console, ConsoleWithoutDeviceAnswersNoDevice)
{
    console_itf_unregister_device(2);
    uint32_t baud = 0;
    EXPECT_EQ(console_itf_set_silent_mode(2, 1), -FW_ENODEV);
    EXPECT_EQ(console_itf_set_silent_mode(2, 0), -FW_ENODEV);
    EXPECT_EQ(readline(2, nullptr), -FW_ENODEV);
    EXPECT_EQ(console_itf_fputc('x', file(2)), -FW_ENODEV);
    EXPECT_EQ(console_itf_fputs("x", file(2)), -FW_ENODEV);
    EXPECT_EQ(console_itf_get_speed(2, &baud), -FW_ENODEV);
    // The code depends on the request: without a device, setting the speed and activating give
    // -FW_EINVAL, while reading the speed gives -FW_ENODEV.
    EXPECT_EQ(console_itf_set_speed(2, 9600), -FW_EINVAL);
    EXPECT_EQ(console_itf_activate(2, 1), -FW_EINVAL);
    // Unregistering a console that has no device is not an error.
    EXPECT_EQ(console_itf_unregister_device(2), 0);
    EXPECT_EQ(console_itf_set_silent_mode(3, 1), -FW_EINVAL);
    EXPECT_EQ(console_itf_get_speed(0, nullptr), -FW_EINVAL);
    EXPECT_EQ(console_itf_get_file(3), nullptr);
}

TEST_F(Console, DeviceRequestsPassThrough)
{
    uint32_t baud = 0;
    EXPECT_EQ(console_itf_set_speed(0, 57600), 0);
    EXPECT_EQ(console_itf_get_speed(0, &baud), 0);
    EXPECT_EQ(baud, 57600u);
    EXPECT_EQ(console_itf_set_address(0, 5), -FW_EINVAL); // the memory device refuses it
    // Deactivating closes the device and activating opens it again, which shows in whether
    // do_dev_write accepts the byte.
    EXPECT_EQ(console_itf_activate(0, 0), 0);
    EXPECT_EQ(do_dev_write(&con[0].dev, "x", 1, 0), -FW_EFAULT); // closed
    EXPECT_EQ(console_itf_activate(0, 1), 0);
    EXPECT_EQ(do_dev_write(&con[0].dev, "x", 1, 0), 1);
}

TEST_F(Console, SilentConsoleWritesNothingAndSucceeds)
{
    ASSERT_EQ(console_itf_set_silent_mode(0, 1), 0);
    // A silent console reports 0 and not an error, so callers need no special case for it.
    EXPECT_EQ(console_itf_fputs("hidden\n", file(0)), 0);
    EXPECT_EQ(console_itf_fputc('x', file(0)), 0);
    EXPECT_EQ(con[0].take(), "");
    ASSERT_EQ(console_itf_set_silent_mode(0, 0), 0);
    // The 6 counts the characters handed in, with LF as one; the wire carries 7 because of the
    // added CR.
    EXPECT_EQ(console_itf_fputs("shown\n", file(0)), 6);
    EXPECT_EQ(con[0].take(), "shown\r\n");
}

TEST_F(Console, TracerFollowsItsSetting)
{
    // The first argument picks the console for errors and the second the one for warnings.
    console_itf_set_tracer(0, 2);
    EXPECT_EQ(trace_error, file(0));
    EXPECT_EQ(trace_warn, file(2));
    console_itf_set_tracer(3, 7); // out of range: unchanged
    EXPECT_EQ(trace_error, file(0));
    EXPECT_EQ(trace_warn, file(2));
}

// Traces before the tracer is set go to console 1 when it exists and are
// dropped otherwise; nothing crashes either way.
TEST_F(Console, TracesWithoutTheirConsoleAreDropped)
{
    console_itf_set_tracer(CONSOLE_RS485, CONSOLE_RS485);
    con[2].receive(std::string(130, 'z'));
    readline(2, nullptr);
    EXPECT_EQ(con[1].take(), "no space in ringbuf\r\n");

    console_itf_unregister_device(1);
    // A broken header on console 2 is traced, but console 1 is gone, so the text is dropped and
    // the read still returns 0.
    con[2].receive("*xx\r");
    EXPECT_EQ(readline(2, nullptr), 0);
    // Through stdio the missing device shows as -1 in place of a character count.
    EXPECT_EQ(fprintf(trace_error, "ERROR: load settings failed (%d)\n", -5), -1);
    EXPECT_EQ(con[1].take(), "");
}

} // namespace
