/*
 * Drives the main loop through its public functions and checks return values, handler order and
 * log texts. Typically the fixture creates the loop state, the test registers lambdas through
 * watch() and after(), mainloop_run() blocks until a handler asks for the exit or an error ends
 * it, and the result is compared with what the handlers recorded. The lambdas travel as the user
 * pointer and are called back through two plain functions. Tests about exact times replace the
 * clock with scripted or hand-moved readings; the last ones use signals and a second thread.
 */
#include "mainloop.h"

#include "alloc_probe.h"
#include "libs_test_support.h"
#include "recorder_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace recorder_testing;
using vqe_testing::HookRecorder;
using vqe_testing::LogCapture;
using vqe_testing::TestRoot;

namespace {

// Handlers as std::function, so that each test writes its behaviour inline.
using PollFn = std::function<void(int)>;
using TimerFn = std::function<void(uint64_t)>;

// The loop stores a plain function and a void pointer, so the PollFn behind user must live as long
// as its watcher can be called.
void call_poll_fn(int fd, void* user)
{
    (*static_cast<PollFn*>(user))(fd);
}

void call_timer_fn(uint64_t id, void* user)
{
    (*static_cast<TimerFn*>(user))(id);
}

class MainloopTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A stored signal does not belong to the loop state, so one left by an earlier test could
        // end this test's run early.
        mainloop_signal_reset();
        ASSERT_EQ(mainloop_init(), 0);
    }

    void TearDown() override
    {
        // The state goes first: handlers_ and timer_handlers_ are destroyed later, with the
        // fixture, so the loop is gone before the handlers it points to.
        mainloop_destroy();
        mainloop_signal_reset();
    }

    // Keeps the handler alive for the test and registers it.
    int watch(int fd, int direction, const char* name, PollFn fn)
    {
        // The loop gets the address of the function object itself, which stays put when the vector
        // grows and moves its unique_ptrs. Entries are kept even after poll_del(), so a handler
        // may delete or replace its own watcher while it is running.
        handlers_.push_back(std::make_unique<PollFn>(std::move(fn)));
        return poll_add(fd, direction, name, call_poll_fn, handlers_.back().get());
    }

    uint64_t after(int ms, const char* name, TimerFn fn)
    {
        timer_handlers_.push_back(std::make_unique<TimerFn>(std::move(fn)));
        return timer_add(ms, name, call_timer_fn, timer_handlers_.back().get());
    }

    // A timer that rearms itself with 0 ms: it fires once per pass and keeps
    // the poll from blocking, so tests can count passes.
    void countPasses(int* passes, int stop_after = 0)
    {
        auto self = std::make_shared<uint64_t>(0);
        *self = after(0, "pass_counter", [passes, stop_after, self](uint64_t id) {
            // At the limit the timer is not rearmed, so it is gone after that pass and a later run
            // can start a new counter. With stop_after 0 it counts without an end, and something
            // else has to stop the run.
            ++*passes;
            if (stop_after > 0 && *passes >= stop_after)
                mainloop_exit(MAINLOOP_EXIT_BIT_TERMINATE);
            else
                timer_rearm(id, 0);
        });
    }

    std::vector<std::string> errors() const
    {
        std::vector<std::string> out;
        for (const auto& line : log_.lines())
            if (line.tag == "ERR ")
                out.push_back(line.text);
        return out;
    }

    // Declaration order matters: log_ is built from root_, so root_ must come first and is
    // destroyed after it.
    TestRoot root_;
    LogCapture log_{root_};
    HookRecorder hooks_;
    std::vector<std::unique_ptr<PollFn>> handlers_;
    std::vector<std::unique_ptr<TimerFn>> timer_handlers_;
};

using MainloopNoStateTest = MainloopTest;

TEST_F(MainloopTest, EmptyLoopEndsAtOnceAndTheStateRunsAgain)
{
    EXPECT_EQ(mainloop_run(), static_cast<int>(MAINLOOP_EXIT_TERMINATE));
    // The early return leaves no run behind: exit is refused as outside a
    // run, and a second run works normally.
    EXPECT_EQ(mainloop_exit(MAINLOOP_EXIT_BIT_ERROR), -1);
    EXPECT_EQ(errors(), std::vector<std::string>{"Mainloop exit called before mainloop_run()."});
    // The exit bit number becomes a mask in the result: bit 3 gives the 0x00000008 of the log
    // line.
    after(5, "second", [](uint64_t) { mainloop_exit(MAINLOOP_EXIT_BIT_RESTART_FW); });
    EXPECT_EQ(mainloop_run(), static_cast<int>(MAINLOOP_EXIT_RESTART_FW));
    EXPECT_EQ(log_.texts().back(), "exiting with exit code 0x00000008");
}

