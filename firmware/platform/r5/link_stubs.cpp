// libmetal and OpenAMP are not part of this image yet: these stand-ins let
// the link's bring-up fail cleanly at its first step (the interrupt
// controller of libmetal), so the firmware reports it and serves its other
// consoles. Nothing here is called once bring-up has failed.
#include "link/openamp.h"

namespace {
// Negative, so a caller testing for nonzero or for below zero takes it as a failure.
constexpr int STUB_ENODEV = -19;
}

// Succeeds and sets nothing up; the refusal is left to metal_xlnx_irq_init.
int metal_init(const metal_init_params*)
{
    return 0;
}

void metal_finish()
{
}

// Unlike the other stubs this one does its work: it fills the region from its arguments. io is
// written without a test, so it must not be null.
void metal_io_init(metal_io_region* io, void* virt, uint64_t phys, size_t size, unsigned attr)
{
    io->virt = virt;
    io->phys = phys;
    io->size = size;
    io->attr = attr;
}

uint32_t metal_io_read32(metal_io_region*, size_t)
{
    return 0;
}

void metal_io_write32(metal_io_region*, size_t, uint32_t)
{
}

void* metal_io_phys_to_virt(metal_io_region*, uint64_t)
{
    return nullptr;
}

int metal_register_generic_device(metal_device*)
{
    return STUB_ENODEV;
}

int metal_device_open(const char*, const char*, metal_device**)
{
    return STUB_ENODEV;
}

void metal_device_close(metal_device*)
{
}

metal_io_region* metal_device_io_region(metal_device*, unsigned)
{
    return nullptr;
}

// Bring-up is meant to stop here. Returning 0 would let it go on to stubs that hand out null
// devices and regions.
int metal_xlnx_irq_init()
{
    return STUB_ENODEV;
}

void metal_xlnx_irq_isr(void*)
{
}

int metal_irq_register(int, metal_irq_handler, void*)
{
    return STUB_ENODEV;
}

// Unregistering reports success although registering fails, so a teardown path has no second error
// to handle.
int metal_irq_unregister(int)
{
    return 0;
}

void metal_irq_enable(unsigned)
{
}

void metal_irq_disable(unsigned)
{
}

// Null is how remoteproc_init tells its caller that it failed.
remoteproc* remoteproc_init(remoteproc*, const remoteproc_ops*, void*)
{
    return nullptr;
}

int remoteproc_remove(remoteproc*)
{
    return 0;
}

void* remoteproc_mmap(remoteproc*, uint64_t*, uint64_t*, size_t, unsigned, metal_io_region**)
{
    return nullptr;
}

void remoteproc_add_mem(remoteproc*, remoteproc_mem*)
{
}

metal_io_region* remoteproc_get_io_with_pa(remoteproc*, uint64_t)
{
    return nullptr;
}

int remoteproc_set_rsc_table(remoteproc*, void*, size_t)
{
    return STUB_ENODEV;
}

virtio_device* remoteproc_create_virtio(remoteproc*, int, unsigned, void (*)(virtio_device*))
{
    return nullptr;
}

void remoteproc_remove_virtio(remoteproc*, virtio_device*)
{
}

int remoteproc_get_notification(remoteproc*, uint32_t)
{
    return 0;
}

void rpmsg_virtio_init_shm_pool(rpmsg_virtio_shm_pool*, void*, size_t)
{
}

// The rpmsg calls fail with the RPMSG_ERR codes of their own interface, not with STUB_ENODEV.
int rpmsg_init_vdev(rpmsg_virtio_device*, virtio_device*, rpmsg_ns_bind_cb, metal_io_region*,
                    rpmsg_virtio_shm_pool*)
{
    return RPMSG_ERR_INIT;
}

void rpmsg_deinit_vdev(rpmsg_virtio_device*)
{
}

rpmsg_device* rpmsg_virtio_get_rpmsg_device(rpmsg_virtio_device*)
{
    return nullptr;
}

int rpmsg_create_ept(rpmsg_endpoint*, rpmsg_device*, const char*, uint32_t, uint32_t, rpmsg_ept_cb,
                     rpmsg_ns_unbind_cb)
{
    return RPMSG_ERR_INIT;
}

void rpmsg_destroy_ept(rpmsg_endpoint*)
{
}

// An error and never a byte count, so no message can pass for sent.
int rpmsg_send_offchannel_raw(rpmsg_endpoint*, uint32_t, uint32_t, const void*, int, int)
{
    return RPMSG_ERR_DEV_STATE;
}
