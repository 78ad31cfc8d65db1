// spidev messages through the device interface on a simulated node: the
// transfer records and tx bytes the device receives, the rx bytes that land
// in the caller's buffers, and the plain ioctl on a real file.
#include "vqe_common/device.h"
#include "vqe_common/device_protocol.h"

#include "libs_test_support.h"

#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/spi/spidev.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace vqe_common;
using vqe_testing::TestRoot;

namespace {

// Serves one open and one ioctl: keeps the request, answers `rx` with `result`.
class OneShotSpiNode {
public:
    // The socket is bound and listening before the thread starts, so a devOpen right after
    // construction finds it. The directory of path must exist by then.
    OneShotSpiNode(const std::string& path, std::vector<uint8_t> rx, int32_t result)
    {
        listen_fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        strcpy(a.sun_path, path.c_str());
        EXPECT_EQ(0, bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a));
        EXPECT_EQ(0, listen(listen_fd_, 1));
        thread_ = std::thread([this, rx, result] {
            const int control = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            DeviceRequest open_request;
            receiveDeviceRequest(control, open_request);
            // The opener gets one end of a fresh pair as its data descriptor. Our copy of that end
            // is closed after sending; the other stays open so that the data side does not hang up
            // during the test.
            int pair[2];
            socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair);
            DeviceAnswer opened;
            opened.kind = DEV_REQ_OPEN;
            sendDeviceAnswer(control, opened, pair[1]);
            close(pair[1]);
            // Stored before the answer goes out, so the request is complete once the caller's
            // devIoctl has returned.
            receiveDeviceRequest(control, request_);
            DeviceAnswer answer;
            answer.kind = DEV_REQ_IOCTL;
            answer.result = result;
            answer.bytes = rx;
            sendDeviceAnswer(control, answer);
            DeviceRequest end;
            receiveDeviceRequest(control, end); // until the opener closes
            close(control);
            close(pair[0]);
        });
    }
    // The thread ends after the opener has closed, so a test calls devClose before this object
    // goes out of scope.
    ~OneShotSpiNode()
    {
        thread_.join();
        close(listen_fd_);
    }
    // To be read after devIoctl has returned; until then the thread may still be writing it.
    const DeviceRequest& request() const { return request_; }

private:
    int listen_fd_ = -1;
    std::thread thread_;
    DeviceRequest request_;
};

// Two transfers in one message: four bytes both ways, then two bytes that are only received. The
// device's six rx bytes must be split 4 + 2 over the two buffers in transfer order.
TEST(DeviceSpiMessage, BuffersTravelInlineAndRxBytesLandInTheCallersBuffers)
{
    TestRoot root;
    const std::string node = root.file("dev/spidev0.0");
    root.makeDirs("dev");
    // Command transfer's rx (4 bytes), then the data transfer's rx (2 bytes).
    OneShotSpiNode device(node, {0x11, 0x22, 0x33, 0x44, 0xAB, 0xCD}, 6);

    const int fd = devOpen(node.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    uint8_t command[4] = {0xA0, 0x80, 0x00, 0x14};
    uint8_t command_rx[4] = {};
    uint8_t data_rx[2] = {};
    spi_ioc_transfer transfers[2] = {};
    transfers[0].tx_buf = reinterpret_cast<uintptr_t>(command);
    transfers[0].rx_buf = reinterpret_cast<uintptr_t>(command_rx);
    transfers[0].len = 4;
    transfers[0].speed_hz = 7500000;
    transfers[0].delay_usecs = 1;
    transfers[1].tx_buf = 0; // spidev clocks out zeros
    transfers[1].rx_buf = reinterpret_cast<uintptr_t>(data_rx);
    transfers[1].len = 2;
    transfers[1].speed_hz = 7500000;
    // The result is the device's own, here the 4 + 2 bytes of the whole message.
    EXPECT_EQ(devIoctl(fd, SPI_IOC_MESSAGE(2), transfers), 6);
    EXPECT_EQ(devClose(fd), 0);

    EXPECT_EQ(command_rx[0], 0x11);
    EXPECT_EQ(command_rx[3], 0x44);
    EXPECT_EQ(data_rx[0], 0xAB);
    EXPECT_EQ(data_rx[1], 0xCD);

    const DeviceRequest& r = device.request();
    EXPECT_EQ(r.kind, DEV_REQ_IOCTL);
    EXPECT_EQ(r.code, static_cast<uint32_t>(SPI_IOC_MESSAGE(2)));
    // Both transfer records come first, then one tx byte for each byte of length: 64 + 6 = 70
    // bytes.
    ASSERT_EQ(r.argument.size(), 2 * sizeof(spi_ioc_transfer) + 6);
    spi_ioc_transfer seen[2];
    // Copied out because the byte vector promises no alignment for the struct.
    memcpy(seen, r.argument.data(), sizeof seen);
    EXPECT_EQ(seen[0].tx_buf, 0u); // our addresses mean nothing to the device
    EXPECT_EQ(seen[0].rx_buf, 0u);
    EXPECT_EQ(seen[0].len, 4u);
    EXPECT_EQ(seen[0].speed_hz, 7500000u);
    EXPECT_EQ(seen[0].delay_usecs, 1);
    EXPECT_EQ(seen[1].len, 2u);
    const std::vector<uint8_t> tx(r.argument.begin() + sizeof seen, r.argument.end());
    // The second transfer has no tx buffer but still fills its two places with zeros, so each
    // transfer's bytes start at the sum of the lengths before it.
    EXPECT_EQ(tx, (std::vector<uint8_t>{0xA0, 0x80, 0x00, 0x14, 0x00, 0x00}));
}

// The node answers a single ioctl, and with EIO. The oversize message must therefore be refused on
// the caller's side: had it reached the node, it would have used up that answer and the errno
// would be EIO.
TEST(DeviceSpiMessage, DeviceErrorsAndOversizeMessages)
{
    TestRoot root;
    root.makeDirs("dev");
    const std::string node = root.file("dev/spidev0.0");
    OneShotSpiNode device(node, {}, -EIO);
    const int fd = devOpen(node.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> big(8192);
    spi_ioc_transfer transfer = {};
    transfer.tx_buf = reinterpret_cast<uintptr_t>(big.data());
    transfer.len = static_cast<uint32_t>(big.size());
    errno = 0;
    EXPECT_EQ(devIoctl(fd, SPI_IOC_MESSAGE(1), &transfer), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    // A known pattern, so that any write to the buffer would show.
    uint8_t rx[2] = {0x5A, 0x5A};
    // The tx pointer still refers to big, of which two bytes are now sent.
    transfer.len = 2;
    transfer.rx_buf = reinterpret_cast<uintptr_t>(rx);
    EXPECT_EQ(devIoctl(fd, SPI_IOC_MESSAGE(1), &transfer), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(rx[0], 0x5A); // a failed message leaves the buffers alone
    devClose(fd);
}

// With a regular file at the path instead of a socket, the same calls must go straight to the
// kernel.
TEST(DeviceSpiMessage, RealNodeGetsThePlainIoctl)
{
    TestRoot root;
    const std::string file = root.writeFile("dev/spidev0.0", "");
    const int fd = devOpen(file.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    spi_ioc_transfer transfer = {};
    EXPECT_EQ(devIoctl(fd, SPI_IOC_MESSAGE(1), &transfer), -1);
    EXPECT_EQ(errno, ENOTTY); // the kernel's answer for a regular file
    devClose(fd);
}

} // namespace
