// The link to Linux, firmware side: bring-up and tear-down over
// libmetal/OpenAMP, the request/answer primitive, the receive callback and
// the websocket console device.
#include "link/rproc.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/errors.h"
#include "board/sys_access.h"
#include "board/xil_hal.h"
#include "console/console_itf.h"
#include "console/output.h"
#include "link/link_standins.h"
#include "link/resource_table.h"
#include "platform.h"

// Keeps one link to Linux alive and turns it into blocking calls. The IPI handler only clears
// ipi_nokick; a poll later sets it again and has OpenAMP deliver the messages through
// rpmsg_endpoint_cb, outside interrupt context. That callback either fills the answer slot on
// which rproc_exchange is waiting or hands console text to console 2, whose output returns through
// ws_send as further requests. When the peer disappears only `lost` is set, and rproc_poll_nowait
// does the tear-down and the new bring-up. rproc_init has to succeed before requests get through,
// and its static records serve a single link at a time.
rproc_data g_rproc;
ws_context ws_ctx;

// rproc_reset assigns the same initial values to this device and to device_ws, so a change here
// has to be made there too.
device rproc_dev = {0, 0, nullptr, nullptr, rproc_ioctl, nullptr, nullptr, &g_rproc};
device device_ws = {0, 0x3, nullptr, ws_write, ws_ioctl, nullptr, nullptr, &ws_ctx};

// The register block is mapped one to one, virtual address equal to physical.
// zynqmp_r5_a53_proc_init finds this record by name, so the name and bus here must be the ones
// rproc_init stores in priv.
metal_device ipi_device = {
    RPROC_IPI_DEV_NAME,
    RPROC_IPI_BUS_NAME,
    1,
    {{reinterpret_cast<void*>(static_cast<uintptr_t>(RPROC_IPI_BASE)), RPROC_IPI_BASE, RPROC_IPI_SIZE,
      METAL_ATTR_DEVICE}},
    RPROC_IPI_IRQ,
    nullptr,
};

// The order follows remoteproc_ops: the five null entries are handle_rsc, config, start, stop and
// shutdown, which this link leaves unset.
const remoteproc_ops zynqmp_r5_a53_proc_ops = {
    zynqmp_r5_a53_proc_init,
    zynqmp_r5_a53_proc_remove,
    zynqmp_r5_a53_proc_mmap,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    zynqmp_r5_a53_proc_notify,
};

namespace {

// The IPI line is connected to libmetal's dispatcher once: the interrupt
// layer has room for 16 lines, and the link is rebuilt after every unbind.
bool ipi_line_connected;

// Records that the OpenAMP layer would allocate, kept static: the link is
// rebuilt at run time, after start-up, where the firmware takes no heap.
constexpr unsigned MEM_RECORDS = 2;
// Record i of mem_pool and record i of io_pool belong together and are both claimed by
// mem_used[i]. Two are enough because rproc_init maps exactly two ranges, the resource table and
// the shared memory; one more mapping would need a larger MEM_RECORDS.
remoteproc_mem mem_pool[MEM_RECORDS];
metal_io_region io_pool[MEM_RECORDS];
bool mem_used[MEM_RECORDS];
rpmsg_virtio_device rvdev_storage;
// Set while rvdev_storage belongs to a link. Each failure path after it is set, and rproc_deinit,
// must clear it, or the next rproc_init ends with -FW_ENOMEM.
bool rvdev_used;

void trace(const char* text)
{
    fputs(text, trace_error);
}

void free_mems(remoteproc* rproc)
{
    // Both records go back together because they belong to the same link. The list head is cleared
    // as well, so that it does not keep pointing at records the next bring-up will fill again.
    for (unsigned i = 0; i < MEM_RECORDS; ++i)
        mem_used[i] = false;
    rproc->mems = nullptr;
}

} // namespace

