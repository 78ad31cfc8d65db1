// One simulated device node: a listening Unix socket under a camera root that
// speaks the device interface's protocol (vqe_common/device_protocol.h) and
// hands every open, ioctl, map, unmap, read and release to a handler. Used by
// the simulated board's devices (the video buffer device, the framebuffer).
//
// The node serves on a thread of its own and calls the handler only there,
// never with a lock of its own held; wake() and mappings() may be called from
// any thread. A handler that wakes readers from another thread calls wake()
// and rearm() under its own lock, so a read hands over its state and re-arms
// the wake-up in one step.
#pragma once

#include "vqe_common/device_protocol.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace sim {

class DeviceHandler {
public:
    virtual ~DeviceHandler() = default;
    // A new open with the caller's open flags: 0 or a negative errno value.
    virtual int open(uint32_t open_id, int flags);
    // The open is gone (closed and every mapping made through it unmapped,
    // or its process ended).
    virtual void release(uint32_t open_id);
    // `argument` holds what the caller wrote (_IOC_WRITE) or zeros of the
    // request's size; what it holds afterwards goes back when the request
    // reads (_IOC_READ). 0 or more, or a negative errno value.
    virtual int ioctl(uint32_t open_id, uint32_t request, std::vector<uint8_t>& argument);
    // A map request: on success `memory` is a shared-memory descriptor the
    // handler keeps owning and `offset` where in it the mapping starts.
    // 0, or a negative errno value.
    virtual int map(uint32_t open_id, uint32_t map_id, const vqe_common::DeviceMapRequest& request,
                    int& memory, uint64_t& offset);
    // A mapping made by map() is gone.
    virtual void unmap(uint32_t open_id, uint32_t map_id);
    // A read (nodes with DEV_OPEN_READ_BY_REQUEST): fills `out` with at most
    // `size` bytes; the byte count or a negative errno value.
    virtual int read(uint32_t open_id, size_t size, std::vector<uint8_t>& out);
};

struct DeviceNodeOptions {
    // Longest message a write may carry (0: no limit).
    uint32_t max_message = 0;
    // DEV_OPEN_* flags announced to every opener.
    uint32_t open_flags = 0;
    mode_t mode = 0600;
};

class DeviceNode {
public:
    DeviceNode(std::string path, DeviceHandler& handler, DeviceNodeOptions options = {});
    ~DeviceNode();
    DeviceNode(const DeviceNode&) = delete;
    DeviceNode& operator=(const DeviceNode&) = delete;

    // Creates the node and starts serving: 0, or a negative errno value.
    int start();
    // Removes the node, ends every open (the handler hears of each) and the
    // thread. Also done by the destructor.
    void stop();

    const std::string& path() const { return path_; }

    // Queues a wake-up token on the open's data descriptor unless one is
    // outstanding (the descriptor turns readable). Any thread.
    void wake(uint32_t open_id);
    // Called by a handler's read(): the open may be woken again; returns the
    // tokens sent so far, which the answer carries.
    uint32_t rearm(uint32_t open_id);

    // Live mappings, in total and of one open.
    size_t mappings() const;
    size_t mappings(uint32_t open_id) const;

private:
    struct Open {
        int control = -1;
        int data = -1;          // the node's end of the data pair
        bool opened = false;
        bool token_out = false; // a token waits unread
        uint32_t tokens_sent = 0;
        uint32_t tokens_covered = 0; // sent before the last rearm()
    };

    void serve();
    bool onRequest(uint32_t open_id, int control);
    void endOpen(uint32_t open_id);

    std::string path_;
    DeviceHandler& handler_;
    DeviceNodeOptions options_;
    int listen_fd_ = -1;
    int stop_[2] = {-1, -1};
    std::thread thread_;

    mutable std::mutex mutex_;
    std::map<uint32_t, Open> opens_;
    // Live mappings: id -> open.
    std::map<uint32_t, uint32_t> maps_;
    uint32_t next_open_ = 1;
    uint32_t next_map_ = 1;
};

} // namespace sim
