// The camera's SDI PHY chain as spidev shows it: the node root/dev/spidev0.0
// served through the device interface, with up to 32 PHYs behind it.
//
// A register access is one spidev message of two transfers: a 32-bit command
// word (bit 31 read, bit 30 broadcast, bit 29 always 1, unit address from
// bit 23, register number in the low bits), then one 16-bit data word, both
// most significant byte first. A broadcast write of 0x4000 to register 0
// resets every PHY's address; writes to unit 0, register 0 then hand out
// addresses, one per write, in chain order. Register 20 reads back what was
// last written to it; bit 0 is the direction (1 output), register 3 the sleep
// mode (1 automatic, 2 forced). A unit without a PHY reads all ones and
// raises no error (SPI has no acknowledge).
//
// Every access is kept in a transcript, and appended as one line to
// root/sim/phys.log:
//   W U unit=31 reg=20 data=0x8c01 speed=7500000/7500000 delay=0/0
//   R B ...      (B: broadcast)     ... FAILED (a failing transfer)
// root/sim/phys/state holds each PHY's unit, direction and sleep after each
// change. Switch words in root/sim/phys/switches (re-read at each request):
// present=N, fail-unit=U (repeatable), fail=wr-mode|rd-mode|wr-bits|rd-bits.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace sim {

constexpr unsigned kPhyMax = 32;
// Register 20 as a PHY comes up: bits the tool must write back unchanged.
constexpr uint16_t kPhyControlReset = 0x8c00;

struct PhyAccess {
    bool read = false;
    bool broadcast = false;
    unsigned unit = 0;
    unsigned reg = 0;
    uint16_t data = 0;          // written, or read back
    uint32_t speed_command = 0; // per transfer
    uint32_t speed_data = 0;
    uint16_t delay_command = 0;
    uint16_t delay_data = 0;
    bool failed = false;

    std::string line() const;
};

struct PhyFaults {
    unsigned present = kPhyMax;
    std::set<unsigned> failing_units;
    bool fail_write_mode = false;
    bool fail_read_mode = false;
    bool fail_write_bits = false;
    bool fail_read_bits = false;
};
PhyFaults parsePhyFaults(const std::string& text);

struct Phy {
    bool assigned = false; // has taken an address since the last reset
    unsigned unit = 0;
    std::array<uint16_t, 32> regs{};
    bool output() const { return regs[20] & 1; }
    bool forcedSleep() const { return regs[3] == 2; }
};

class PhyChain {
public:
    // `addressed`: the chain comes up as a boot-time initialisation left it
    // (PHY i at unit 31 - i); otherwise every PHY waits for its address.
    explicit PhyChain(std::string root, bool addressed = true);
    ~PhyChain();
    PhyChain(const PhyChain&) = delete;
    PhyChain& operator=(const PhyChain&) = delete;

    int start(std::string* error = nullptr);
    void stop();

    // Faults set here hold unless the switch file exists.
    void setFaults(const PhyFaults& faults);

    const std::string& node() const { return node_; }
    std::vector<PhyAccess> transcript() const;
    std::vector<std::string> transcriptLines() const;
    std::vector<Phy> phys() const;
    uint8_t mode() const;
    uint8_t bitsPerWord() const;
    int opens() const;

private:
    void serve();
    bool handle(int control);
    int32_t message(const std::vector<uint8_t>& argument, unsigned count, std::vector<uint8_t>& rx);
    void access(PhyAccess& a, const PhyFaults& faults);
    PhyFaults currentFaults();
    void writeState();

    std::string root_;
    std::string node_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    mutable std::mutex mutex_;
    PhyFaults faults_;
    std::array<Phy, kPhyMax> phys_{};
    uint8_t mode_ = 0x3; // until set: not what the tool wants
    uint8_t bits_ = 16;
    uint32_t speed_ = 500000;
    int opens_ = 0;
    std::vector<PhyAccess> transcript_;
};

} // namespace sim