void metal_logger(metal_log_level, const char* format, ...)
{
    char buf[PRINT_BUFFER_SIZE];
    va_list ap;
    va_start(ap, format);
    // vsnprintf returns the length the full text would have had, so an overlong message still
    // gives n > 0 and is printed cut to PRINT_BUFFER_SIZE - 1 characters. The level is not looked
    // at here.
    const int n = vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n > 0)
        fputs(buf, trace_error);
}

// ---- platform operations ----

remoteproc* zynqmp_r5_a53_proc_init(remoteproc* rproc, const remoteproc_ops* ops, void* arg)
{
    rproc_platform_data* prproc = static_cast<rproc_platform_data*>(arg);
    if (!rproc || !prproc || !ops)
        return nullptr;
    metal_device* dev = nullptr;
    const int ret = metal_device_open(prproc->ipi_bus_name, prproc->ipi_name, &dev);
    if (ret) {
        fprintf(trace_error, "failed to open ipi device: %d.\r\n", ret);
        return nullptr;
    }
    prproc->ipi_dev = dev;
    prproc->ipi_io = metal_device_io_region(dev, 0);
    if (!prproc->ipi_io) {
        metal_device_close(dev);
        prproc->ipi_dev = nullptr;
        return nullptr;
    }
    // 1 means that no kick is pending. It is set before the interrupt is enabled; done afterwards,
    // it could wipe out a kick that had just arrived.
    plat_atomic_xchg(&prproc->ipi_nokick, 1);
    metal_irq_register(static_cast<int>(dev->irq_num), zynqmp_r5_a53_proc_irq_handler, rproc);
    metal_irq_enable(dev->irq_num);
    // The channel is opened in the IPI block last, once the handler is registered and the line is
    // enabled.
    metal_io_write32(prproc->ipi_io, IPI_IER_OFFSET, prproc->ipi_chn_mask);
    rproc->ops = ops;
    // The handler, notify and remove all reach the IPI registers through this pointer.
    rproc->priv = prproc;
    return rproc;
}

void zynqmp_r5_a53_proc_remove(remoteproc* rproc)
{
    if (!rproc)
        return;
    rproc_platform_data* prproc = static_cast<rproc_platform_data*>(rproc->priv);
    if (!prproc || !prproc->ipi_dev)
        return;
    // The channel is closed at its source before the handler goes and the register region is given
    // up, the reverse of the order in zynqmp_r5_a53_proc_init.
    metal_io_write32(prproc->ipi_io, IPI_IDR_OFFSET, prproc->ipi_chn_mask);
    metal_irq_disable(prproc->ipi_dev->irq_num);
    metal_irq_unregister(static_cast<int>(prproc->ipi_dev->irq_num));
    metal_device_close(prproc->ipi_dev);
    // The null pointer makes a repeated remove return early instead of writing to registers of a
    // closed device.
    prproc->ipi_dev = nullptr;
    prproc->ipi_io = nullptr;
    free_mems(rproc);
}

void* zynqmp_r5_a53_proc_mmap(remoteproc* rproc, uint64_t* pa, uint64_t* da, size_t size, unsigned attribute,
                              metal_io_region** io)
{
    if (!rproc || !pa || !da)
        return nullptr;
    if (!attribute)
        attribute = METAL_ATTR_DEFAULT;
    uint64_t lpa = *pa;
    uint64_t lda = *da;
    if (lpa == METAL_BAD_PHYS && lda == METAL_BAD_PHYS)
        return nullptr;
    // One unknown address takes the value of the other. With pa METAL_BAD_PHYS and da 0x3f200000,
    // both become 0x3f200000, and the caller gets the completed pair back through its pointers.
    if (lpa == METAL_BAD_PHYS)
        lpa = lda;
    if (lda == METAL_BAD_PHYS)
        lda = lpa;

    // Takes the first free record. When both are in use the mapping fails with null, which
    // rproc_init reports as -FW_ENOMEM.
    unsigned i = 0;
    while (i < MEM_RECORDS && mem_used[i])
        ++i;
    if (i == MEM_RECORDS)
        return nullptr;
    mem_used[i] = true;
    metal_io_region* tmpio = &io_pool[i];
    remoteproc_mem* mem = &mem_pool[i];
    // The core maps these ranges one to one; the MPU attribute travels with
    // the region.
    metal_io_init(tmpio, reinterpret_cast<void*>(static_cast<uintptr_t>(lpa)), lpa, size, attribute);
    mem->pa = lpa;
    mem->da = lda;
    mem->size = size;
    mem->io = tmpio;
    mem->next = nullptr;
    // Joining the list is what lets rproc_init find the shared memory's region again by its
    // physical address.
    remoteproc_add_mem(rproc, mem);
    *pa = lpa;
    *da = lda;
    if (io)
        *io = tmpio;
    return metal_io_phys_to_virt(tmpio, lpa);
}

