// Replies to the control-socket clients: arbitrary bytes as the server's
// answer to one exchange of the clients' framing library. The first byte
// picks the reply size expected. Beyond the sanitizers: a completed
// exchange is data of exactly the expected words, a status, or a wrong size.

#include <cstdint>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

#include "ctrl_client.h"

namespace {

void check(bool ok)
{
    if (!ok)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > 2048)
        return 0;
    int pair[2];
    check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
    check(write(pair[1], data + 1, size - 1) == static_cast<ssize_t>(size - 1));
    shutdown(pair[1], SHUT_WR);
    const size_t expected = (data[0] % 10) * 4;
    dkx::reply reply;
    const int rc = dkx::exchange(pair[0], dkx::CTRL_GET_FILEINFO, {1}, expected, "recv message payload from remote",
                                 &reply);
    if (rc == 0) {
        if (reply.kind == dkx::reply::DATA)
            check(reply.words.size() * 4 == expected);
        else
            check(reply.words.empty());
    }
    close(pair[0]);
    close(pair[1]);
    return 0;
}