// Exit requests add up instead of replacing each other: b sets bit 0 and a sets 35 % 32 = bit 3,
// which gives 1 | 8 = 9. Neither cuts the pass short, so both handlers run.
TEST_F(MainloopTest, ExitLetsTheRestOfThePassRunAndEndsBeforeTheNextPoll)
{
    Pipe a, b;
    a.put();
    b.put();
    std::vector<std::string> calls;
    watch(a.readEnd(), MAINLOOP_DIR_IN, "a", [&](int) {
        calls.push_back("a");
        // Bit numbers are taken modulo 32: 35 is the restart bit.
        EXPECT_EQ(mainloop_exit(35), 0);
    });
    watch(b.readEnd(), MAINLOOP_DIR_IN, "b", [&](int) {
        calls.push_back("b");
        EXPECT_EQ(mainloop_exit(MAINLOOP_EXIT_BIT_POWEROFF), 0);
    });
    EXPECT_EQ(mainloop_run(), static_cast<int>(MAINLOOP_EXIT_RESTART_FW | MAINLOOP_EXIT_POWEROFF));
    // Newest watcher first; both ran in the one pass.
    EXPECT_EQ(calls, (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(log_.texts().back(), "exiting with exit code 0x00000009");
}

TEST_F(MainloopTest, DirectionsSelectTheEventsThatWakeAWatcher)
{
    struct Case {
        int direction;
        bool readable;  // data waiting in the pipe
        bool use_write; // watch the write end instead
        bool hung_up;   // other end closed
        bool wakes;
    };
    // An empty pipe's write end is writable and its read end is not, which decides the OUT rows.
    // Pipes carry no urgent data, so PRI stays quiet. The last row wakes with no direction at all
    // because poll() reports a hang-up whether or not it was asked for.
    const Case cases[] = {
        {MAINLOOP_DIR_IN, true, false, false, true},
        {MAINLOOP_DIR_IN, false, false, false, false},
        {MAINLOOP_DIR_OUT, false, true, false, true},
        {MAINLOOP_DIR_OUT, true, false, false, false},
        {MAINLOOP_DIR_INOUT, true, false, false, true},
        {MAINLOOP_DIR_INOUT, false, true, false, true},
        {MAINLOOP_DIR_PRI, true, false, false, false},
        {MAINLOOP_DIR_NONE, true, false, false, false},
        {MAINLOOP_DIR_NONE, false, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "direction " << c.direction << " readable " << c.readable
                                        << " write end " << c.use_write << " hung up " << c.hung_up);
        Pipe p;
        if (c.readable)
            p.put();
        if (c.hung_up)
            p.closeWriteEnd();
        const int fd = c.use_write ? p.writeEnd() : p.readEnd();
        bool woke = false;
        ASSERT_EQ(watch(fd, c.direction, "probe", [&](int got) {
                      EXPECT_EQ(got, fd);
                      woke = true;
                  }),
                  0);
        int passes = 0;
        countPasses(&passes, 2);
        EXPECT_EQ(mainloop_run(), static_cast<int>(MAINLOOP_EXIT_TERMINATE));
        EXPECT_EQ(woke, c.wakes);
        // The next round's pipe may get the same descriptor number, and the handler refers to
        // variables of this round, so the watcher must go now.
        poll_del(fd);
    }
}

// All three pipes are ready in the first poll. The handler of first runs before the others and
// deletes itself and third, so third's callback is skipped although its pipe has data; second is
// left to run in the three passes.
TEST_F(MainloopTest, DeletingALaterWatcherInThePassSkipsItsCallback)
{
    Pipe first, second, third;
    first.put();
    second.put();
    third.put();
    std::vector<std::string> calls;
    // Registered last, so polled first.
    watch(third.readEnd(), MAINLOOP_DIR_IN, "third", [&](int) { calls.push_back("third"); });
    watch(second.readEnd(), MAINLOOP_DIR_IN, "second", [&](int) { calls.push_back("second"); });
    watch(first.readEnd(), MAINLOOP_DIR_IN, "first", [&](int fd) {
        calls.push_back("first");
        EXPECT_EQ(poll_del(fd), 0);
        EXPECT_EQ(poll_del(third.readEnd()), 0);
        EXPECT_EQ(poll_del(12345), 0); // no such watcher
    });
    int passes = 0;
    countPasses(&passes, 3);
    EXPECT_EQ(mainloop_run(), static_cast<int>(MAINLOOP_EXIT_TERMINATE));
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "second", "second", "second"}));
}