int zynqmp_r5_a53_proc_notify(remoteproc* rproc, uint32_t)
{
    if (!rproc)
        return -FW_EINVAL;
    rproc_platform_data* prproc = static_cast<rproc_platform_data*>(rproc->priv);
    if (!prproc || !prproc->ipi_io)
        return -FW_EINVAL;
    // The notify id is ignored: the single IPI channel serves both vrings, and the kick does not
    // say which one it is for.
    metal_io_write32(prproc->ipi_io, IPI_TRIG_OFFSET, prproc->ipi_chn_mask);
    return 0;
}

// Runs in interrupt context: only notes that Linux has kicked us.
int zynqmp_r5_a53_proc_irq_handler(int, void* arg)
{
    remoteproc* rproc = static_cast<remoteproc*>(arg);
    if (!rproc)
        return METAL_IRQ_NOT_HANDLED;
    rproc_platform_data* prproc = static_cast<rproc_platform_data*>(rproc->priv);
    if (!prproc || !prproc->ipi_io)
        return METAL_IRQ_NOT_HANDLED;
    // A status without our channel's bit belongs to another source, so it is neither acknowledged
    // nor counted as a kick.
    const uint32_t status = metal_io_read32(prproc->ipi_io, IPI_ISR_OFFSET);
    if (!(status & prproc->ipi_chn_mask))
        return METAL_IRQ_NOT_HANDLED;
    // Several kicks before the next poll collapse into this one flag. Nothing is lost by that,
    // since one notification call handles every message received so far.
    plat_atomic_xchg(&prproc->ipi_nokick, 0);
    // Writing the bit back acknowledges this channel alone; the bits of other channels are written
    // as 0 and stay as they are.
    metal_io_write32(prproc->ipi_io, IPI_ISR_OFFSET, prproc->ipi_chn_mask);
    return METAL_IRQ_HANDLED;
}

// ---- bring-up and tear-down ----

