// The device interface against real files and against a small in-process
// device served over the simulator protocol.
#include "vqe_common/device.h"
#include "vqe_common/device_protocol.h"

#include "libs_test_support.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace vqe_common;
using vqe_testing::TestRoot;

namespace {

// Two words without padding, so b starts at byte 4; FakeNode relies on this when it changes the
// raw bytes.
struct echo_arg {
    uint32_t a;
    uint32_t b;
};
// _IOWR: the device adds 1 to both words. _IOW with a 4-byte word: the device
// fails with that word as errno. _IO: the device hangs up the data side.
const unsigned long kAddOne = _IOWR('t', 1, echo_arg);
const unsigned long kFailWith = _IOW('t', 2, uint32_t);
const unsigned long kHangUp = _IO('t', 3);

// One node served by a thread: every open gets a fresh socket pair whose
// far end the test reads and writes as the device.
class FakeNode {
public:
    // A nonzero open_error makes the node refuse every open with that errno. The socket listens
    // before the thread starts, so an open right after construction waits in the queue instead of
    // failing.
    FakeNode(const std::string& path, uint32_t max_message, int open_error = 0)
        : max_message_(max_message), open_error_(open_error)
    {
        listen_fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        strcpy(a.sun_path, path.c_str());
        EXPECT_EQ(0, bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a));
        EXPECT_EQ(0, listen(listen_fd_, 8));
        pipe2(stop_, O_CLOEXEC);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeNode()
    {
        // Any byte in the pipe wakes the poll in serve and ends its loop. The descriptors are
        // closed after the join because the thread uses them until then.
        write(stop_[1], "x", 1);
        thread_.join();
        close(listen_fd_);
        close(stop_[0]);
        close(stop_[1]);
        // No lock is needed here: the thread that adds to the list has ended.
        for (int fd : device_ends_)
            close(fd);
    }

    // The device's end of the n-th open.
    int deviceEnd(size_t n)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Gives -1 while fewer than n + 1 opens were granted. The descriptor still belongs to the
        // node, so tests must not close it.
        return n < device_ends_.size() ? device_ends_[n] : -1;
    }
    // Counts control connections that ended while the node was serving, not those closed at
    // shutdown.
    int controlClosed() const { return control_closed_; }

private:
    // One thread handles everything. Slots 0 and 1 are the stop pipe and the listener; the control
    // connections follow from slot 2, one for each open.
    void serve()
    {
        std::vector<pollfd> fds{{stop_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        for (;;) {
            poll(fds.data(), fds.size(), -1);
            if (fds[0].revents)
                break;
            // A connection added here has no events yet, so the loop below passes over it until
            // the next poll.
            if (fds[1].revents & POLLIN) {
                int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0)
                    fds.push_back({c, POLLIN, 0});
            }
            for (size_t i = 2; i < fds.size(); ++i) {
                if (!fds[i].revents)
                    continue;
                if (!answer(fds[i].fd)) {
                    close(fds[i].fd);
                    ++control_closed_;
                    fds.erase(fds.begin() + static_cast<long>(i));
                    // The erase moved the next connection into slot i, so the index steps back to
                    // visit it. As i is at least 2, it cannot wrap.
                    --i;
                }
            }
        }
        for (size_t i = 2; i < fds.size(); ++i)
            close(fds[i].fd);
    }

    // Handles one request. False means the connection is finished, either because the peer closed
    // it or because an answer could not be sent, and serve then closes and counts it.
    bool answer(int control)
    {
        DeviceRequest request;
        if (receiveDeviceRequest(control, request) <= 0)
            return false;
        DeviceAnswer a;
        a.kind = request.kind;
        if (request.kind == DEV_REQ_OPEN) {
            if (open_error_ != 0) {
                // Errors travel as negative errno values, and no data descriptor goes along.
                a.result = -open_error_;
                return sendDeviceAnswer(control, a) == 0;
            }
            int pair[2];
            socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair);
            // The message limit is announced to the opener here; this node does not enforce it.
            a.value = max_message_;
            {
                // Known before the opener hears back.
                std::lock_guard<std::mutex> lock(mutex_);
                device_ends_.push_back(pair[0]);
            }
            int ok = sendDeviceAnswer(control, a, pair[1]);
            // The opener holds its own copy by now. If this one stayed open, the device end would
            // not see end of file when the opener closes.
            close(pair[1]);
            return ok == 0;
        }
        if (request.code == kAddOne && request.argument.size() == sizeof(echo_arg)) {
            a.bytes = request.argument;
            // Only the lowest byte of each little-endian word is raised, with no carry: 99 becomes
            // 100, but 255 would become 0. The tests stay below that.
            a.bytes[0]++;
            a.bytes[4]++;
        } else if (request.code == kFailWith && request.argument.size() == 4) {
            // One byte of the word is used, enough for errno values up to 255; EBUSY (16) becomes
            // -16.
            a.result = -static_cast<int32_t>(request.argument[0]);
        } else if (request.code == kHangUp) {
            std::lock_guard<std::mutex> lock(mutex_);
            // Hangs up the most recent open, whichever connection asked. The descriptor itself
            // stays valid for the destructor to close.
            shutdown(device_ends_.back(), SHUT_RDWR);
        } else {
            // Also reached by known codes with the wrong argument size and by other kinds of
            // request, such as one for a mapping.
            a.result = -ENOTTY;
        }
        return sendDeviceAnswer(control, a) == 0;
    }