// Timers are handled before watchers in a pass, so trigger runs with the counter already at 1. The
// new watcher was not part of that poll and starts at pass 2. Pass 4 still counts, since the
// counter's exit request lets the watchers of its pass run.
TEST_F(MainloopTest, AWatcherAddedByAHandlerIsPolledFromTheNextPass)
{
    Pipe trigger, added;
    trigger.put();
    added.put();
    int passes = 0;
    int added_at_pass = 0;
    std::vector<int> added_calls;
    countPasses(&passes, 4);
    watch(trigger.readEnd(), MAINLOOP_DIR_IN, "trigger", [&](int fd) {
        poll_del(fd);
        added_at_pass = passes;
        watch(added.readEnd(), MAINLOOP_DIR_IN, "added", [&](int) { added_calls.push_back(passes); });
    });
    EXPECT_EQ(mainloop_run(), static_cast<int>(MAINLOOP_EXIT_TERMINATE));
    ASSERT_EQ(added_at_pass, 1);
    EXPECT_EQ(added_calls, (std::vector<int>{2, 3, 4}));
}

// The handler deletes its own watcher and adds the same descriptor again while the pass is still
// running. The entry must then count as live, or the clean-up after the pass would drop the new
// handler. One old call and two new ones make up the three passes.
TEST_F(MainloopTest, ReAddingADeletedWatcherRevivesItWithTheNewHandler)
{
    Pipe p;
    p.put();
    const int fd = p.readEnd();
    std::vector<std::string> calls;
    int passes = 0;
    countPasses(&passes, 3);
    watch(fd, MAINLOOP_DIR_IN, "original", [&](int) {
        calls.push_back("old");
        poll_del(fd);
        watch(fd, MAINLOOP_DIR_IN, "renamed", [&](int) { calls.push_back("new"); });
    });
    EXPECT_EQ(mainloop_run(), static_cast<int>(MAINLOOP_EXIT_TERMINATE));
    // Not freed at the end of the first pass: the new handler runs after it.
    EXPECT_EQ(calls, (std::vector<std::string>{"old", "new", "new"}));
}

TEST_F(MainloopTest, ReplacingAWatcherKeepsItsFirstName)
{
    FakeClock clock;
    Pipe p;
    p.put();
    const int fd = p.readEnd();
    watch(fd, MAINLOOP_DIR_IN, "first_name", [](int) {});
    // The name shows up in the slow-handler report, so the handler moves the fake clock by 600 ms
    // to cause one.
    watch(fd, MAINLOOP_DIR_IN, "second_name", [](int) {
        FakeClock::advance(600);
        mainloop_exit(MAINLOOP_EXIT_BIT_TERMINATE);
    });
    mainloop_run();
    EXPECT_EQ(errors(), std::vector<std::string>{"Poll first_name handler took 600 ms."});
}

// Pass 1 runs twice, then once; twice rearms itself and fires again in pass 2, then stops.
// Rearming inside the handler works because a fired timer is not freed until its pass is over.
TEST_F(MainloopTest, OneShotTimersFireOnceUnlessRearmed)
{
    std::vector<std::string> fired;
    uint64_t once = 0;
    int rearmed_fires = 0;
    once = after(0, "once", [&](uint64_t id) {
        EXPECT_EQ(id, once);
        fired.push_back("once");
    });
    after(0, "twice", [&](uint64_t id) {
        fired.push_back("twice");
        if (++rearmed_fires < 2)
            timer_rearm(id, 0);
    });
    int passes = 0;
    countPasses(&passes, 4);
    EXPECT_EQ(mainloop_run(), static_cast<int>(MAINLOOP_EXIT_TERMINATE));
    // Newest first within a pass.
    EXPECT_EQ(fired, (std::vector<std::string>{"twice", "once", "twice"}));
    // "once" was freed after its pass: re-arming its id now changes nothing.
    timer_rearm(once, 0);
    passes = 0;
    countPasses(&passes, 2);
    EXPECT_EQ(mainloop_run(), static_cast<int>(MAINLOOP_EXIT_TERMINATE));
    EXPECT_EQ(fired.size(), 3u);
}

// The loop is not run here, so the null user pointers are not followed. Ids start at 1, which
// leaves 0 as timer_add()'s failure result, and c gets 3 although 1 is no longer in use.
TEST_F(MainloopTest, TimerIdsCountUpAndAreNeverReused)
{
    const uint64_t a = timer_add(100, "a", call_timer_fn, nullptr);
    const uint64_t b = timer_add(100, "b", call_timer_fn, nullptr);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    EXPECT_EQ(timer_del(a), 0);
    EXPECT_EQ(timer_del(a), 0); // already gone
    EXPECT_EQ(timer_add(100, "c", call_timer_fn, nullptr), 3u);
    timer_rearm(77, 5); // names no timer
}