int rproc_init(rproc_data* rd)
{
    if (!rd)
        return -FW_EINVAL;
    // Wipes everything from an earlier link, including `lost` and `waiting`. During a rebuild this
    // is the step that ends the lost state, so the old link has to be taken down before it.
    memset(rd, 0, sizeof *rd);
    rd->priv.ipi_name = RPROC_IPI_DEV_NAME;
    rd->priv.ipi_bus_name = RPROC_IPI_BUS_NAME;
    rd->priv.ipi_chn_mask = RPROC_IPI_CHANNEL_MASK;

    const metal_init_params params = {metal_logger, METAL_LOG_INFO};
    if (metal_init(&params) != 0) {
        trace("Xilinx metal IRQ controller init failed.\n");
        return -FW_ENODEV;
    }
    if (!ipi_line_connected) {
        if (xil_intc_register_interrupt(RPROC_IPI_IRQ, metal_xlnx_irq_isr,
                                        reinterpret_cast<void*>(static_cast<uintptr_t>(RPROC_IPI_IRQ)),
                                        IRQ_PRIO_IPI, XIL_INTC_RISING_EDGE) != 0) {
            trace("Xilinx metal IRQ controller init failed.\n");
            metal_finish();
            return -FW_ENODEV;
        }
        // Set only after the connection succeeded, so a failed attempt is tried again by the next
        // rproc_init.
        ipi_line_connected = true;
    }
    if (metal_xlnx_irq_init() != 0) {
        trace("Xilinx metal IRQ controller init failed.\n");
        metal_finish();
        return -FW_ENODEV;
    }

    int rsc_size = 0;
    void* rsc = get_resource_table(0, &rsc_size);
    if (!rsc) {
        trace("Failed to create remoteproc device.\n");
        metal_finish();
        return -FW_ENOMEM;
    }
    // Must come before remoteproc_init, whose init operation opens this device by name.
    metal_register_generic_device(&ipi_device);

    if (!remoteproc_init(&rd->rproc, &zynqmp_r5_a53_proc_ops, &rd->priv)) {
        trace("Failed to create remoteproc device.\n");
        metal_finish();
        return -FW_ENODEV;
    }

    uint64_t pa = reinterpret_cast<uintptr_t>(rsc);
    uint64_t da = pa;
    // The table is mapped non-cacheable because Linux writes into it, for instance the vring
    // addresses it chooses, and the core has to see those writes in memory.
    void* rsc_virt = remoteproc_mmap(&rd->rproc, &pa, &da, static_cast<size_t>(rsc_size),
                                     METAL_ATTR_NORM_SHARED_NC, nullptr);
    pa = RPROC_SHM_BASE;
    da = RPROC_SHM_BASE;
    void* shm_virt = remoteproc_mmap(&rd->rproc, &pa, &da, RPROC_SHM_SIZE, METAL_ATTR_NORM_SHARED_NC, nullptr);
    // Both mappings are checked together; remoteproc_remove gives back whichever record was taken.
    if (!rsc_virt || !shm_virt) {
        remoteproc_remove(&rd->rproc);
        trace("Failed to create remoteproc device.\n");
        metal_finish();
        return -FW_ENOMEM;
    }

    if (remoteproc_set_rsc_table(&rd->rproc, rsc_virt, static_cast<size_t>(rsc_size)) != 0) {
        trace("Failed to initialize remoteproc\n");
        remoteproc_remove(&rd->rproc);
        trace("Failed to create remoteproc device.\n");
        metal_finish();
        return -FW_ENODEV;
    }

    metal_io_region* shbuf_io = remoteproc_get_io_with_pa(&rd->rproc, RPROC_SHM_BASE);
    if (rvdev_used || !shbuf_io) {
        trace("Failed to create rpmsg virtio device.\n");
        remoteproc_remove(&rd->rproc);
        metal_finish();
        return -FW_ENOMEM;
    }
    rvdev_used = true;
    memset(&rvdev_storage, 0, sizeof rvdev_storage);
    rd->rpmsg_vdev = &rvdev_storage;
    // The pool starts 0x8000 bytes into the shared memory, and 0x8000 + 0xf8000 = 0x100000, so it
    // ends exactly where the region ends. A change to one of these constants has to keep that sum
    // within RPROC_SHM_SIZE.
    void* shbuf = metal_io_phys_to_virt(shbuf_io, RPROC_SHM_POOL);

    virtio_device* vdev = remoteproc_create_virtio(&rd->rproc, 0, VIRTIO_DEV_SLAVE, nullptr);
    int ret = 0;
    if (!vdev) {
        trace("failed remoteproc_create_virtio\n");
        ret = -1;
    } else {
        rpmsg_virtio_init_shm_pool(&rd->shpool, shbuf, RPROC_SHM_POOL_SIZE);
        if (rpmsg_init_vdev(rd->rpmsg_vdev, vdev, nullptr, shbuf_io, &rd->shpool) != 0) {
            trace("failed rpmsg_init_vdev\n");
            remoteproc_remove_virtio(&rd->rproc, vdev);
            ret = -1;
        }
    }
    // Both virtio failures meet here, with any virtio device already removed. The -1 is only an
    // internal mark; the caller gets -FW_ENODEV.
    if (ret) {
        rvdev_used = false;
        rd->rpmsg_vdev = nullptr;
        trace("Failed to create rpmsg virtio device.\n");
        remoteproc_remove(&rd->rproc);
        metal_finish();
        return -FW_ENODEV;
    }

    rpmsg_device* rdev = rpmsg_virtio_get_rpmsg_device(rd->rpmsg_vdev);
    // Both addresses start open: the library picks the endpoint's own, and the peer's stays
    // RPMSG_ADDR_ANY until Linux sends something.
    ret = rpmsg_create_ept(&rd->ept, rdev, RPROC_ENDPOINT_NAME, RPMSG_ADDR_ANY, RPMSG_ADDR_ANY,
                           rpmsg_endpoint_cb, rpmsg_service_unbind);
    if (ret) {
        trace("Failed to create endpoint.\n");
        // Undoes the steps in reverse order and, unlike the failures above, passes the library's
        // own code to the caller.
        rpmsg_deinit_vdev(rd->rpmsg_vdev);
        remoteproc_remove_virtio(&rd->rproc, vdev);
        rvdev_used = false;
        rd->rpmsg_vdev = nullptr;
        remoteproc_remove(&rd->rproc);
        metal_finish();
        return ret;
    }
    // Must be set before the first poll, because the callbacks run inside it and get at the link
    // through this pointer. With a null priv, rpmsg_endpoint_cb refuses the message with
    // RPMSG_ERR_PARAM.
    rd->ept.priv = rd;

    // Linux's first message (RPMSG_LINK_OPEN) gives the endpoint its peer;
    // until the recorder has opened its end there is nothing to do.
    while (!is_rpmsg_ept_ready(&rd->ept))
        rproc_poll(rd);
    return 0;
}

