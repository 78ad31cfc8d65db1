/*
 * Emulates a SPI device node with a Unix socket and a chain of register-holding PHYs behind it.
 * One thread runs serve(), which accepts connections and passes each request to handle(); SPI
 * transfers go on through message(), which decodes the words, and access(), which applies them to
 * the registers. Results are kept in a transcript, a log file and a state file. mutex_ guards what
 * the thread shares with the callers of the getters and of setFaults(). It is not recursive, so
 * methods that lock it must be called without it held.
 */
#include "phy_chain.h"

#include "vqe_common/device_protocol.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/spi/spidev.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace sim {
namespace {

using namespace vqe_common;

// The search starts at 1 to step over the leading slash: "/a/dev" creates /a and then /a/dev.
// Results are ignored, since existing directories are normal and a real failure shows up later in
// bind().
void makeDirs(const std::string& path)
{
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1))
        mkdir(path.substr(0, pos).c_str(), 0755);
    mkdir(path.c_str(), 0755);
}

// `found` tells a missing file from an empty one, which the returned text alone cannot.
std::string readFile(const std::string& path, bool* found)
{
    std::ifstream file(path);
    *found = static_cast<bool>(file);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// SPI_IOC_MESSAGE(n) carries n in its size field, so no single constant can be compared. With
// 32-byte transfer headers, two transfers give size 64, which passes the modulo test; number 0
// sets messages apart from the other spidev requests.
bool isMessage(uint32_t code)
{
    const size_t size = _IOC_SIZE(code);
    return _IOC_TYPE(code) == SPI_IOC_MAGIC && _IOC_NR(code) == 0 && _IOC_DIR(code) == _IOC_WRITE && size != 0 &&
           size % sizeof(spi_ioc_transfer) == 0;
}

} // namespace

// The first letter is R or W, the second B for broadcast or U for a single unit. The speed and
// delay pairs list the command word's value before the data word's.
std::string PhyAccess::line() const
{
    char text[160];
    snprintf(text, sizeof text, "%c %c unit=%u reg=%u data=0x%04x speed=%u/%u delay=%u/%u%s", read ? 'R' : 'W',
             broadcast ? 'B' : 'U', unit, reg, data, speed_command, speed_data, delay_command, delay_data,
             failed ? " FAILED" : "");
    return text;
}

// Words are separated by white space and unknown ones are ignored. "present=2 fail-unit=5
// fail-unit=6" leaves two PHYs and makes units 5 and 6 fail: fail-unit adds up, while a later
// present replaces an earlier one. atoi() turns a value that is not a number into 0.
PhyFaults parsePhyFaults(const std::string& text)
{
    PhyFaults faults;
    std::istringstream words(text);
    for (std::string word; words >> word;) {
        if (word.compare(0, 8, "present=") == 0)
            faults.present = std::min<unsigned>(kPhyMax, static_cast<unsigned>(atoi(word.c_str() + 8)));
        else if (word.compare(0, 10, "fail-unit=") == 0)
            faults.failing_units.insert(static_cast<unsigned>(atoi(word.c_str() + 10)));
        else if (word == "fail=wr-mode")
            faults.fail_write_mode = true;
        else if (word == "fail=rd-mode")
            faults.fail_read_mode = true;
        else if (word == "fail=wr-bits")
            faults.fail_write_bits = true;
        else if (word == "fail=rd-bits")
            faults.fail_read_bits = true;
    }
    return faults;
}

// node_ is built from root_, because the parameter has been moved from by then; root_ must stay
// declared before node_.
PhyChain::PhyChain(std::string root, bool addressed) : root_(std::move(root)), node_(root_ + "/dev/spidev0.0")
{
    for (unsigned i = 0; i < kPhyMax; ++i) {
        phys_[i].assigned = addressed;
        // Addressed chains count down: the first PHY gets unit kPhyMax - 1 and the last gets 0.
        // Otherwise units stay unassigned until access() hands them out.
        phys_[i].unit = addressed ? kPhyMax - 1 - i : 0;
        phys_[i].regs[20] = kPhyControlReset | (addressed ? 0x2 : 0);
    }
}

PhyChain::~PhyChain()
{
    stop();
}