// Both timers are due in the first pass. The newer killer runs first, so victim has to be skipped
// although its time has come.
TEST_F(MainloopTest, TimerDeletedByAnEarlierHandlerInThePassDoesNotFire)
{
    bool victim_fired = false;
    const uint64_t victim = after(0, "victim", [&](uint64_t) { victim_fired = true; });
    after(0, "killer", [&](uint64_t) { EXPECT_EQ(timer_del(victim), 0); });
    int passes = 0;
    countPasses(&passes, 3);
    EXPECT_EQ(mainloop_run(), static_cast<int>(MAINLOOP_EXIT_TERMINATE));
    EXPECT_FALSE(victim_fired);
}

// A 0 ms child is due at once, yet it must wait: otherwise a timer that keeps adding timers could
// hold the loop in one pass.
TEST_F(MainloopTest, TimerAddedByATimerHandlerWaitsForTheNextPass)
{
    int passes = 0;
    int parent_at = -1;
    std::vector<int> child_at;
    countPasses(&passes, 3);
    // The counter is older than both, so it runs last in each pass: the
    // first pass shows 0 passes counted, the second 1.
    after(0, "parent", [&](uint64_t) {
        parent_at = passes;
        after(0, "child", [&](uint64_t) { child_at.push_back(passes); });
    });
    EXPECT_EQ(mainloop_run(), static_cast<int>(MAINLOOP_EXIT_TERMINATE));
    EXPECT_EQ(parent_at, 0);
    EXPECT_EQ(child_at, std::vector<int>{1});
}

// The poll time-out of a pass shows in the late-poll report, which prints it.
TEST_F(MainloopTest, PollTimeoutIsTheNearestPendingTimer)
{
    struct Case {
        std::vector<int> timers;
        int timeout;
    };
    // With no timer to wait for, the time-out is 1000 ms; this is a default and no ceiling, as the
    // 2500 row shows.
    const std::vector<Case> cases = {
        {{}, 1000},
        {{0, 10}, 0},
        {{7, 3}, 3},
        {{-5, 30}, 30}, // a negative time does not shorten the wait
        {{-5}, 1000},
        {{2500}, 2500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "timeout " << c.timeout);
        // A fresh state drops the timers and the watcher of the previous case, which would
        // otherwise change the time-out.
        mainloop_destroy();
        ASSERT_EQ(mainloop_init(), 0);
        // The poll appears to take 100000 - 1000 = 99000 ms, far above each time-out in the table,
        // so every case ends in the report that prints it.
        FakeClock clock(1000);
        // Readings: start, before poll, after poll (far too late).
        FakeClock::script({1000, 1000, 100000});
        Pipe ready;
        ready.put(); // poll returns at once whatever the time-out
        watch(ready.readEnd(), MAINLOOP_DIR_IN, "ready", [](int) {});
        for (int ms : c.timers)
            after(ms, "t", [](uint64_t) {});
        log_.fresh();
        EXPECT_EQ(mainloop_run(), static_cast<int>(MAINLOOP_EXIT_ERROR));
        EXPECT_EQ(log_.fresh(), std::vector<std::string>{"Long timeout (99000, max " + std::to_string(c.timeout) +
                                                         ") in poll()."});
        // The exit message names what ended the run, not "0 (Success)".
        EXPECT_EQ(mainloop_exit_error(), ETIME);
    }
}

TEST_F(MainloopTest, NegativeTimerFiresOnTheNextPass)
{
    Pipe ready;
    ready.put(); // the 1000 ms idle wait would otherwise pass first
    watch(ready.readEnd(), MAINLOOP_DIR_IN, "ready", [](int) {});
    bool fired = false;
    after(-20, "late", [&](uint64_t) {
        fired = true;
        mainloop_exit(MAINLOOP_EXIT_BIT_TERMINATE);
    });
    EXPECT_EQ(mainloop_run(), static_cast<int>(MAINLOOP_EXIT_TERMINATE));
    EXPECT_TRUE(fired);
}

// The timer is due at 5250. The passes see 5000, 5100, 5200 and 5300, and the last of these is the
// first past that time, so the recorded value is 5300. The run goes on to 5500, which shows that
// the timer does not fire again.
TEST_F(MainloopTest, TimersCountDownWithTheClock)
{
    FakeClock clock(5000);
    std::vector<uint64_t> fired_at;
    after(250, "quarter", [&](uint64_t) { fired_at.push_back(FakeClock::now()); });
    Pipe tick;
    tick.put();
    // Each pass moves the clock by 100 ms; the timer is due after the third.
    watch(tick.readEnd(), MAINLOOP_DIR_IN, "tick", [&](int) {
        FakeClock::advance(100);
        if (FakeClock::now() >= 5500)
            mainloop_exit(MAINLOOP_EXIT_BIT_TERMINATE);
    });
    EXPECT_EQ(mainloop_run(), static_cast<int>(MAINLOOP_EXIT_TERMINATE));
    EXPECT_EQ(fired_at, std::vector<uint64_t>{5300});
}