int rproc_deinit(rproc_data* rd)
{
    if (!rd)
        return -FW_EINVAL;
    // Console 2 goes first, so that no output is sent through an endpoint that is being destroyed.
    console_itf_unregister_device(CONSOLE_WEBSOCKET);
    rpmsg_destroy_ept(&rd->ept);
    if (rd->rpmsg_vdev) {
        // Fetched before rpmsg_deinit_vdev works on the record, since the virtio device is removed
        // only after that call.
        virtio_device* vdev = rd->rpmsg_vdev->vdev;
        rpmsg_deinit_vdev(rd->rpmsg_vdev);
        if (vdev)
            remoteproc_remove_virtio(&rd->rproc, vdev);
        rd->rpmsg_vdev = nullptr;
        rvdev_used = false;
    }
    const int ret = remoteproc_remove(&rd->rproc);
    // libmetal is shut down only once the remote processor is really gone; otherwise it stays up
    // and the caller gets the error.
    if (ret == 0)
        metal_finish();
    return ret;
}

// ---- receiving ----

int rproc_poll(rproc_data* rd)
{
    // The flag is tested with interrupts masked so that an IPI arriving
    // between the test and the WFI still wakes it.
    for (;;) {
        const uint32_t state = plat_irq_save();
        // The exchange tests and re-arms the flag in one step: an old value of 0 means a kick had
        // arrived and is now consumed.
        if (plat_atomic_xchg(&rd->priv.ipi_nokick, 1) == 0) {
            plat_irq_restore(state);
            break;
        }
        // A pending interrupt ends the WFI even while masked. The handler itself runs only after
        // the restore below, and the next round then finds the flag cleared.
        plat_wait_for_interrupt();
        plat_irq_restore(state);
    }
    remoteproc_get_notification(&rd->rproc, 0);
    return 0;
}

namespace {

// Linux went away: take the link down and wait for the next bind, then give
// console 2 its device back.
void rebuild_link(rproc_data* rd)
{
    rproc_deinit(rd);
    // Cleared before rproc_init, which can block for a long time, so that the link device shows as
    // closed throughout the wait for the next bind.
    rproc_dev.flags &= ~(RPROC_FLAG_LINK_OPEN | RPROC_FLAG_VBUF_STARTED);
    // If the bring-up fails, the link flag stays clear and console 2 stays without a device.
    if (rproc_init(rd) != 0)
        return;
    rproc_dev.flags |= RPROC_FLAG_LINK_OPEN;
    ws_ctx.rproc = rd;
    if (console_itf_register_device(CONSOLE_WEBSOCKET, &device_ws) != 0)
        trace("ERROR console_itf_register_device CONSOLE_WS\n");
}

} // namespace

