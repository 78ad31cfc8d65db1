// The device interface against a simulated device that answers anything:
// each request the interface sends gets the next answer of the input (with
// a shared-memory descriptor when asked), whatever it holds. Beyond the
// sanitizers: every call returns a result its system call could (-1 with an
// errno, or a size within the caller's buffer), a mapping it hands out is
// readable over its whole length, and nothing is left open afterwards.
//
// Input: answers, each a length byte, a flags byte (bit 0: pass 64 KiB of
// shared memory) and that many bytes.

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "vqe_common/device.h"
#include "vqe_common/device_protocol.h"

namespace {

void check(bool ok)
{
    if (!ok)
        abort();
}

std::string g_dir;
std::string g_node;
int g_listener = -1;

void cleanUp()
{
    unlink(g_node.c_str());
    rmdir(g_dir.c_str());
}

int openDescriptors()
{
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    while (readdir(d) != nullptr)
        ++n;
    closedir(d);
    return n;
}

// Answers every request of one connection with the input's next answer.
void serve(const uint8_t* data, size_t size)
{
    int c = accept4(g_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0)
        return;
    size_t at = 0;
    for (;;) {
        uint8_t request[vqe_common::DEV_FRAME_MAX];
        int stray = -1;
        ssize_t n = vqe_common::receiveFrame(c, request, sizeof request, &stray);
        if (stray >= 0)
            close(stray);
        if (n <= 0 || at + 2 > size)
            break;
        size_t length = data[at];
        uint8_t flags = data[at + 1];
        at += 2;
        if (length > size - at)
            length = size - at;
        int memory = -1;
        if (flags & 1) {
            memory = memfd_create("fuzz", MFD_CLOEXEC);
            check(memory >= 0 && ftruncate(memory, 64 * 1024) == 0);
        }
        vqe_common::sendFrame(c, data + at, length, memory);
        if (memory >= 0)
            close(memory);
        // A data descriptor some answers carry: the far end of a fresh pair.
        at += length;
    }
    close(c);
}

// One server thread for the whole run, handed each input in turn: a thread
// started for every input cost a third of the run (the sanitizer's stacks).
// Never destroyed: the thread still waits on them while the process exits.
std::mutex& g_mutex = *new std::mutex;
std::condition_variable& g_turn = *new std::condition_variable;
const uint8_t* g_data;
size_t g_size;
bool g_pending;   // an input waits for the server
bool g_served;    // the server is through with it

void server_loop()
{
    std::unique_lock<std::mutex> lock(g_mutex);
    for (;;) {
        g_turn.wait(lock, [] { return g_pending; });
        g_pending = false;
        lock.unlock();
        serve(g_data, g_size);
        lock.lock();
        g_served = true;
        g_turn.notify_all();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char dir[] = "/tmp/fuzz-device.XXXXXX";
    check(mkdtemp(dir) != nullptr);
    g_dir = dir;
    g_node = g_dir + "/node";
    atexit(cleanUp);
    g_listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, g_node.c_str());
    check(bind(g_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(g_listener, 4) == 0);
    std::thread(server_loop).detach();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const int before = openDescriptors();
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_data = data;
        g_size = size;
        g_served = false;
        g_pending = true;
    }
    g_turn.notify_all();
    int fd = vqe_common::devOpen(g_node.c_str(), O_RDWR | O_NONBLOCK);
    if (fd >= 0) {
        uint64_t reserved = 0;
        int r = vqe_common::devIoctl(fd, _IOR('V', 0, uint64_t), &reserved);
        check(r >= 0 || (r == -1 && errno != 0));
        uint8_t record[24] = {};
        r = vqe_common::devIoctl(fd, _IOWR('V', 1, uint8_t[24]), record);
        check(r >= 0 || (r == -1 && errno != 0));
        const size_t length = 8192;
        void* map = vqe_common::devMmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 4096);
        if (map != MAP_FAILED) {
            volatile const uint8_t* bytes = static_cast<const uint8_t*>(map);
            for (size_t i = 0; i < length; i += 4096)
                (void)bytes[i];
            check(vqe_common::devMunmap(map, length) == 0);
        } else {
            check(errno != 0);
        }
        uint8_t counts[16];
        ssize_t n = vqe_common::devRead(fd, counts, sizeof counts);
        check((n >= 0 && n <= 16) || (n == -1 && errno != 0));
        check(vqe_common::devClose(fd) == 0);
    } else {
        check(errno != 0);
    }
    {
        std::unique_lock<std::mutex> lock(g_mutex);
        g_turn.wait(lock, [] { return g_served; });
    }
    check(openDescriptors() == before);
    return 0;
}