TEST_F(MainloopTest, SlowHandlersAreReportedAndTheLoopGoesOn)
{
    FakeClock clock;
    struct Case {
        uint64_t took;
        bool reported;
    };
    // 500 ms is still accepted and 501 is the first value reported.
    for (const Case& c : {Case{500, false}, Case{501, true}, Case{2000, true}}) {
        SCOPED_TRACE(c.took);
        Pipe p;
        p.put();
        int passes = 0;
        countPasses(&passes, 2);
        // Both slow handlers run once per round: the timer is not rearmed and the watcher drains
        // its pipe, so the second pass adds no more reports. Timers run first, which fixes the
        // order of the expected lines.
        after(0, "slow_timer", [&](uint64_t) { FakeClock::advance(c.took); });
        watch(p.readEnd(), MAINLOOP_DIR_IN, "slow_watcher", [&](int) {
            p.drain();
            FakeClock::advance(c.took);
        });
        log_.fresh();
        EXPECT_EQ(mainloop_run(), static_cast<int>(MAINLOOP_EXIT_TERMINATE));
        std::vector<std::string> expected;
        if (c.reported) {
            expected = {"Timer slow_timer handler took " + std::to_string(c.took) + " ms.",
                        "Poll slow_watcher handler took " + std::to_string(c.took) + " ms."};
        }
        expected.push_back("exiting with exit code 0x00000010");
        EXPECT_EQ(log_.fresh(), expected);
        poll_del(p.readEnd());
    }
    // Each report names the reporting function.
    const auto calls = hooks_.calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].function, "handle_timers");
    EXPECT_EQ(calls[1].function, "poll_handle");
}

// The 0 ms counter makes the poll's time-out 0, so the lateness is the whole time spent: 500 ms is
// tolerated, 501 is not.
TEST_F(MainloopTest, PollReturningLateEndsTheRunWithError)
{
    for (uint64_t late : {500u, 501u}) {
        SCOPED_TRACE(late);
        FakeClock clock(1000);
        // Readings: start, before poll, after poll.
        FakeClock::script({1000, 1000, 1000 + late});
        // Matches the last scripted reading, so that time does not jump back once the script is
        // used up.
        FakeClock::set(1000 + late);
        int passes = 0;
        countPasses(&passes, 2);
        log_.fresh();
        const int result = mainloop_run();
        if (late == 500) {
            EXPECT_EQ(result, static_cast<int>(MAINLOOP_EXIT_TERMINATE));
            EXPECT_EQ(log_.fresh(), std::vector<std::string>{"exiting with exit code 0x00000010"});
        } else {
            // At once and without the exit line.
            EXPECT_EQ(result, static_cast<int>(MAINLOOP_EXIT_ERROR));
            EXPECT_EQ(log_.fresh(), std::vector<std::string>{"Long timeout (501, max 0) in poll()."});
            EXPECT_EQ(passes, 0);
            // The run is over: a new one starts cleanly.
            EXPECT_EQ(mainloop_exit(0), -1);
            FakeClock::script({});
            EXPECT_EQ(mainloop_run(), static_cast<int>(MAINLOOP_EXIT_TERMINATE));
        }
        mainloop_destroy();
        ASSERT_EQ(mainloop_init(), 0);
    }
}

// A reading of 0 stands for a failed clock. At the start this ends the run without an exit line
// and before any handler; the state stays usable, so the second run, with the script used up, ends
// normally.
TEST_F(MainloopTest, ClockFailureAtStartEndsTheRunWithError)
{
    FakeClock clock;
    FakeClock::script({0});
    int passes = 0;
    countPasses(&passes, 2);
    EXPECT_EQ(mainloop_run(), static_cast<int>(MAINLOOP_EXIT_ERROR));
    EXPECT_EQ(log_.texts(), std::vector<std::string>{"Could not read current system clock: Invalid argument"});
    EXPECT_EQ(passes, 0);
    EXPECT_EQ(mainloop_run(), static_cast<int>(MAINLOOP_EXIT_TERMINATE));
}