int PhyChain::start(std::string* error)
{
    makeDirs(root_ + "/dev");
    makeDirs(root_ + "/sim/phys");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Equality is refused as well, because the terminating zero needs a byte too.
    if (node_.size() >= sizeof address.sun_path) {
        if (error != nullptr)
            *error = node_ + ": path too long for a socket";
        return -1;
    }
    strcpy(address.sun_path, node_.c_str());
    // A socket file left by an earlier run would make bind() fail with EADDRINUSE.
    unlink(node_.c_str());
    listen_fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    // Evaluation ends at the first failing call, so errno belongs to that call. The message is
    // composed before stop(), whose own system calls may change errno.
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listen_fd_, 8) != 0 || pipe2(wake_, O_CLOEXEC) != 0) {
        if (error != nullptr)
            *error = node_ + ": " + strerror(errno);
        stop();
        return -1;
    }
    // Written before the thread starts, so the state file is there once start() returns and two
    // writers do not share its temporary file.
    writeState();
    thread_ = std::thread([this] { serve(); });
    return 0;
}

// The order matters: the byte in the pipe wakes poll(), the join waits until serve() has returned,
// and only then are the descriptors it was using closed. Setting them to -1 makes a repeated call
// harmless.
void PhyChain::stop()
{
    if (wake_[1] >= 0)
        (void)!write(wake_[1], "x", 1);
    if (thread_.joinable())
        thread_.join();
    for (int* fd : {&listen_fd_, &wake_[0], &wake_[1]}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

void PhyChain::setFaults(const PhyFaults& faults)
{
    std::lock_guard<std::mutex> lock(mutex_);
    faults_ = faults;
}

// The switches file is read afresh for each request that needs it, so edits work without a
// restart. If it exists, even empty, it replaces the setFaults() values entirely; the two are not
// merged.
PhyFaults PhyChain::currentFaults()
{
    bool found = false;
    const std::string text = readFile(root_ + "/sim/phys/switches", &found);
    if (found)
        return parsePhyFaults(text);
    std::lock_guard<std::mutex> lock(mutex_);
    return faults_;
}

void PhyChain::serve()
{
    // Slot 0 is the wake pipe and slot 1 the listener; accepted connections follow from slot 2 on,
    // which is why the loops below start there.
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    std::vector<int> data_ends;
    for (;;) {
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
            break;
        if (fds[0].revents)
            break;
        if (fds[1].revents & POLLIN) {
            const int control = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            // The new entry has revents 0, so the loop below passes over it until the next poll()
            // has looked at it.
            if (control >= 0)
                fds.push_back({control, POLLIN, 0});
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents == 0)
                continue;
            if (!handle(fds[i].fd)) {
                close(fds[i].fd);
                fds.erase(fds.begin() + static_cast<long>(i));
                // Erasing moves the next connection into slot i; stepping back keeps it from being
                // skipped in this round.
                --i;
            }
        }
    }
    for (size_t i = 2; i < fds.size(); ++i)
        close(fds[i].fd);
}

// Deals with one request. False means that the connection is over, and serve() then closes it; a
// device error is no such case, as it travels as a negative errno in the answer and leaves the
// connection open.
bool PhyChain::handle(int control)
{
    DeviceRequest request;
    if (receiveDeviceRequest(control, request) <= 0)
        return false;
    DeviceAnswer answer;
    answer.kind = request.kind;
    if (request.kind == DEV_REQ_OPEN) {
        // spidev carries nothing on read and write here; the data end only
        // has to exist for the opener.
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
            answer.result = -errno;
            return sendDeviceAnswer(control, answer) == 0;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Counted before the answer is sent, so an opener that has its answer also finds
            // opens() raised.
            ++opens_;
        }
        // The opener receives pair[1] along with the answer. The local ends are closed after
        // sending, since the descriptor must still be open while it is being passed.
        const bool sent = sendDeviceAnswer(control, answer, pair[1]) == 0;
        close(pair[1]);
        close(pair[0]);
        return sent;
    }
    if (request.kind != DEV_REQ_IOCTL) {
        answer.result = -ENOSYS;
        return sendDeviceAnswer(control, answer) == 0;
    }

    const uint32_t code = request.code;
    // Handled before the lock below is taken, because message() locks mutex_ itself.
    if (isMessage(code)) {
        answer.result = message(request.argument, _IOC_SIZE(code) / sizeof(spi_ioc_transfer), answer.bytes);
        return sendDeviceAnswer(control, answer) == 0;
    }
    // Also fetched ahead of the lock: currentFaults() may take the same mutex, and locking it
    // twice in one thread would hang.
    const PhyFaults faults = currentFaults();
    const bool has_byte = request.argument.size() >= 1;
    std::lock_guard<std::mutex> lock(mutex_);
    if (code == SPI_IOC_WR_MODE) {
        if (faults.fail_write_mode || !has_byte)
            answer.result = -EINVAL;
        else
            mode_ = request.argument[0];
    } else if (code == SPI_IOC_RD_MODE) {
        if (faults.fail_read_mode)
            answer.result = -EIO;
        else
            answer.bytes = {mode_};
    } else if (code == SPI_IOC_WR_BITS_PER_WORD) {
        if (faults.fail_write_bits || !has_byte)
            answer.result = -EINVAL;
        else
            bits_ = request.argument[0];
    } else if (code == SPI_IOC_RD_BITS_PER_WORD) {
        if (faults.fail_read_bits)
            answer.result = -EIO;
        else
            answer.bytes = {bits_};
    } else if (code == SPI_IOC_WR_MAX_SPEED_HZ && request.argument.size() == 4) {
        // The four bytes are in host order, as in a real ioctl argument. A speed write of another
        // size does not enter this branch and ends in ENOTTY.
        memcpy(&speed_, request.argument.data(), 4);
    } else if (code == SPI_IOC_RD_MAX_SPEED_HZ) {
        answer.bytes.resize(4);
        memcpy(answer.bytes.data(), &speed_, 4);
    } else {
        answer.result = -ENOTTY;
    }
    return sendDeviceAnswer(control, answer) == 0;
}

