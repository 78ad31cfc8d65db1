/*
 * Checks the voltward tool from both ends of the bus. Where the message itself matters, a Capture
 * on kSystemChannel collects it and expectFrame compares it byte for byte; where the answer
 * matters, a simulated VoltwardService replies with fixed values or misbehaves on demand. Tests on
 * ToolTest run the tool in process with a short reply wait, which those needing a real answer
 * lengthen first. The temperature loop and the program test start the built binary as a child.
 */
#include "cli_common.h"
#include "cli_test_support.h"
#include "voltward_cli.h"
#include "voltward_service.h"
#include "vqe_common/logger.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

using namespace vqe_common;
using cli_testing::Capture;
using cli_testing::runInProcess;
using cli_testing::runProgram;
using vqe_testing::LogCapture;
using vqe_testing::TestRoot;

namespace {

// PackFrom puts the type.googleapis.com prefix before the full message name, so these also pin the
// package and type names.
constexpr char kRpcType[] = "type.googleapis.com/vqe_common.VqeRpcMsg";
constexpr char kSystemType[] = "type.googleapis.com/vqe_common.VqeSystemMsg";

class VoltwardCliTest : public cli_testing::ToolTest {
protected:
    VoltwardCliTest() : ToolTest(cli::voltwardCliMain) {}
};

// Builds an expected request; `response` is true for the gets, which wait for an answer.
VqeRpcMsg rpc(RpcCommands cmd, bool response)
{
    VqeRpcMsg m;
    m.set_appid(APPID_CLI);
    m.set_cmd(cmd);
    m.set_response_req(response);
    return m;
}

// What a frame must be: the envelope, one zero byte at its end and nowhere
// else, and exactly the expected payload.
void expectFrame(const std::string& frame, BaseMsgId id, const google::protobuf::Message& payload)
{
    // back() on an empty string is undefined, so stop first. The ASSERT leaves only this function;
    // the calling test goes on.
    ASSERT_FALSE(frame.empty());
    EXPECT_EQ(frame.back(), '\0');
    // For a frame of 20 bytes the first zero must sit at index 19.
    EXPECT_EQ(frame.find('\0'), frame.size() - 1);
    VqeBaseMsg envelope;
    ASSERT_TRUE(envelope.ParseFromArray(frame.data(), static_cast<int>(frame.size() - 1)));
    EXPECT_EQ(envelope.id(), id);
    // A bound instead of a value, since the time differs per run; it rules out a timestamp left at
    // zero.
    EXPECT_GT(envelope.timestamp(), 1600000000000);
    EXPECT_EQ(envelope.msg().type_url(), id == BASE_MSG_SYS_CMD ? kSystemType : kRpcType);
    EXPECT_EQ(envelope.msg().value(), payload.SerializeAsString())
        << "expected " << payload.ShortDebugString();
}

TEST_F(VoltwardCliTest, EachOptionSendsItsOneMessage)
{
    VqeRpcMsg set_fan = rpc(RPC_CMD_SET_FAN, false);
    set_fan.set_vint(50);
    // The case below gives -n twice and the later value counts; stoi skips the spaces of "  -7xyz"
    // and stops at the x, giving -7.
    VqeRpcMsg set_fan_last = set_fan;
    set_fan_last.set_vint(-7);
    VqeRpcMsg set_temp = rpc(RPC_CMD_SET_TEMP, false);
    // The message carries the typed value plus 0.1. The sum is done in float because the four
    // encoded bytes must match exactly.
    set_temp.set_vfloat(45.0f + 0.1f);
    VqeRpcMsg flash = rpc(RPC_CMD_FLASH_BL, false);
    flash.set_vstr("/tmp/firmware");
    VqeSystemMsg shutdown;
    shutdown.set_cmd(SYS_CMD_SHUTDOWN);
    shutdown.set_appid(APPID_CLI);
    VqeSystemMsg reboot = shutdown;
    reboot.set_cmd(SYS_CMD_REBOOT);

    struct Case {
        std::vector<std::string> args;
        BaseMsgId id;
        const google::protobuf::Message* payload;
        int status; // gets end 1 here: the capture does not answer
    };
    // Built outside the table because the cases hold only pointers, so the payloads have to
    // outlive the loop.
    const VqeRpcMsg get_fan = rpc(RPC_CMD_GET_FAN, true), get_volt = rpc(RPC_CMD_GET_VOLT, true),
                    version = rpc(RPC_CMD_GET_BL_VERSION, true), errors = rpc(RPC_CMD_GET_BL_ERRORS, true),
                    clear = rpc(RPC_CMD_CLEAR_BL_ERRORS, false), wdoff = rpc(RPC_CMD_DISABLE_WD, false);
    // Where a case names two commands, the later one is expected: "-x -g" asks for the fan, "-s
    // --reboot" reboots, and "-s -w" sends the rpc and no system command.
    const Case cases[] = {
        {{"-x", "-g"}, BASE_MSG_RPC_CMD, &get_fan, 1},
        {{"-r", "-x"}, BASE_MSG_RPC_CMD, &get_volt, 1},
        {{"--info"}, BASE_MSG_RPC_CMD, &version, 1},
        {{"-l"}, BASE_MSG_RPC_CMD, &errors, 1},
        {{"-c"}, BASE_MSG_RPC_CMD, &clear, 0},
        {{"--wdoff"}, BASE_MSG_RPC_CMD, &wdoff, 0},
        {{"-n", "50"}, BASE_MSG_RPC_CMD, &set_fan, 0},
        {{"-n", "50", "--setfan", "  -7xyz"}, BASE_MSG_RPC_CMD, &set_fan_last, 0},
        {{"-p", "45"}, BASE_MSG_RPC_CMD, &set_temp, 0},
        {{"-f", "/tmp/firmware"}, BASE_MSG_RPC_CMD, &flash, 0},
        {{"-s"}, BASE_MSG_SYS_CMD, &shutdown, 0},
        {{"-s", "--reboot"}, BASE_MSG_SYS_CMD, &reboot, 0},
        {{"-s", "-w"}, BASE_MSG_RPC_CMD, &wdoff, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        // A new subscriber per case, present before the tool publishes; without one the clear and
        // set cases would not return 0.
        Capture service(kSystemChannel);
        const auto result = run(c.args);
        EXPECT_EQ(result.status, c.status);
        const auto frames = service.frames(1);
        ASSERT_EQ(frames.size(), 1u);
        expectFrame(frames[0], c.id, *c.payload);
        // A second message, such as one for the option that lost, would show up here.
        EXPECT_TRUE(service.quiet(100));
    }
}

// The bus frame ends at the first zero byte: a temperature whose float
// (the value + 0.1) encodes one would reach the service cut, so nothing is
// sent and the tool fails, naming the value as it was typed (1.0 is sent
// for 0.9).
TEST_F(VoltwardCliTest, ATemperatureTheFrameWouldCutIsRefused)
{
    // The sums are 1.0, 2.0, 4.0 and -1.0, whose floats end in zero bytes: 1.0 is 0x3F800000, so
    // its two low bytes are zero. The remaining entries are other spellings of 0.9, with a sign,
    // exponent, leading spaces or trailing letters.
    const char* cases[] = {"0.9", "1.9", "3.9", "-1.1", "0.90", "+9e-1", "  0.9", "0.9abc", "--settemp=0.9"};
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        const std::string arg = c;
        const bool long_form = arg.rfind("--", 0) == 0;
        // The refusal names only the value, so for "--settemp=0.9" the text after the equals sign
        // is expected. Spaces and trailing letters stay as typed.
        const std::string typed = long_form ? arg.substr(arg.find('=') + 1) : arg;
        Capture service(kSystemChannel);
        log.fresh();
        const auto result = long_form ? run({arg}) : run({"-p", arg});
        // 1 and not -1: the command line was understood, but its payload was not sent.
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(log.fresh(), std::vector<std::string>{"not sent: vfloat " + typed +
                                                        " holds a zero byte in its encoding, the bus would cut "
                                                        "the message there"});
        EXPECT_TRUE(service.quiet(300));
    }
}

// Every field a tool may fill is looked at, and the one that holds the zero
// byte is named.
TEST(BusFrameCheck, NamesTheFieldWhoseEncodingHoldsAZeroByte)
{
    TestRoot root;
    LogCapture log(root);
    VqeRpcMsg fits;
    fits.set_cmd(RPC_CMD_SET_FAN);
    // As a fixed-width integer 256 would contain zero bytes; as a varint it is 80 02.
    fits.set_vint(256); // varints never hold a zero byte
    // Encodes as 0x42346666, with no zero byte, unlike the refused 1.0.
    fits.set_vfloat(45.1f);
    fits.set_vstr("ok");
    EXPECT_TRUE(cli::fitsBusFrame(fits));
    VqeRpcMsg text = fits;
    // The explicit length keeps the text after the zero byte; built from the literal alone the
    // string would end at "a".
    text.set_vstr(std::string("a\0b", 3));
    EXPECT_FALSE(cli::fitsBusFrame(text));
    VqeSystemMsg system;
    system.set_cmd(SYS_CMD_REBOOT);
    system.set_name(std::string("\0", 1));
    EXPECT_FALSE(cli::fitsBusFrame(system));
    // A text value is shown quoted with its zero byte escaped as \000, so the log line itself
    // stays readable. The passing message logs nothing.
    EXPECT_EQ(log.texts(), (std::vector<std::string>{
                               "not sent: vstr \"a\\000b\" holds a zero byte in its encoding, the bus would cut "
                               "the message there",
                               "not sent: name \"\\000\" holds a zero byte in its encoding, the bus would cut "
                               "the message there"}));
}

TEST_F(VoltwardCliTest, UsageErrorsPrintTheUsageAndSendNothing)
{
    // In "-i --bogus" a valid command comes before the bad option, and in "-h -w" one follows the
    // help: neither may be sent, so parsing has to finish before anything is published.
    const std::vector<std::vector<std::string>> cases{
        {}, {"-h"}, {"--help"}, {"-f"}, {"-n"}, {"-q"}, {"-i", "--bogus"}, {"-h", "-w"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        Capture service(kSystemChannel);
        log.fresh();
        const auto result = run(args);
        EXPECT_EQ(result.status, -1);
        const auto lines = log.fresh();
        // One line per usage row; ASSERT because the index below needs them to exist.
        ASSERT_EQ(lines.size(), 15u);
        EXPECT_EQ(lines.front(), "Welcome to the cli for the voltward app.");
        EXPECT_EQ(lines[5], "info     -i  Get and print the version of the power controller");
        EXPECT_EQ(lines.back(), "shutdown -s  Shutdown the system ");
        EXPECT_TRUE(service.quiet(100));
    }
}

// "abc" has no number and 99999999999 does not fit an int; these are different exception types,
// but libstdc++ gives both the text "stoi".
TEST_F(VoltwardCliTest, ConversionErrorsGoToStandardError)
{
    const struct {
        std::vector<std::string> args;
        const char* err;
    } cases[] = {
        {{"-n", "abc"}, "exception caught: stoi\n"},
        {{"-n", "99999999999"}, "exception caught: stoi\n"},
        {{"-p", "warm"}, "exception caught: stof\n"},
    };
    for (const auto& c : cases) {
        Capture service(kSystemChannel);
        const auto result = run(c.args);
        // An escaped exception gives -1, the same status as a usage error.
        EXPECT_EQ(result.status, -1);
        EXPECT_EQ(result.err, c.err);
        EXPECT_TRUE(service.quiet(100));
    }
}

// -v only changes the log level and is no command, so the tool warns, sends nothing and still ends
// with 0.
TEST_F(VoltwardCliTest, VerboseAloneWarnsAndEndsWell)
{
    const auto result = run({"-v"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(log.texts(), std::vector<std::string>{"no valid cmd found."});
}

TEST_F(VoltwardCliTest, VerboseLogsTheCommandName)
{
    Capture service(kSystemChannel);
    EXPECT_EQ(run({"-v", "-w"}).status, 0);
    const auto texts = log.texts();
    ASSERT_FALSE(texts.empty());
    // The name is a debug line, visible only through -v, and comes before anything else the run
    // logs.
    EXPECT_EQ(texts[0], "RPC_CMD_DISABLE_WD");
}

// Each answer is printed in the form its cmd calls for: the version bare on standard output, the
// error text below a heading, the numbers after a colon.
TEST_F(VoltwardCliTest, AnswersArePrintedByTheirCmd)
{
    // The four values come back below as the version, the error text, the voltage 11980 and the
    // fan 40.
    auto power = std::make_shared<sim::FixedPower>(sim::FixedPower::Values{"1.2", "E03 fan\nE07 low\n", 11980, 40});
    sim::VoltwardService service(root.path(), power);
    ASSERT_EQ(service.start(), 0);
    // Back to the default of 10 attempts 100 ms apart, because the service needs time to answer.
    cli::replyWait() = {};

    auto version = run({"-i"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "1.2"); // the service's text, nothing added
    // The version must bypass the logger, so a caller can read it without stripping a prefix.
    EXPECT_EQ(log.raw(), "");

    const struct {
        const char* option;
        std::string logged;
    } cases[] = {
        {"-l", "RPC_CMD_GET_BL_ERRORS\nE03 fan\nE07 low\n"},
        {"-x", "RPC_CMD_GET_VOLT: 11980\n"},
        {"-g", "RPC_CMD_GET_FAN: 40\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        // The log keeps growing over the cases; its length before the run marks where this case's
        // output starts.
        const std::string before = log.raw();
        const auto result = run({c.option});
        EXPECT_EQ(result.status, 0);
        const std::string added = log.raw().substr(before.size());
        ASSERT_NE(added.find("INFO: "), std::string::npos);
        // Skips the six characters of "INFO: ", so line breaks count in the comparison too.
        EXPECT_EQ(added.substr(added.find("INFO: ") + 6), c.logged);
    }
}

TEST_F(VoltwardCliTest, UndeliveredOrUnansweredRequestsFail)
{
    // Nobody listens: the watchdog stays on, and the recorder must hear so.
    const auto wdoff = run({"-w"});
    EXPECT_EQ(wdoff.status, 1);
    EXPECT_EQ(run({"-s"}).status, 1);
    EXPECT_EQ(run({"-g"}).status, 1);

    // Each case lets the request arrive but spoils the answer: none at all, a different message
    // ahead of it, or one 5000 ms late against a wait of about 60 ms.
    const struct {
        sim::VoltwardSwitches switches;
        const char* what;
    } cases[] = {
        {{true, 0, false, false}, "silent"},
        {{false, 0, true, false}, "another message first"},
        // Far beyond the tool's short wait, however slowly a loaded machine runs it.
        {{false, 5000, false, false}, "late"},
    };
    auto power = std::make_shared<sim::FixedPower>();
    sim::VoltwardService service(root.path(), power);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The service reads its switches when a request comes, and answers
        // whoever listens then: each case's request is handled, and its
        // answer gone, before the next case begins.
        service.setSwitches(c.switches);
        ASSERT_EQ(service.start(), 0);
        // Taken before the run: the request adds one line, so reaching this number means it has
        // been handled.
        const size_t handled = service.lines().size() + 1;
        log.fresh();
        const auto result = run({"-x"});
        EXPECT_EQ(result.status, 1);
        // Every case ends in the same line, including the second: only the first message on the
        // reply channel is looked at.
        EXPECT_EQ(log.fresh(), std::vector<std::string>{"no answer from the power service"});
        // 20000 ms leaves room for the 5000 ms delay, so a late answer is gone before the service
        // stops.
        EXPECT_TRUE(service.waitForLines(handled, 20000));
        service.stop();
    }
    service.setSwitches({});
    ASSERT_EQ(service.start(), 0);
    // Up to 200 times 100 ms, or 20 s, for a slow machine; the wait ends with the first message,
    // so a normal run stays short.
    cli::replyWait() = {200, 100};
    // The same service without switches answers, which shows that the failures above came from the
    // switches.
    EXPECT_EQ(run({"-x"}).status, 0);
}

TEST_F(VoltwardCliTest, BusyReplyChannelIsReportedOnStandardError)
{
    // Occupies the reply address, so the tool's own listen on it must fail.
    nng_socket other = openListenSocket(kCliChannel, ListenAccess::Open);
    Capture service(kSystemChannel);
    const auto result = run({"-g"});
    nng_close(other);
    EXPECT_EQ(result.status, -1);
    // Two lines for one failure: the failed call, then the exception as runReportingExceptions
    // prints it.
    EXPECT_EQ(result.err, "nng_listen: Address in use\nnng_listen exception caught: Address in use\n");
    // The tool listens before it publishes, so a failed listen means the request was not sent.
    EXPECT_TRUE(service.quiet(100));
}

// The printed temperature comes from the IIO raw value: raw * 509.314 / 65536 - 280.23.
TEST(VoltwardCliTemperature, PrintsOncePerSecondAndNeverSends)
{
    TestRoot root;
    // 45000 * 509.314 / 65536 is about 349.72; less 280.23 that leaves 69.49, printed as 69.5.
    root.writeFile("sys/bus/iio/devices/iio:device0/in_temp0_ps_temp_raw", "45000\n");
    Capture service(kSystemChannel);
    const std::string out = root.file("tmp/temp.out");
    // Forked by hand, as the temperature loop runs until it is killed and runProgram would report
    // that as a failure.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        // -x is added to show that the temperature loop takes over and the voltage request is not
        // sent.
        execl(VOLTWARD_CLI, VOLTWARD_CLI, "-t", "-x", nullptr);
        _exit(127);
    }
    auto count = [&] {
        const std::string text = vqe_testing::readWholeFile(out);
        size_t n = 0;
        // Each search starts one character after the last hit, so the loop counts every occurrence
        // and ends at npos.
        for (size_t at = text.find("cpu temp: 69.5\n"); at != std::string::npos; at = text.find("cpu temp: 69.5\n", at + 1))
            ++n;
        return n;
    };
    // Two lines prove that the print repeats; at one per second, 10 s is ample.
    EXPECT_TRUE(vqe_testing::waitUntil([&] { return count() >= 2; }, 10000));
    kill(pid, SIGTERM);
    // Once the child is reaped the file no longer grows, so the checks below read a finished
    // output.
    waitpid(pid, nullptr, 0);
    EXPECT_TRUE(service.frames().empty());
    std::istringstream lines(vqe_testing::readWholeFile(out));
    for (std::string line; std::getline(lines, line);) {
        vqe_testing::LogLine parsed;
        // A line that does not parse as a log line would mean something was printed past the
        // logger.
        ASSERT_TRUE(vqe_testing::parseLogLine(line, parsed)) << line;
        EXPECT_EQ(parsed.tag, "INFO");
    }
}

TEST(VoltwardCliProgram, VersionTextOnStandardOutputAsReceived)
{
    TestRoot root;
    auto power = std::make_shared<sim::FixedPower>(sim::FixedPower::Values{"1.2", "", 0, 0});
    sim::VoltwardService service(root.path(), power);
    ASSERT_EQ(service.start(), 0);
    // The child is a separate process, so it uses the default reply wait whatever this process has
    // set.
    const auto result = runProgram(root, VOLTWARD_CLI, {"-i"});
    EXPECT_EQ(result.status, 0);
    // Compared whole: a trailing line break or a log line on standard output would fail here.
    EXPECT_EQ(result.out, "1.2");
}

} // namespace
