// The simulated camera board as the recorder sees it under a camera root:
// the remoteproc files that load and start the firmware, the RPMsg channel
// that appears once the firmware is up, the rpmsg_chrdev binding, the
// control device and endpoint device nodes (Unix sockets served with the
// device interface's protocol), the two disk images and a modprobe
// stand-in. The control device appears with the channel but opens only
// once the channel is bound (the kernel creates it during the bind write,
// which a plain file cannot hold up). Messages between the endpoints and the firmware's link socket
// are relayed and logged, one line each.
//
// One board per root; many boards may run side by side. The board serves on
// a thread of its own; a firmware process it started never outlives it.
#pragma once

#include "host_files.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sim {

class VideobufDevice;

// RPMsg control device ioctls of the kernel's rpmsg_char ABI.
constexpr unsigned long RPMSG_CREATE_EPT_IOCTL = 0x4028b501;
constexpr unsigned long RPMSG_DESTROY_EPT_IOCTL = 0xb502;
constexpr size_t RPMSG_EPT_NAME_SIZE = 32;
constexpr size_t RPMSG_EPT_INFO_SIZE = 40;

// The firmware's default file name and channel.
constexpr const char* kFirmwareName = "lumivant-firmware.elf";
constexpr const char* kChannelName = "vbuf_ctrl";
// The channel device's addresses as the name service announces them.
constexpr const char* kChannelDir = "virtio0.vbuf_ctrl.-1.1024";

// Switches that make the board misbehave the way a kernel or firmware can.
struct Faults {
    bool no_channel = false;        // the firmware runs but never announces its channel
    bool never_running = false;     // "start" is accepted but the state stays "offline"
    int create_ept_errno = 0;       // RPMSG_CREATE_EPT_IOCTL fails with this errno
    int destroy_ept_errno = 0;      // RPMSG_DESTROY_EPT_IOCTL fails with this errno
    int endpoint_open_errno = 0;    // opening an endpoint node fails with this errno
    bool queue_full = false;        // nothing is taken from the endpoints: writes fill up
};

// An in-process firmware in place of a process: started with the firmware's
// end of the link (a SOCK_SEQPACKET socket it owns from then on), stopped
// when the processor is stopped. Called on the board's thread.
struct InProcessFirmware {
    std::function<void(int link_fd)> start;
    std::function<void()> stop;
};

struct BoardOptions {
    std::string root;
    // The host services' files and the outside-program stand-ins.
    HostFileOptions host;
    // Installed as lib/firmware/lumivant-firmware.elf; empty: none.
    std::string firmware_file;
    // An ARM firmware runs under this emulator.
    std::string qemu = "qemu-arm";
    // Arguments after the firmware's own endpoint options.
    std::vector<std::string> firmware_args;
    // Set: no process is started; this end plays the firmware.
    InProcessFirmware in_process;
    // SIGTERM, then SIGKILL after this long.
    unsigned stop_grace_ms = 2000;
    // Messages held towards the firmware before the endpoints are left
    // unread (their writers then see EAGAIN).
    size_t queue_limit = 64;
    // Disk images: sizes, and where they go when the root's filesystem does
    // not enforce direct-I/O alignment. No images when sda_size is 0.
    uint64_t sda_size = 64ull << 20;
    uint64_t sdb_size = 64ull << 20;
    std::string disk_fallback_dir;
    Faults faults;
    // The video buffer device: reserved memory (0: no device) and a frame
    // rate overriding the configured one (0: the firmware's recording rate).
    uint64_t videobuf_reserved = 256ull << 20;
    double videobuf_frame_rate = 0;
};

// Paths under the root, for tests and the camera script.
struct BoardPaths {
    std::string rproc;        // sys/class/remoteproc/remoteproc0
    std::string state;
    std::string firmware;
    std::string bind;         // sys/bus/rpmsg/drivers/rpmsg_chrdev/bind
    std::string channel;      // the channel device directory
    std::string ctrl_node;    // dev/rpmsg_ctrl0
    std::string link_socket;  // the firmware's link socket
    std::string relay_log;
    std::string modprobe_log;
    std::string firmware_log; // the firmware's standard error
    std::string fpga_file;    // the FPGA register window
    std::string console0;     // the pseudo-terminal of console 0 (empty until started)
    std::string console1;     // and of console 1 (RS485), when the firmware takes it
    std::string videobuf_node; // dev/dkx_videobuf
    std::string videobuf_log;  // one line per descriptor the frame source completes
};

class Board {
public:
    explicit Board(BoardOptions options);
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // Lays out the tree and starts serving. 0, or a negative errno value
    // with `error` saying why (-ENAMETOOLONG for a root too long for the
    // socket paths below it).
    int start(std::string* error = nullptr);
    // Stops the firmware, the nodes and the thread. Also done by the
    // destructor.
    void stop();

    const BoardPaths& paths() const { return paths_; }

    // Fault switches take effect at the next event they concern.
    void set_faults(const Faults& faults);
    // Removes the channel and its nodes now, as if the firmware's side went
    // away; the firmware keeps running.
    void remove_channel();

    // What the board has seen, for tests.
    bool firmware_running() const;       // a firmware process or in-process end is live
    int firmware_starts() const;
    int firmware_stops() const;
    pid_t firmware_pid() const;          // 0 when none
    std::vector<std::string> relay_lines() const;
    // The video buffer device, null when the board has none.
    VideobufDevice* videobuf();
    // Waits until `condition` holds or the time is up; the condition is
    // checked whenever the board changes something.
    bool wait_until(const std::function<bool()>& condition, int timeout_ms) const;

    // The serving state (opaque; public only for the board's own code).
    struct State;

private:
    BoardOptions options_;
    BoardPaths paths_;
    std::unique_ptr<State> state_;
};

// Longest root that leaves room for the board's socket paths.
size_t max_root_length();

} // namespace sim