// `argument` holds `count` transfer headers followed by the transmit bytes of all transfers in a
// row; for the accepted shape that is 2 * 32 + 4 + 2 = 70 bytes. The result is the number of bytes
// transferred, 6, or a negative errno. Requests refused with EINVAL leave no trace in the
// transcript, while accesses failing with EIO are recorded.
int32_t PhyChain::message(const std::vector<uint8_t>& argument, unsigned count, std::vector<uint8_t>& rx)
{
    std::vector<spi_ioc_transfer> transfers(count);
    if (argument.size() < count * sizeof(spi_ioc_transfer))
        return -EINVAL;
    memcpy(transfers.data(), argument.data(), count * sizeof(spi_ioc_transfer));
    size_t total = 0;
    for (const spi_ioc_transfer& t : transfers)
        total += t.len;
    if (argument.size() != count * sizeof(spi_ioc_transfer) + total)
        return -EINVAL;
    const uint8_t* tx = argument.data() + count * sizeof(spi_ioc_transfer);
    // The chips understand one shape: a command word, then a data word.
    if (count != 2 || transfers[0].len != 4 || transfers[1].len != 2)
        return -EINVAL;

    // Words arrive high byte first. Bytes 21 80 00 14 give 0x21800014: the read and broadcast bits
    // are clear, bits 23 to 27 give unit 3, and the low 23 bits give register 20. The cast keeps
    // the shift by 24 unsigned, which would otherwise overflow int for a first byte of 0x80 or
    // more.
    const uint32_t word = static_cast<uint32_t>(tx[0]) << 24 | tx[1] << 16 | tx[2] << 8 | tx[3];
    PhyAccess a;
    a.read = word & 0x80000000u;
    a.broadcast = word & 0x40000000u;
    a.unit = (word >> 23) & 0x1f;
    a.reg = word & 0x7fffff;
    a.data = static_cast<uint16_t>(tx[4] << 8 | tx[5]);
    a.speed_command = transfers[0].speed_hz;
    a.speed_data = transfers[1].speed_hz;
    a.delay_command = transfers[0].delay_usecs;
    a.delay_data = transfers[1].delay_usecs;
    const bool framed = word & 0x20000000u;

    const PhyFaults faults = currentFaults();
    // Broadcasts are exempt, as they address no single unit.
    a.failed = !a.broadcast && faults.failing_units.count(a.unit) != 0;
    // Without the framing bit the registers are not touched: a read yields 0xffff, and a write is
    // dropped although it still reports success.
    if (!a.failed && framed)
        access(a, faults);
    else if (!a.failed)
        a.data = a.read ? 0xffff : a.data;

    // The receive buffer spans both words. The four command bytes stay zero, the register value
    // sits high byte first in bytes 4 and 5, and a write returns zeros there.
    rx.assign(total, 0);
    rx[4] = static_cast<uint8_t>(a.data >> 8);
    rx[5] = static_cast<uint8_t>(a.data);
    if (!a.read)
        rx[4] = rx[5] = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded after the access, so the entry of a read shows the value that was returned.
        transcript_.push_back(a);
    }
    // Opened in append mode and closed again for each access, so the line is in the file before
    // the answer goes out.
    if (FILE* log = fopen((root_ + "/sim/phys.log").c_str(), "ae")) {
        fprintf(log, "%s\n", a.line().c_str());
        fclose(log);
    }
    if (a.failed)
        return -EIO;
    // Reads change no register, so the state file stays valid. writeState() takes the lock itself
    // and has to run after the block above has released it.
    if (!a.read)
        writeState();
    return static_cast<int32_t>(total);
}

