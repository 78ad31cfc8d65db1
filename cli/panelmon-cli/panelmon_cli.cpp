/*
 * Turns one command line into at most one bus message. The options are first gathered into an
 * Options value, then run picks from it: a valid error event wins over an rpc command, and with
 * neither a warning is logged and nothing is sent. Events go out through sendErrorEvent and expect
 * no answer; rpc requests go through sendRequest, which waits for a reply only for the get.
 */
#include "panelmon_cli.h"

#include "cli_common.h"
#include "vqe_common/bus.h"
#include "vqe_common/logger.h"

#include <climits>
#include <getopt.h>
#include <string>

namespace cli {
namespace {

using namespace vqe_common;

struct Options {
    uint8_t log_level = LOG_LEVEL_INFO;
    // INT_MIN means "not given"; 0 could not, since it is a valid event (ERROR_EVENT_LOG).
    int rpc_command = INT_MIN;
    int event = INT_MIN;
    int error_id = 0;
    std::string error_text;
};

void print_usage()
{
    printUsage({
        "Welcome to the cli for the panelmon app.\n",
        "\n",
        "verbose  -v  Set log level to verbose.\n",
        "event    -e  Report an error event (0=ERROR_EVENT_LOG, 1=ERROR_EVENT_SYSTEM, 2=ERROR_EVENT_VIDEO)\n",
        "id       -i  id that represents the error (default=0)\n",
        "str      -s  string that represents the error (default=\"none\")\n",
        "geterr   -g  Get the system error\n",
        "clearerr -c  Clear the system error\n",
    });
}

int parse_args(Options& options, int argc, char** argv)
{
    static const option long_options[] = {
        {"verbose", no_argument, nullptr, 'v'},
        {"event", required_argument, nullptr, 'e'},
        {"id", required_argument, nullptr, 'i'},
        {"str", required_argument, nullptr, 's'},
        {"geterr", no_argument, nullptr, 'g'},
        {"clearerr", no_argument, nullptr, 'c'},
        {nullptr, 0, nullptr, 0},
    };
    optind = 0; // a full reset, so the tool can run more than once in a process
    int c;
    // The leading colon keeps getopt_long from printing its own messages and makes a missing
    // argument return ':', which ends in default like '?'.
    while ((c = getopt_long(argc, argv, ":hvgce:i:s:", long_options, nullptr)) != -1) {
        switch (c) {
        case 'v': options.log_level = LOG_LEVEL_DBG; break;
        case 'e': {
            // Throws when the text has no leading number or is out of int range; panelmonCliMain
            // turns that into -1.
            const int event = std::stoi(optarg);
            // An unknown number leaves an earlier choice alone: "-e 1 -e 9" still reports event 1.
            if (ErrorEvents_IsValid(event))
                options.event = event;
            else
                logWarn("unknown event id\n");
            break;
        }
        case 'i': options.error_id = std::stoi(optarg); break;
        case 's': options.error_text = optarg; break;
        // Shares one field with -c, so the later option wins: "-g -c" clears.
        case 'g': options.rpc_command = RPC_CMD_GET_SYS_ERRORS; break;
        case 'c': options.rpc_command = RPC_CMD_CLEAR_SYS_ERRORS; break;
        default: return -1; // -h, a missing argument, an unknown option
        }
    }
    return 0;
}

bool print_answer(const VqeRpcMsg& answer)
{
    // An answer to another command counts as none, so sendRequest ends with 1.
    if (answer.cmd() != RPC_CMD_GET_SYS_ERRORS)
        return false;
    logInfo("RPC_CMD_GET_SYS_ERRORS\n%s", answer.vstr().c_str());
    return true;
}

int send_rpc_msg(VqeRpcMsg& message)
{
    return sendRequest(message, {kErrorChannel, ListenAccess::OwnerOnly, "panelmon"}, print_answer);
}

int send_err_msg(VqeErrorEventMsg event)
{
    // Set before the frame check, which must see the payload as it will be encoded.
    event.set_appid(APPID_CLI);
    if (!fitsBusFrame(event))
        return 1;
    // Folds any failure into 1; -1 stays for usage and set-up errors.
    return sendErrorEvent(event) == 0 ? 0 : 1;
}

int run(int argc, char** argv)
{
    Options options;
    if (argc < 2 || parse_args(options, argc, argv) != 0) {
        print_usage();
        return -1;
    }
    setLogLevel(options.log_level);

    // Tested before the rpc command, so "-c -e 1" reports the event and clears nothing.
    if (ErrorEvents_IsValid(options.event)) {
        const auto event = static_cast<ErrorEvents>(options.event);
        if (event == ERROR_EVENT_VIDEO) {
            // Video errors are the recorder's to report.
            logWarn("Invalid error event (%d)\n", options.event);
            return 0;
        }
        logDebug("%s\n", ErrorEvents_Name(event).c_str());
        VqeErrorEventMsg message;
        message.set_event(event);
        // A negative id wraps: -1 goes out as 4294967295.
        message.set_errorid(static_cast<uint32_t>(options.error_id));
        message.set_errorstr(options.error_text);
        return send_err_msg(message);
    }
    if (options.rpc_command == RPC_CMD_GET_SYS_ERRORS || options.rpc_command == RPC_CMD_CLEAR_SYS_ERRORS) {
        const auto cmd = static_cast<RpcCommands>(options.rpc_command);
        logDebug("%s\n", RpcCommands_Name(cmd).c_str());
        VqeRpcMsg message;
        message.set_cmd(cmd);
        // Only the get asks for an answer; a clear succeeds once published.
        message.set_response_req(cmd == RPC_CMD_GET_SYS_ERRORS);
        return send_rpc_msg(message);
    }
    logWarn("no valid rpc cmd found.\n");
    return 0;
}

} // namespace

int panelmonCliMain(int argc, char** argv)
{
    return runReportingExceptions([&] { return run(argc, argv); });
}

} // namespace cli
