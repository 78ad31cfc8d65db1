/*
 * Turns one command line into at most one request on the bus. parse_args fills an Options, and run
 * builds either an RPC message or a system message from it. RPC messages go out through
 * sendRequest, with print_answer to print what comes back; system messages go through
 * sendSystemMessage and yield only a status. The temperature option is the exception: it loops
 * inside the parser and does not come back to run.
 */
#include "voltward_cli.h"

#include "cli_common.h"
#include "vqe_common/bus.h"
#include "vqe_common/logger.h"
#include "vqe_common/system.h"

#include <climits>
#include <cstdio>
#include <getopt.h>
#include <string>
#include <thread>

namespace cli {
namespace {

using namespace vqe_common;

struct Options {
    // INT_MIN stands for "not chosen". run asks only the IsValid functions, so this holds as long
    // as neither enum defines that value.
    int rpc_command = INT_MIN;
    int system_command = INT_MIN;
    std::string file_path;
    uint8_t log_level = LOG_LEVEL_INFO;
    int fan_speed = 0;
    float temperature = 0.0f;
    std::string temperature_text; // as typed
};

void print_usage()
{
    printUsage({
        "Welcome to the cli for the voltward app.\n",
        "Only one option per call allowed:\n",
        "verbose  -v  Set log level to verbose.\n",
        "temp     -t  Print the current CPU temperature once per second.\n",
        "flash    -f  Update power controller with specified file. e.g. /tmp/firmware\n",
        "info     -i  Get and print the version of the power controller\n",
        "log      -l  Get and print the error log of the power controller\n",
        "clear    -c  Clear the error log of the power controller\n",
        "wdoff    -w  Disable the watchdog in the power controller for debugging\n",
        "getvolt  -x  Get voltage measured by the power controller\n",
        "getfan   -g  Get the fan speed (0-100)\n",
        "setfan   -n  Set the fan speed (0-100), 0 enables auto mode \n",
        "settemp  -p  Manually override the cpu temperature \n",
        "reboot   -r  Reboot the system \n",
        "shutdown -s  Shutdown the system \n",
    });
}

// Readings at or below zero are skipped without a message, but the one-second wait still follows.
// run sets the log level after parsing, so -v has no effect on this loop.
[[noreturn]] void print_cpu_temp()
{
    for (;;) {
        const float temperature = getCpuTemperature();
        if (temperature > 0.0f)
            logInfo("cpu temp: %.1f\n", static_cast<double>(temperature));
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

// Returns 0 when the options were understood, -1 at the first that was not. A later command of the
// same kind replaces an earlier one: "-i -g" leaves RPC_CMD_GET_FAN. Words that are not options
// are left unread.
int parse_args(Options& options, int argc, char** argv)
{
    static const option long_options[] = {
        {"temp", no_argument, nullptr, 't'},
        {"verbose", no_argument, nullptr, 'v'},
        {"flash", required_argument, nullptr, 'f'},
        {"info", no_argument, nullptr, 'i'},
        {"log", no_argument, nullptr, 'l'},
        {"clear", no_argument, nullptr, 'c'},
        {"wdoff", no_argument, nullptr, 'w'},
        {"getvolt", no_argument, nullptr, 'x'},
        {"getfan", no_argument, nullptr, 'g'},
        {"setfan", required_argument, nullptr, 'n'},
        {"settemp", required_argument, nullptr, 'p'},
        {"reboot", no_argument, nullptr, 'r'},
        {"shutdown", no_argument, nullptr, 's'},
        {nullptr, 0, nullptr, 0},
    };
    optind = 0; // a full reset, so the tool can run more than once in a process
    int c;
    // The leading colon stops getopt_long from printing its own error text, so the user sees only
    // the usage text from run.
    while ((c = getopt_long(argc, argv, ":hvtwcilxgrsp:n:f:", long_options, nullptr)) != -1) {
        switch (c) {
        // Needs no break because the call does not return; options after -t are not parsed.
        case 't': print_cpu_temp();
        case 'v': options.log_level = LOG_LEVEL_DBG; break;
        case 'f':
            options.rpc_command = RPC_CMD_FLASH_BL;
            options.file_path = optarg;
            break;
        case 'i': options.rpc_command = RPC_CMD_GET_BL_VERSION; break;
        case 'l': options.rpc_command = RPC_CMD_GET_BL_ERRORS; break;
        case 'c': options.rpc_command = RPC_CMD_CLEAR_BL_ERRORS; break;
        case 'w': options.rpc_command = RPC_CMD_DISABLE_WD; break;
        case 'x': options.rpc_command = RPC_CMD_GET_VOLT; break;
        case 'g': options.rpc_command = RPC_CMD_GET_FAN; break;
        case 'n':
            options.rpc_command = RPC_CMD_SET_FAN;
            // stoi takes the leading number, so "50x" gives 50. Text without a number, or one too
            // large for int, throws and leaves through run to runReportingExceptions.
            options.fan_speed = std::stoi(optarg);
            break;
        case 'p':
            options.rpc_command = RPC_CMD_SET_TEMP;
            options.temperature = std::stof(optarg) + 0.1f;
            options.temperature_text = optarg;
            break;
        case 'r': options.system_command = SYS_CMD_REBOOT; break;
        case 's': options.system_command = SYS_CMD_SHUTDOWN; break;
        default: return -1; // -h, a missing argument, an unknown option
        }
    }
    return 0;
}

// Handles the same four commands for which run sets response_req, so a new command with an answer
// needs an entry in both switches. Returns false for anything else.
bool print_answer(const VqeRpcMsg& answer)
{
    switch (answer.cmd()) {
    case RPC_CMD_GET_BL_VERSION:
        logDebug("RPC_CMD_GET_BL_VERSION");
        // The version text is the service's own; callers take it unchanged.
        fwrite(answer.vstr().data(), 1, answer.vstr().size(), stdout);
        fflush(stdout);
        logDebug("\n");
        return true;
    case RPC_CMD_GET_BL_ERRORS:
        logInfo("RPC_CMD_GET_BL_ERRORS\n%s", answer.vstr().c_str());
        return true;
    case RPC_CMD_GET_VOLT:
        logInfo("RPC_CMD_GET_VOLT: %d\n", answer.vint());
        return true;
    case RPC_CMD_GET_FAN:
        logInfo("RPC_CMD_GET_FAN: %d\n", answer.vint());
        return true;
    default:
        return false;
    }
}

int send_rpc_msg(VqeRpcMsg& message, const TypedValues& typed = {})
{
    return sendRequest(message, {kSystemChannel, ListenAccess::Open, "the power service", typed}, print_answer);
}

// Gives 1 both when fitsBusFrame refuses the message, which is then not sent, and when sending
// fails.
int send_sys_msg(VqeSystemMsg& message)
{
    // Set before the size check, so that the check covers the message as it will be sent.
    message.set_appid(APPID_CLI);
    if (!fitsBusFrame(message))
        return 1;
    return sendSystemMessage(message) == 0 ? 0 : 1;
}

int run(int argc, char** argv)
{
    Options options;
    // The argc test catches a bare call, which parse_args would accept with 0 because it finds no
    // options.
    if (argc < 2 || parse_args(options, argc, argv) != 0) {
        print_usage();
        return -1;
    }
    // Comes after parsing, so -v counts wherever it stands on the command line.
    setLogLevel(options.log_level);

    // The RPC command wins over a system command: "-i -r" asks for the version and does not
    // reboot.
    if (RpcCommands_IsValid(options.rpc_command)) {
        const auto cmd = static_cast<RpcCommands>(options.rpc_command);
        VqeRpcMsg message;
        message.set_response_req(false);
        logDebug("%s\n", RpcCommands_Name(cmd).c_str());
        message.set_cmd(cmd);
        switch (cmd) {
        case RPC_CMD_FLASH_BL: message.set_vstr(options.file_path); break;
        case RPC_CMD_GET_BL_VERSION:
        case RPC_CMD_GET_BL_ERRORS:
        case RPC_CMD_GET_VOLT:
        case RPC_CMD_GET_FAN: message.set_response_req(true); break;
        case RPC_CMD_SET_FAN: message.set_vint(options.fan_speed); break;
        case RPC_CMD_SET_TEMP: message.set_vfloat(options.temperature); break;
        // Clearing the errors and disabling the watchdog carry no value, so cmd alone is enough.
        default: break;
        }
        // The float sent is the value + 0.1: a refusal names what was typed.
        TypedValues typed;
        if (cmd == RPC_CMD_SET_TEMP)
            typed["vfloat"] = options.temperature_text;
        return send_rpc_msg(message, typed);
    }
    if (SystemCommandId_IsValid(options.system_command)) {
        const auto cmd = static_cast<SystemCommandId>(options.system_command);
        logDebug("%s\n", SystemCommandId_Name(cmd).c_str());
        VqeSystemMsg message;
        message.set_cmd(cmd);
        return send_sys_msg(message);
    }
    // Reached when options parsed well but named no command, for example "-v" alone; the status is
    // still 0.
    logWarn("no valid cmd found.\n");
    return 0;
}

} // namespace

int voltwardCliMain(int argc, char** argv)
{
    return runReportingExceptions([&] { return run(argc, argv); });
}

} // namespace cli