int rproc_poll_nowait(rproc_data* rd)
{
    // Lets a pending IPI in (on the core it already was).
    plat_interrupt_point();
    if (!rd->lost && plat_atomic_xchg(&rd->priv.ipi_nokick, 1) == 0)
        remoteproc_get_notification(&rd->rproc, 0);
    // `lost` is tested a second time because the notification just processed may have set it
    // through rpmsg_service_unbind; the rebuild then starts in this same call.
    if (rd->lost)
        rebuild_link(rd);
    return 0;
}

int rpmsg_endpoint_cb(rpmsg_endpoint* ept, void* data, size_t len, uint32_t, void* priv)
{
    rproc_data* rd = static_cast<rproc_data*>(priv);
    if (!rd)
        return RPMSG_ERR_PARAM;
    // Messages shorter than a header are ignored. rproc_exchange depends on this when it subtracts
    // the header size from the answer's length.
    if (!ept || !data || len < wire::kHeaderSize)
        return 0;
    const uint8_t* msg = static_cast<const uint8_t*>(data);
    wire::rpmsg_header h;
    h.decode(wire::const_bytes(msg, len));

    switch (h.id()) {
    case wire::RPMSG_LINK_OPEN:
        // Its arrival has bound the endpoint already.
        return 0;
    case wire::RPMSG_LINK_CLOSE:
        // Here the link is taken down inside the callback, because the program ends with it. The
        // case has no break and relies on product_exit not returning.
        rproc_deinit(rd);
        product_exit();
    case wire::RPMSG_WS_REQUEST:
        // ws_send puts this tag on its replies, so console output follows the client that typed
        // last.
        ws_ctx.tag = h.tag;
        // Without console 2 (between an unbind and the next bind) the text
        // has nowhere to go.
        if (device_ws.notify)
            do_dev_notify_cb(&device_ws, CONSOLE_EVENT_RX, msg + wire::kHeaderSize,
                             static_cast<uint32_t>(len - wire::kHeaderSize));
        return 0;
    default:
        break;
    }

    // An answer. Only the request that waits may take it, and only the
    // first one: anything else would be taken by the next request.
    if (!rd->waiting || rd->answer.count != 0) {
        fprintf(trace_error, "Dropped message from remote: id %d, no request waiting\n", h.id());
        return 0;
    }
    // A message longer than the slot is cut to the slot's size. It is copied because `data` is the
    // transport's buffer, while the answer is read after the callback has returned.
    const size_t n = len < sizeof rd->answer.data ? len : sizeof rd->answer.data;
    memcpy(rd->answer.data, msg, n);
    rd->answer.length = static_cast<uint32_t>(n);
    // The count goes up last: rproc_exchange takes a nonzero count to mean that data and length
    // are complete.
    plat_atomic_add(&rd->answer.count, 1);
    return 0;
}

void rpmsg_service_unbind(rpmsg_endpoint* ept)
{
    trace("Unexpectedly lost connection to remote processor\n");
    if (!ept)
        return;
    // Tearing the link down here would free what the caller still uses and
    // strand a waiting request: mark it lost, forget the peer, and let the
    // main-loop poll rebuild it.
    ept->dest_addr = RPMSG_ADDR_ANY;
    if (rproc_data* rd = static_cast<rproc_data*>(ept->priv))
        rd->lost = 1;
}

// ---- request and answer ----

