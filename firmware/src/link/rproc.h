#pragma once
// The firmware's end of the link to Linux: one RPMsg endpoint "vbuf_ctrl"
// over libmetal/OpenAMP, the blocking request/answer primitive, the receive
// callback, the link device of system slot 14 and the websocket console
// device that carries console 2.

#include <cstddef>
#include <cstdint>

#include "device/device.h"
#include "link/openamp.h"
#include "wire/rpmsg.h"

// Fixed platform values of the link.
constexpr uint64_t RPROC_SHM_BASE = 0x3f200000ull;     // shared memory, 1 MiB
constexpr size_t RPROC_SHM_SIZE = 0x100000;
constexpr uint64_t RPROC_SHM_POOL = 0x3f208000ull;     // RPMsg buffer pool
constexpr size_t RPROC_SHM_POOL_SIZE = 0xf8000;
constexpr uint64_t RPROC_IPI_BASE = 0xff310000ull;     // IPI register block, 4 KiB
constexpr size_t RPROC_IPI_SIZE = 0x1000;
constexpr uint32_t RPROC_IPI_IRQ = 65;
constexpr uint32_t RPROC_IPI_CHANNEL_MASK = 0x01000000u; // the Cortex-A53 side
constexpr const char* RPROC_IPI_DEV_NAME = "ipi_dev";
constexpr const char* RPROC_IPI_BUS_NAME = "generic";
constexpr const char* RPROC_ENDPOINT_NAME = "vbuf_ctrl";

// IPI registers.
constexpr size_t IPI_TRIG_OFFSET = 0x00;
constexpr size_t IPI_ISR_OFFSET = 0x10;
constexpr size_t IPI_IMR_OFFSET = 0x14;
constexpr size_t IPI_IER_OFFSET = 0x18;
constexpr size_t IPI_IDR_OFFSET = 0x1C;

// Device flags of the link device.
constexpr uint32_t RPROC_FLAG_LINK_OPEN = DEV_FLAG_OPEN;          // 0x8000
constexpr uint32_t RPROC_FLAG_VBUF_STARTED = DEV_FLAG_VBUF_STARTED; // 0x10000

struct rproc_platform_data {
    const char* ipi_name;
    const char* ipi_bus_name;
    metal_device* ipi_dev;
    metal_io_region* ipi_io;
    uint32_t ipi_chn_mask;
    volatile uint32_t ipi_nokick;   // clear when an IPI has arrived
};

// The last message received while a request waits for its answer.
struct rproc_answer_slot {
    volatile uint32_t count;        // indivisible add and subtract only
    uint32_t length;
    uint8_t data[wire::kMaxMessage];
};

struct rproc_data {
    remoteproc rproc;
    rproc_platform_data priv;
    rpmsg_virtio_device* rpmsg_vdev;
    rpmsg_virtio_shm_pool shpool;
    rpmsg_endpoint ept;
    rproc_answer_slot answer;
    // A request is between its send and its answer; messages outside that
    // window are dropped instead of being taken by the next request.
    volatile uint32_t waiting;
    // Linux went away; the main-loop poll tears the link down and waits for
    // the next bind. Requests meanwhile answer -2007.
    volatile uint32_t lost;
};

// The websocket console's context: where its output goes and which client
// sent the last text.
struct ws_context {
    rproc_data* rproc;
    uint32_t crlf;
    uint16_t tag;
};
// 12 bytes on the core; the pointer makes it larger on a 64-bit host.
static_assert(sizeof(ws_context) == (sizeof(void*) == 4 ? 12 : 16), "ws_ctx layout");

extern rproc_data g_rproc;
extern ws_context ws_ctx;
extern device rproc_dev;
extern device device_ws;
extern metal_device ipi_device;
extern const remoteproc_ops zynqmp_r5_a53_proc_ops;

int rproc_init(rproc_data* rd);
int rproc_deinit(rproc_data* rd);
// One request and its answer. 0, Linux's positive status, -22 for a null
// payload with a length or a payload above 488 bytes, -2007 without a peer,
// -16 when a request is already waiting, -14 for an answer of the wrong
// form, or the transport's error.
int rproc_send_command(rproc_data* rd, uint16_t id, uint16_t tag, const void* payload, uint32_t length,
                       void* answer, uint32_t capacity);
// The same, also telling how many answer bytes were copied.
int rproc_exchange(rproc_data* rd, uint16_t id, uint16_t tag, const void* payload, uint32_t length,
                   void* answer, uint32_t capacity, uint32_t* answer_length);
// Waits (WFI) until an IPI has arrived, then processes the notification.
int rproc_poll(rproc_data* rd);
// The main loop's poll: processes only when an IPI arrived, never waits,
// except that a link Linux dropped is rebuilt here (which waits for the
// next bind).
int rproc_poll_nowait(rproc_data* rd);

int rpmsg_endpoint_cb(rpmsg_endpoint* ept, void* data, size_t len, uint32_t src, void* priv);
void rpmsg_service_unbind(rpmsg_endpoint* ept);

int rproc_ioctl(device* dev, uint32_t code, void* arg, uint32_t length);
int init_rproc_device();

// Back to the state after reset: link closed, nothing connected (tests).
void rproc_reset();

int ws_write(device* dev, const void* data, uint32_t length, uint32_t arg);
int ws_send(device* dev, const void* data, uint32_t length);
int ws_ioctl(device* dev, uint32_t code, void* arg, uint32_t length);

void metal_logger(metal_log_level level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Platform operations of the remote processor.
remoteproc* zynqmp_r5_a53_proc_init(remoteproc* rproc, const remoteproc_ops* ops, void* arg);
void zynqmp_r5_a53_proc_remove(remoteproc* rproc);
void* zynqmp_r5_a53_proc_mmap(remoteproc* rproc, uint64_t* pa, uint64_t* da, size_t size, unsigned attribute,
                              metal_io_region** io);
int zynqmp_r5_a53_proc_notify(remoteproc* rproc, uint32_t id);
int zynqmp_r5_a53_proc_irq_handler(int irq, void* arg);