// The fourth reading fails inside the pass, before the timers are handled, so the counter stays at
// 0. Unlike a failure at the start, this one also logs the exit code, 0x20 for error.
TEST_F(MainloopTest, ClockFailureInAPassEndsTheRunWithError)
{
    FakeClock clock;
    // Readings: start, before poll, after poll, time of the pass.
    FakeClock::script({100000, 100000, 100000, 0});
    int passes = 0;
    countPasses(&passes, 2);
    EXPECT_EQ(mainloop_run(), static_cast<int>(MAINLOOP_EXIT_ERROR));
    EXPECT_EQ(log_.texts(), (std::vector<std::string>{"Could not read current system time: Invalid argument",
                                                      "exiting with exit code 0x00000020"}));
    EXPECT_EQ(passes, 0);
}

// Forty watchers against a limit of 32 make poll() fail with EINVAL, so no handler is called and
// neither the unopened numbers nor the null user pointers matter.
TEST_F(MainloopTest, PollFailureEndsTheRunWithError)
{
    // poll() refuses more descriptors than the process may open.
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    for (int fd = 500; fd < 540; ++fd)
        ASSERT_EQ(poll_add(fd, MAINLOOP_DIR_IN, "unopened", call_poll_fn, nullptr), 0);
    struct rlimit low = saved;
    low.rlim_cur = 32;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    const int result = mainloop_run();
    // Restored before the checks, so that neither they nor later tests work under the low limit.
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(result, static_cast<int>(MAINLOOP_EXIT_ERROR));
    EXPECT_EQ(log_.texts(), (std::vector<std::string>{"Error waiting for data in mainloop: Invalid argument",
                                                      "exiting with exit code 0x00000020"}));
}

// poll() reports a closed descriptor with POLLNVAL at once, and the loop passes this on to the
// watcher's handler. The closed watcher is newer and runs before good, so both count three calls
// by the time good ends the run. good_fd stays readable because its count of 1 is not read.
TEST_F(MainloopTest, InvalidDescriptorNeitherStopsNorStarvesTheOthers)
{
    // The good one first, so that the closed number is not reused for it.
    const int good_fd = eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(good_fd, 0);
    const int closed_fd = eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(closed_fd, 0);
    close(closed_fd);
    int invalid_calls = 0;
    int good_calls = 0;
    watch(good_fd, MAINLOOP_DIR_IN, "good", [&](int) {
        if (++good_calls == 3)
            mainloop_exit(MAINLOOP_EXIT_BIT_TERMINATE);
    });
    watch(closed_fd, MAINLOOP_DIR_IN, "closed", [&](int fd) {
        EXPECT_EQ(fd, closed_fd);
        ++invalid_calls;
    });
    EXPECT_EQ(mainloop_run(), static_cast<int>(MAINLOOP_EXIT_TERMINATE));
    EXPECT_EQ(good_calls, 3);
    EXPECT_EQ(invalid_calls, 3);
    close(good_fd);
}

// The loop is not run, so the descriptor numbers need not be open. The log text puts the limit at
// 256; replacing an entry at the limit is accepted, a new number is refused, and deleting one
// makes room again.
TEST_F(MainloopTest, WatchersBeyondThePollSetAreRefused)
{
    for (int i = 0; i < MAINLOOP_MAX_WATCHERS; ++i)
        ASSERT_EQ(poll_add(1000 + i, MAINLOOP_DIR_IN, "many", call_poll_fn, nullptr), 0);
    // Replacing a known one is no new watcher.
    EXPECT_EQ(poll_add(1000, MAINLOOP_DIR_PRI, "many", call_poll_fn, nullptr), 0);
    EXPECT_EQ(hooks_.count(), 0u);
    EXPECT_EQ(poll_add(2000, MAINLOOP_DIR_IN, "one_too_many", call_poll_fn, nullptr), -1);
    EXPECT_EQ(errors(), std::vector<std::string>{"Too many poll file descriptors (max 256)."});
    ASSERT_EQ(hooks_.count(), 1u);
    EXPECT_EQ(hooks_.calls()[0].function, "poll_add");
    EXPECT_EQ(poll_del(1001), 0);
    EXPECT_EQ(poll_add(2000, MAINLOOP_DIR_IN, "fits_again", call_poll_fn, nullptr), 0);
}

// Neither pipe is drained, so both watchers run in each pass, along with a timer that rearms
// itself. Counting starts at pass 10, which leaves out what the start of the run allocates; the
// hundred passes up to 110 must add nothing.
TEST_F(MainloopTest, APassAllocatesNothing)
{
    Pipe a, b;
    a.put();
    b.put();
    int passes = 0;
    uint64_t at_pass_10 = 0;
    uint64_t at_pass_110 = 0;
    watch(a.readEnd(), MAINLOOP_DIR_IN, "a", [](int) {});
    watch(b.readEnd(), MAINLOOP_DIR_IN, "b", [&](int) {
        ++passes;
        if (passes == 10)
            at_pass_10 = allocationCount();
        if (passes == 110) {
            at_pass_110 = allocationCount();
            mainloop_exit(MAINLOOP_EXIT_BIT_TERMINATE);
        }
    });
    after(0, "rearming", [](uint64_t id) { timer_rearm(id, 0); });
    EXPECT_EQ(mainloop_run(), static_cast<int>(MAINLOOP_EXIT_TERMINATE));
    EXPECT_EQ(at_pass_110 - at_pass_10, 0u);
}