int rproc_exchange(rproc_data* rd, uint16_t id, uint16_t tag, const void* payload, uint32_t length,
                   void* answer, uint32_t capacity, uint32_t* answer_length)
{
    // Zeroed first, so that every error return leaves the caller with a length of 0.
    if (answer_length)
        *answer_length = 0;
    if (!rd || (!payload && length) || length > wire::kMaxPayload)
        return -FW_EINVAL;
    // The slot holds one answer, so requests cannot nest. A callback that runs from the wait loop
    // below and sends a request of its own is turned away here.
    if (rd->waiting)
        return -FW_EBUSY;
    // No endpoint yet, no peer yet, or the peer went away.
    if (rd->lost || !rd->ept.rdev || !is_rpmsg_ept_ready(&rd->ept))
        return -FW_ELINK_UNBOUND;

    uint8_t msg[wire::kMaxMessage];
    const size_t total =
        wire::encode_message(msg, wire::rpmsg_header::request(id, tag),
                             wire::const_bytes(static_cast<const uint8_t*>(payload), length));

    // Every request starts with an empty slot.
    plat_atomic_xchg(&rd->answer.count, 0);
    rd->answer.length = 0;
    // Raised before the send, since rpmsg_endpoint_cb drops an answer that comes while it is 0.
    rd->waiting = 1;
    const int sent = rpmsg_send_offchannel_raw(&rd->ept, rd->ept.addr, rd->ept.dest_addr, msg,
                                               static_cast<int>(total), 1);
    if (sent != static_cast<int>(total)) {
        // Each way out after the send has to lower `waiting`, or all later requests would end with
        // -FW_EBUSY.
        rd->waiting = 0;
        return sent;
    }

    // There is no time limit: the loop ends with an answer or with the loss of the link. The count
    // is tested first, so an answer that came in the same poll as the unbind is still used.
    while (rd->answer.count == 0) {
        if (rd->lost) {
            rd->waiting = 0;
            return -FW_ELINK_UNBOUND;
        }
        rproc_poll(rd);
    }
    plat_atomic_sub(&rd->answer.count, 1);
    rd->waiting = 0;

    // With `waiting` at 0 the callback no longer writes to the slot, so it can be read in place.
    wire::rpmsg_header h;
    h.decode(wire::const_bytes(rd->answer.data, rd->answer.length));
    const uint32_t alen = rd->answer.length - static_cast<uint32_t>(wire::kHeaderSize);
    // Linux answers 0 or a positive errno value: a negative status would
    // pass for one of the link's own results (-2007 no peer, -16 busy).
    if (h.is_request() || h.id() != id || alen > capacity || h.status < 0) {
        // Capacity is an upper limit: a shorter answer passes, a longer one is rejected whole
        // rather than cut. With capacity 0, an answer carrying 4 bytes ends here with -FW_EFAULT,
        // whatever its status.
        trace("Message received from remote has wrong format\n");
        fprintf(trace_error, "Expected direction: %d, received: %d\n", 0, h.is_request() ? 1 : 0);
        fprintf(trace_error, "Expected command ID: %d, received: %d\n", id, h.id());
        fprintf(trace_error, "Expected length: %" PRIu32 ", received: %lu\n", capacity,
                static_cast<unsigned long>(alen));
        if (h.status < 0)
            fprintf(trace_error, "Expected status: 0 or above, received: %" PRId32 "\n", h.status);
        return -FW_EFAULT;
    }
    // A refusal by Linux leaves the answer buffer untouched and the length at 0, even if the
    // message carried a payload.
    if (h.status != 0)
        return h.status;
    if (answer && capacity) {
        memcpy(answer, rd->answer.data + wire::kHeaderSize, alen);
        if (answer_length)
            *answer_length = alen;
    }
    return 0;
}

int rproc_send_command(rproc_data* rd, uint16_t id, uint16_t tag, const void* payload, uint32_t length,
                       void* answer, uint32_t capacity)
{
    return rproc_exchange(rd, id, tag, payload, length, answer, capacity, nullptr);
}

// ---- the link device and console 2 ----