// One register access on the chain, under the lock.
void PhyChain::access(PhyAccess& a, const PhyFaults& faults)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // setFaults() stores its count unchecked, so it is capped here to keep the loops within phys_.
    // PHYs from `present` on act as if absent.
    const unsigned present = std::min(faults.present, kPhyMax);
    // The command word has room for 23 bits of register number, but a PHY has 32 registers; beyond
    // them reads give 0xffff and writes are lost.
    if (a.reg >= 32) {
        if (a.read)
            a.data = 0xffff;
        return;
    }
    if (a.broadcast) {
        if (a.read) {
            a.data = 0xffff; // every PHY drives the line at once
            return;
        }
        for (unsigned i = 0; i < present; ++i) {
            // This one broadcast withdraws the unit numbers instead of storing a value; the
            // registers keep their contents.
            if (a.reg == 0 && a.data == 0x4000)
                phys_[i].assigned = false;
            else
                phys_[i].regs[a.reg] = a.data;
        }
        return;
    }
    // Addressing runs along the chain: each such write gives its number to the first PHY still
    // without one. With three unassigned PHYs, writing 2, 1 and 0 in turn makes them units 2, 1
    // and 0. Once all are assigned the write has no effect, so it does not reach register 0 of the
    // PHY at unit 0 either.
    if (a.unit == 0 && a.reg == 0 && !a.read) {
        for (unsigned i = 0; i < present; ++i) {
            if (!phys_[i].assigned) {
                phys_[i].assigned = true;
                phys_[i].unit = a.data & 0x1f;
                break;
            }
        }
        return;
    }
    // An unassigned PHY does not respond, whatever its stored unit says. If two PHYs share a
    // number, the one earlier in the chain takes the access.
    for (unsigned i = 0; i < present; ++i) {
        if (!phys_[i].assigned || phys_[i].unit != a.unit)
            continue;
        if (a.read)
            a.data = phys_[i].regs[a.reg];
        else
            phys_[i].regs[a.reg] = a.data;
        return;
    }
    if (a.read)
        a.data = 0xffff;
}

// Lists all kPhyMax PHYs, including those a `present` fault hides. The text is composed under the
// lock, and the slower file work happens after its release.
void PhyChain::writeState()
{
    std::ostringstream text;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (unsigned i = 0; i < kPhyMax; ++i) {
            const Phy& p = phys_[i];
            char line[96];
            if (!p.assigned) {
                snprintf(line, sizeof line, "phy %u unit none\n", i);
                text << line;
                continue;
            }
            snprintf(line, sizeof line, "phy %u unit %u direction %s sleep %s control 0x%04x\n", i, p.unit,
                     p.output() ? "output" : "input", p.forcedSleep() ? "forced" : "auto", p.regs[20]);
            text << line;
        }
    }
    const std::string path = root_ + "/sim/phys/state";
    {
        // The inner scope closes, and so flushes, the temporary file before the rename. Since
        // rename() swaps the file in one step, a reader sees the complete old or the complete new
        // state.
        std::ofstream file(path + ".tmp", std::ios::trunc);
        file << text.str();
    }
    rename((path + ".tmp").c_str(), path.c_str());
}

// Returns a copy, because the serving thread may append while the caller is still reading.
std::vector<PhyAccess> PhyChain::transcript() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return transcript_;
}

std::vector<std::string> PhyChain::transcriptLines() const
{
    std::vector<std::string> lines;
    // transcript() does the locking, so this method must not hold the mutex; formatting works on
    // the copy.
    for (const PhyAccess& a : transcript())
        lines.push_back(a.line());
    return lines;
}

std::vector<Phy> PhyChain::phys() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return std::vector<Phy>(phys_.begin(), phys_.end());
}

// The last byte accepted by SPI_IOC_WR_MODE; a write refused through a fault leaves it unchanged.
// The lock is needed because the serving thread does the storing.
uint8_t PhyChain::mode() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return mode_;
}

uint8_t PhyChain::bitsPerWord() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return bits_;
}

int PhyChain::opens() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return opens_;
}

} // namespace sim