// The inner call fails with -1 and a log line, and the outer run goes on until the exit request
// that follows.
TEST_F(MainloopTest, RunFromInsideAHandlerIsRefused)
{
    int inner = 0;
    after(0, "nested", [&](uint64_t) {
        inner = mainloop_run();
        mainloop_exit(MAINLOOP_EXIT_BIT_TERMINATE);
    });
    EXPECT_EQ(mainloop_run(), static_cast<int>(MAINLOOP_EXIT_TERMINATE));
    EXPECT_EQ(inner, -1);
    EXPECT_EQ(errors(), std::vector<std::string>{"Mainloop run called recursively."});
    EXPECT_EQ(mainloop_init(), -EINVAL);
    EXPECT_EQ(errors().back(), "Trying to re-initialize mainloop!");
}

// Every misuse and allocation failure: its text, its result and one hook
// call naming the function.
TEST(MainloopFailureTest, EachFailureHasItsTextAndResult)
{
    TestRoot root;
    LogCapture log(root);
    struct Case {
        const char* what;
        bool with_state;
        int failing_allocations;
        std::function<long long()> call;
        long long result;
        const char* text;
        const char* function;
    };
    // In the three memory rows one allocation is made to fail. The last of them starts without a
    // state, since mainloop_init() would otherwise refuse because of the existing one.
    const std::vector<Case> cases = {
        {"add watcher", false, 0, [] { return poll_add(3, 0, "w", call_poll_fn, nullptr); }, -1,
         "Trying to add poll file descriptor before mainloop_init().", "poll_add"},
        {"bad direction", true, 0, [] { return poll_add(3, 5, "w", call_poll_fn, nullptr); }, -1,
         "Invalid value 5 passed for I/O direction.", "poll_add"},
        {"negative direction", true, 0, [] { return poll_add(3, -1, "w", call_poll_fn, nullptr); }, -1,
         "Invalid value -1 passed for I/O direction.", "poll_add"},
        {"watcher memory", true, 1, [] { return poll_add(3, 0, "w", call_poll_fn, nullptr); }, -1,
         "Could not allocate poll file descriptor data.", "poll_add"},
        {"del watcher", false, 0, [] { return poll_del(3); }, -1,
         "Trying to del file descriptor before mainloop_init().", "poll_del"},
        {"add timer", false, 0, [] { return static_cast<long long>(timer_add(5, "t", call_timer_fn, nullptr)); },
         0, "Mainloop add timer called before mainloop_init().", "timer_add"},
        {"timer memory", true, 1,
         [] { return static_cast<long long>(timer_add(5, "t", call_timer_fn, nullptr)); }, 0,
         "Could not allocate timer description data.", "timer_add"},
        {"del timer", false, 0, [] { return timer_del(1); }, -1,
         "Mainloop del timer called before mainloop_init().", "timer_del"},
        {"exit without state", false, 0, [] { return mainloop_exit(4); }, -1,
         "Mainloop exit called before mainloop_init().", "mainloop_exit"},
        {"exit outside run", true, 0, [] { return mainloop_exit(4); }, -1,
         "Mainloop exit called before mainloop_run().", "mainloop_exit"},
        {"run without state", false, 0, [] { return mainloop_run(); }, -1,
         "Mainloop run called before mainloop_init().", "mainloop_run"},
        {"state memory", false, 1, [] { return mainloop_init(); }, -ENOMEM, "Could not allocate mainloop data!",
         "mainloop_init"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.with_state) {
            ASSERT_EQ(mainloop_init(), 0);
        }
        HookRecorder hooks;
        log.fresh();
        // The failure is armed for the one call and taken back right after it, so the log and hook
        // checks run with normal allocation.
        failNothrowAllocations(c.failing_allocations);
        EXPECT_EQ(c.call(), c.result);
        failNothrowAllocations(0);
        EXPECT_EQ(log.fresh(), std::vector<std::string>{c.text});
        ASSERT_EQ(hooks.count(), 1u);
        EXPECT_EQ(hooks.calls()[0].function, c.function);
        mainloop_destroy();
    }
    // Without a state these do nothing and report nothing.
    HookRecorder hooks;
    mainloop_destroy();
    timer_rearm(1, 5);
    EXPECT_EQ(hooks.count(), 0u);
    EXPECT_TRUE(log.fresh().empty());
}