void rproc_reset()
{
    // Only variables are reset. No library call is made, so a link that is still up is forgotten,
    // not closed.
    ipi_line_connected = false;
    for (unsigned i = 0; i < MEM_RECORDS; ++i)
        mem_used[i] = false;
    rvdev_used = false;
    memset(&g_rproc, 0, sizeof g_rproc);
    ws_ctx = ws_context{};
    rproc_dev = device{0, 0, nullptr, nullptr, rproc_ioctl, nullptr, nullptr, &g_rproc};
    device_ws = device{0, 0x3, nullptr, ws_write, ws_ioctl, nullptr, nullptr, &ws_ctx};
}

int init_rproc_device()
{
    const int ret = sys_access_register_device(SYS_DEV_RPROC, &rproc_dev);
    if (ret != 0)
        return ret;
    // Console output may come before rproc_init has run. g_rproc is then all zero, and
    // is_rpmsg_ept_ready would accept address 0; it is the test of ept.rdev in rproc_exchange that
    // answers -FW_ELINK_UNBOUND.
    ws_ctx.rproc = &g_rproc;
    // A failure here is only traced: the link works without console 2, so the caller still gets 0.
    if (console_itf_register_device(CONSOLE_WEBSOCKET, &device_ws) != 0)
        trace("ERROR console_itf_register_device CONSOLE_WS\n");
    return 0;
}

int ws_ioctl(device* dev, uint32_t code, void* arg, uint32_t length)
{
    if (!dev || !dev->priv)
        return -FW_EINVAL;
    ws_context* ctx = static_cast<ws_context*>(dev->priv);
    switch (code) {
    case DEV_IOCTL_OPEN:
        dev->flags |= DEV_FLAG_OPEN;
        return 0;
    case DEV_IOCTL_CLOSE:
        dev->flags &= ~DEV_FLAG_OPEN;
        return 0;
    // Accepted without any effect, whereas unknown codes are refused.
    case 2:
        return 0;
    case CONSOLE_IOCTL_SET_CRLF:
        // An argument of another size or a null one is ignored, and the call still reports
        // success. The copy by memcpy puts no alignment demand on arg.
        if (length == 4 && arg) {
            uint32_t v;
            memcpy(&v, arg, sizeof v);
            ctx->crlf = v;
        }
        return 0;
    default:
        return -FW_EINVAL;
    }
}

int ws_write(device* dev, const void* data, uint32_t length, uint32_t)
{
    if (!dev || !dev->priv || !data || length == 0)
        return -FW_EINVAL;
    if (!(dev->flags & DEV_FLAG_OPEN))
        return -FW_EFAULT;
    return ws_send(dev, data, length);
}

// Console output goes to Linux in RPMSG_WS_REPLY pieces of at most 488
// bytes, all with the tag of the client that sent the last text; nothing is
// dropped. A CR LF pair is never split across two pieces.
int ws_send(device* dev, const void* data, uint32_t length)
{
    ws_context* ctx = static_cast<ws_context*>(dev->priv);
    const uint8_t* in = static_cast<const uint8_t*>(data);
    uint8_t piece[wire::kMaxPayload];
    uint32_t n = 0;
    // Each piece waits for Linux's answer before the next is filled, which keeps them in order.
    // The capacity of 0 means that an answer with a payload counts as a failure.
    auto flush = [&]() {
        const int rc = rproc_send_command(ctx->rproc, wire::RPMSG_WS_REPLY, ctx->tag, piece, n, nullptr, 0);
        n = 0;
        return rc == 0;
    };
    for (uint32_t i = 0; i < length; ++i) {
        const bool expand = in[i] == '\n' && ctx->crlf;
        // With 487 bytes in the piece and a line feed to expand, 487 + 2 = 489 exceeds 488, so the
        // piece is sent first and CR and LF both open the next one. A plain byte would still have
        // fitted.
        const uint32_t need = expand ? 2 : 1;
        if (n + need > sizeof piece && !flush())
            return 0;
        if (expand)
            piece[n++] = '\r';
        piece[n++] = in[i];
    }
    // Sends what is left. The loop flushes only to make room for another byte, so the last piece,
    // full or not, is always still waiting here.
    if (n)
        flush();
    return 0;
}