    int listen_fd_ = -1;
    int stop_[2] = {-1, -1};
    uint32_t max_message_;
    int open_error_;
    std::thread thread_;
    // Guards device_ends_, which the thread extends while tests look up entries.
    std::mutex mutex_;
    std::vector<int> device_ends_;
    std::atomic<int> control_closed_{0};
};

// A hang-up counts as readable, because a read would then return at once with end of file. The
// default timeout of 0 asks for the state right now.
bool readable(int fd, int timeout_ms = 0)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 1 && (p.revents & (POLLIN | POLLHUP));
}

} // namespace

TEST(DeviceInterface, PlainFilesUseTheSystemCalls)
{
    TestRoot root;
    std::string path = root.writeFile("sys/attr", "offline\n");
    int fd = devOpen(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(devIsSimulated(fd));
    char buffer[32] = {};
    // One short read takes the whole attribute; the zeroed buffer supplies the terminator for the
    // comparison below.
    EXPECT_EQ(8, devRead(fd, buffer, sizeof buffer));
    EXPECT_STREQ("offline\n", buffer);
    echo_arg arg{1, 2};
    // The kernel's own answer for a regular file, which shows that no simulator is involved.
    EXPECT_EQ(-1, devIoctl(fd, kAddOne, &arg));
    EXPECT_EQ(ENOTTY, errno);
    EXPECT_EQ(0, devClose(fd));

    EXPECT_EQ(-1, devOpen(root.file("dev/missing").c_str(), O_RDWR));
    EXPECT_EQ(ENOENT, errno);
}

// Message borders must survive in both directions. Over a byte stream the first read at the device
// could give 8 bytes instead of 5 and 3.
TEST(DeviceInterface, OneWriteIsOneMessageAndReadsTakeOneEach)
{
    TestRoot root;
    root.makeDirs("dev");
    FakeNode node(root.file("dev/ept"), 16);
    int fd = devOpen(root.file("dev/ept").c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(devIsSimulated(fd));
    int device = node.deviceEnd(0);
    ASSERT_GE(device, 0);

    EXPECT_EQ(5, devWrite(fd, "hello", 5));
    EXPECT_EQ(3, devWrite(fd, "abc", 3));
    char buffer[64];
    EXPECT_EQ(5, read(device, buffer, sizeof buffer));
    EXPECT_EQ(3, read(device, buffer, sizeof buffer));

    // Nothing waits: not readable, and a read says so at once.
    EXPECT_FALSE(readable(fd));
    // The node made the pair without the nonblocking flag, so this EAGAIN comes from the
    // O_NONBLOCK given to devOpen.
    EXPECT_EQ(-1, devRead(fd, buffer, sizeof buffer));
    EXPECT_EQ(EAGAIN, errno);

    write(device, "one", 3);
    write(device, "second", 6);
    EXPECT_TRUE(readable(fd));
    EXPECT_EQ(3, devRead(fd, buffer, sizeof buffer));
    // Taking the first message must leave the second one waiting, with the descriptor still
    // readable.
    EXPECT_TRUE(readable(fd));
    EXPECT_EQ(6, devRead(fd, buffer, sizeof buffer));
    EXPECT_FALSE(readable(fd));
    EXPECT_EQ(0, devClose(fd));
}

// The limit of 16 is inclusive: 17 bytes are refused, 16 go through.
TEST(DeviceInterface, OversizeWriteFailsAndSendsNothing)
{
    TestRoot root;
    root.makeDirs("dev");
    FakeNode node(root.file("dev/ept"), 16);
    int fd = devOpen(root.file("dev/ept").c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    char big[17] = {};
    EXPECT_EQ(-1, devWrite(fd, big, sizeof big));
    EXPECT_EQ(EMSGSIZE, errno);
    EXPECT_EQ(16, devWrite(fd, big, 16));
    char buffer[64];
    EXPECT_EQ(16, recv(node.deviceEnd(0), buffer, sizeof buffer, MSG_DONTWAIT));
    // A second message here would mean that the refused write had sent something after all.
    EXPECT_EQ(-1, recv(node.deviceEnd(0), buffer, sizeof buffer, MSG_DONTWAIT));
    devClose(fd);
}

// Nothing reads the device's end, so the queue fills up and the nonblocking write must report it.
TEST(DeviceInterface, FullQueueGivesEagain)
{
    TestRoot root;
    root.makeDirs("dev");
    FakeNode node(root.file("dev/ept"), 0);
    int fd = devOpen(root.file("dev/ept").c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    char message[496] = {};
    int sent = 0;
    // The count bounds the loop, so a queue that does not fill cannot hang the test.
    while (devWrite(fd, message, sizeof message) == static_cast<ssize_t>(sizeof message) && sent < 100000)
        ++sent;
    EXPECT_EQ(EAGAIN, errno);
    EXPECT_GT(sent, 0);
    devClose(fd);
}

// Requests and answers use the control connection. On the data descriptor they would make a
// program that polls it read bytes the device never sent.
TEST(DeviceInterface, IoctlsTravelOffTheDataDescriptor)
{
    TestRoot root;
    root.makeDirs("dev");
    FakeNode node(root.file("dev/ctl"), 0);
    int fd = devOpen(root.file("dev/ctl").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);

    echo_arg arg{41, 99};
    EXPECT_EQ(0, devIoctl(fd, kAddOne, &arg));
    EXPECT_EQ(42u, arg.a);
    EXPECT_EQ(100u, arg.b);
    EXPECT_FALSE(readable(fd));

    uint32_t code = EBUSY;
    EXPECT_EQ(-1, devIoctl(fd, kFailWith, &code));
    EXPECT_EQ(EBUSY, errno);
    // Number 9 is unknown to the node, so this errno is the one the node sent.
    EXPECT_EQ(-1, devIoctl(fd, _IO('t', 9), nullptr));
    EXPECT_EQ(ENOTTY, errno);
    // The code says that an argument of 8 bytes follows, so a null pointer must be refused. The
    // node has no such answer for this code; EFAULT comes from the caller's side.
    EXPECT_EQ(-1, devIoctl(fd, kAddOne, nullptr));
    EXPECT_EQ(EFAULT, errno);
    devClose(fd);
}

TEST(DeviceInterface, DeviceGoneReadsEndOfFileAndWritesFailWithoutSignal)
{
    TestRoot root;
    root.makeDirs("dev");
    FakeNode node(root.file("dev/ept"), 0);
    int fd = devOpen(root.file("dev/ept").c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    // The ioctl succeeds although it ends the data side, because its answer takes the control
    // connection.
    EXPECT_EQ(0, devIoctl(fd, kHangUp, nullptr));
    EXPECT_TRUE(readable(fd, 1000));
    char buffer[8];
    EXPECT_EQ(0, devRead(fd, buffer, sizeof buffer));
    // A raised SIGPIPE would end the test program by default, so merely getting to the next line
    // is part of the check.
    EXPECT_EQ(-1, devWrite(fd, "x", 1));
    EXPECT_EQ(EPIPE, errno);
    devClose(fd);
}

TEST(DeviceInterface, OpenFailuresCarryTheDevicesErrno)
{
    TestRoot root;
    root.makeDirs("dev");
    {
        // The inner scope destroys the node, and with it the listener, while the socket file stays
        // behind for the second open.
        FakeNode busy(root.file("dev/busy"), 0, EBUSY);
        EXPECT_EQ(-1, devOpen(root.file("dev/busy").c_str(), O_RDWR));
        EXPECT_EQ(EBUSY, errno);
    }
    // The node is still there but nobody serves it.
    EXPECT_EQ(-1, devOpen(root.file("dev/busy").c_str(), O_RDWR));
    // Differs from ENOENT: the node's file exists, but there is no device behind it.
    EXPECT_EQ(ENXIO, errno);
}

TEST(DeviceInterface, CloseEndsTheControlConnection)
{
    TestRoot root;
    root.makeDirs("dev");
    FakeNode node(root.file("dev/ept"), 0);
    int fd = devOpen(root.file("dev/ept").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    int device = node.deviceEnd(0);
    EXPECT_EQ(0, devClose(fd));
    // The number must be forgotten on close, since the system may give it to an ordinary file
    // next.
    EXPECT_FALSE(devIsSimulated(fd));
    // The node's thread notices the close in its own time, hence the wait.
    EXPECT_TRUE(vqe_testing::waitUntil([&] { return node.controlClosed() == 1; }, 5000));
    char buffer[8];
    // End of file shows that no copy of the opener's end is left open anywhere.
    EXPECT_EQ(0, recv(device, buffer, sizeof buffer, 0));
}

// Maps the second 4096 bytes of an 8192 byte file. The 'b' written at the start of the mapping
// must turn up at byte 4096 of the file, which proves both the offset and the sharing.
TEST(DeviceInterface, RealNodesMapWithTheSystemCalls)
{
    TestRoot root;
    std::string path = root.writeFile("dev/mem", std::string(8192, 'a'));
    int fd = devOpen(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(POLLPRI, devPollEvents(fd, POLLPRI));
    auto* second = static_cast<char*>(devMmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 4096));
    ASSERT_NE(MAP_FAILED, second);
    second[0] = 'b';
    EXPECT_EQ(0, devMunmap(second, 4096));
    // An offset of 100 is not a multiple of the page size.
    EXPECT_EQ(MAP_FAILED, devMmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 100));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(0, devClose(fd));
    EXPECT_EQ('b', root.readFile("dev/mem")[4096]);
}

TEST(DeviceInterface, SimulatedNodeWithoutMappingsRefusesMap)
{
    TestRoot root;
    root.makeDirs("dev");
    FakeNode node(root.file("dev/ctl"), 0);
    int fd = devOpen(root.file("dev/ctl").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // The fake answers every request it does not know with ENOTTY and no
    // descriptor; nothing is mapped.
    EXPECT_EQ(MAP_FAILED, devMmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
    EXPECT_EQ(ENOTTY, errno);
    // Urgent events on a real node become plain readability on a simulated one; the real file in
    // the test above keeps POLLPRI.
    EXPECT_EQ(POLLIN, devPollEvents(fd, POLLPRI));
    devClose(fd);
}

// A simulator that answers reads and ioctls with results no device gives:
// a read count beyond the bytes it sent, an errno value out of range.
TEST(DeviceInterface, ImpossibleAnswersAreProtocolErrors)
{
    TestRoot root;
    root.makeDirs("dev");
    const std::string path = root.file("dev/broken");
    int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, path.c_str());
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, listen(listener, 1));
    std::thread server([listener] {
        int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        DeviceRequest request;
        // Ends when devClose closes the control connection.
        while (receiveDeviceRequest(c, request) == 1) {
            DeviceAnswer answer;
            answer.kind = request.kind;
            if (request.kind == DEV_REQ_OPEN) {
                int pair[2];
                socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair);
                // The flag makes devRead send a request instead of reading the data descriptor,
                // which is how the bad read count below reaches it.
                sendDeviceOpenAnswer(c, 0, 0, DEV_OPEN_READ_BY_REQUEST, pair[1]);
                close(pair[0]);
                close(pair[1]);
                continue;
            }
            if (request.kind == DEV_REQ_READ) {
                // Claims 100 bytes but brings 4, and the caller's buffer holds 16. Believing the
                // count would run past both.
                answer.result = 100;
                answer.bytes.assign(4, 0xab);
            } else {
                // No errno belongs to this value, and negating it does not fit in 32 bits.
                answer.result = INT32_MIN;
            }
            sendDeviceAnswer(c, answer);
        }
        close(c);
    });
    int fd = devOpen(path.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    uint8_t buffer[16];
    EXPECT_EQ(-1, devRead(fd, buffer, sizeof buffer));
    EXPECT_EQ(EPROTO, errno);
    uint32_t word = 0;
    EXPECT_EQ(-1, devIoctl(fd, kFailWith, &word));
    EXPECT_EQ(EPROTO, errno);
    devClose(fd);
    // Must follow devClose, because the server loop runs until the connection is closed.
    server.join();
    close(listener);
}