// A later signal does not replace the first one, and 0 means that none is stored. This works
// without a loop state.
TEST(MainloopSignalTest, FirstSignalIsKept)
{
    mainloop_signal_reset();
    EXPECT_EQ(mainloop_signal_get(), 0);
    mainloop_signal_store(SIGTERM);
    mainloop_signal_store(SIGINT);
    EXPECT_EQ(mainloop_signal_get(), SIGTERM);
    mainloop_signal_reset();
    EXPECT_EQ(mainloop_signal_get(), 0);
}

void store_signal(int signal)
{
    mainloop_signal_store(signal);
}

TEST_F(MainloopTest, SignalDuringPollEndsTheLoopAfterTheNextPoll)
{
    // The handler is in place before the interrupter starts, since the default action of SIGUSR1
    // ends the process.
    SignalAction action(SIGUSR1, store_signal);
    Pipe idle;
    int timer_fires = 0;
    watch(idle.readEnd(), MAINLOOP_DIR_IN, "idle", [](int) {});
    // A short self-rearming timer bounds the pass after the signal.
    after(20, "short", [&](uint64_t id) {
        ++timer_fires;
        timer_rearm(id, 20);
    });
    PollInterrupter interrupter(SIGUSR1);
    EXPECT_EQ(mainloop_run(), static_cast<int>(MAINLOOP_EXIT_TERMINATE));
    EXPECT_TRUE(interrupter.join());
    EXPECT_EQ(mainloop_signal_get(), SIGUSR1);
    EXPECT_EQ(log_.texts().back(), "exiting with exit code 0x00000010");
}

// The handler may run on another thread than the loop's, or just before the
// loop enters its poll: either way the run ends now, not at the next timer.
TEST_F(MainloopTest, SignalOnAnotherThreadEndsALoopWaitingOnALongTimer)
{
    after(120000, "watchdog", [](uint64_t) {});
    std::atomic<bool> running{false};
    // The flag is set from inside the run, so the other thread stores its signal while the loop is
    // active and not before it starts.
    after(1, "started", [&](uint64_t) { running = true; });
    std::thread other([&] {
        while (!running)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The loop is in (or about to enter) its two-minute poll.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // A plain call, with no real signal behind it: nothing interrupts the poll with EINTR, so
        // storing has to wake the loop by itself.
        mainloop_signal_store(SIGTERM);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(mainloop_run(), static_cast<int>(MAINLOOP_EXIT_TERMINATE));
    other.join();
    // Well short of the timer, however loaded the machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// A signal handler gets no user pointer, so the test passes its pipe through this global.
Pipe* g_wake_pipe = nullptr;

// The byte makes the pipe readable, so the poll after the interrupted one returns at once; write()
// may be called from a signal handler.
void advance_clock_and_wake(int)
{
    FakeClock::advance(100);
    const char byte = 'x';
    [[maybe_unused]] ssize_t n = write(g_wake_pipe->writeEnd(), &byte, 1);
}

// An interrupted poll charges its time to the timers once, not again in the
// following pass.
TEST_F(MainloopTest, InterruptedPollIsChargedToTimersOnce)
{
    FakeClock clock(1000);
    Pipe wake;
    g_wake_pipe = &wake;
    SignalAction action(SIGUSR2, advance_clock_and_wake);
    bool timer_fired = false;
    // Due at 1300. By pass 3 the clock has moved 250 ms; with the first 100 ms counted twice it
    // would be 350, past the timer's 300.
    after(300, "watchdog", [&](uint64_t) { timer_fired = true; });
    int wake_calls = 0;
    // Pass 1: poll waits for the 300 ms timer and is interrupted; the
    // handler moves the clock to 1100. Pass 2: the pipe is ready at 1100.
    // Pass 3: at 1250 the timer has 50 ms left; charging pass 1 twice would
    // fire it.
    watch(wake.readEnd(), MAINLOOP_DIR_IN, "wake", [&](int) {
        // The byte is not read, so the pipe is still ready in the next pass and the second call
        // ends the run.
        ++wake_calls;
        if (wake_calls == 1)
            FakeClock::advance(150);
        else
            mainloop_exit(MAINLOOP_EXIT_BIT_TERMINATE);
    });
    PollInterrupter interrupter(SIGUSR2);
    EXPECT_EQ(mainloop_run(), static_cast<int>(MAINLOOP_EXIT_TERMINATE));
    ASSERT_TRUE(interrupter.join());
    EXPECT_EQ(wake_calls, 2);
    EXPECT_FALSE(timer_fired);
    // The pipe dies with this test, so the pointer must not outlive it.
    g_wake_pipe = nullptr;
}

} // namespace
