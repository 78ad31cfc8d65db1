// A defect-pixel table file as Linux's store hands it back ("dpc_table_N"),
// of any length and content, loaded into the live chain's ISP by the real
// chain_dpcc_load on the FPGA model with its defect block. The link device
// answers as the request facade does: 0 when the file fills the buffer, -1
// when shorter, -12 when longer. Beyond the sanitizers: the load succeeds
// (a file longer than a table is ignored like a bad header); entries are
// written only for a valid header of a file that fits, never beyond its
// count; the correction ends as the settings say.
//
// Input: byte 0 bit 0 the correction setting, bits 1-2 the orientation; the
// rest is the file.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/board.h"
#include "board/sys_access.h"
#include "chain/chain.h"
#include "chain/dpcc_tables.h"
#include "device/device.h"
#include "host/board_models.h"
#include "host/isp_block_models.h"
#include "isp/isp.h"
#include "link/rproc_facade.h"
#include "settings/settings.h"

#define check(cond)                                                             \
    do {                                                                        \
        if (!(cond)) {                                                          \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                       \
        }                                                                       \
    } while (0)

namespace {

const uint8_t* g_file;
size_t g_size;

int link_ioctl(device* d, uint32_t code, void* arg, uint32_t length)
{
    if (code == DEV_IOCTL_OPEN)
        d->flags |= DEV_FLAG_OPEN;
    if (code != RPROC_IOCTL_READ_FILE)
        return 0;
    if (length != sizeof(rproc_file_request))
        return -22;
    auto* req = static_cast<rproc_file_request*>(arg);
    if (g_size > req->size)
        return -12;
    std::memcpy(req->data, g_file, g_size);
    return g_size == req->size ? 0 : -1;
}

device g_link = {0, DEV_FLAG_NO_LOCK, nullptr, nullptr, link_ioctl, nullptr, nullptr, nullptr};

uint32_t word(size_t k)
{
    uint32_t w = 0;
    for (size_t b = 0; b < 4 && 4 * k + b < g_size; ++b)
        w |= static_cast<uint32_t>(g_file[4 * k + b]) << (8 * b);
    return w;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    board_models_reset();
    board_layer_reset();
    isp_reset_state();
    check(init_fpga_device() == 0);
    check(sys_access_register_device(SYS_DEV_RPROC, &g_link) == 0);
    check(isp_init(0, 0x80400000u, 0x80500000u, 0x80520000u, &g_chain[0].isp) == 0);
    g_system_settings.dpc_enable = data[0] & 1;
    const uint32_t orientation = (data[0] >> 1) & 3;
    g_file = data + 1;
    g_size = size - 1;
    for (uint32_t i = 0; i < DPCC_MAX_ENTRIES; ++i)
        defect_model_set_entry(i, 0x5);

    const int rc = chain_dpcc_load(orientation);
    check(rc == 0);
    {
        const uint32_t header = word(0);
        const uint32_t count = header & 0xffff;
        const bool valid =
            g_size <= DPCC_FILE_MAX && (header >> 16) == DPCC_MAGIC && count <= DPCC_MAX_ENTRIES;
        for (uint32_t i = 0; i < DPCC_MAX_ENTRIES; ++i) {
            const uint32_t want = valid && i < count ? word(i + 1) & 0x07FF1FFFu : 0x5u;
            check(defect_model_entry(i) == want);
        }
        const uint32_t on = g_system_settings.dpc_enable;
        check((fpga_model_peek(0x80522900u) & 1) == on);
        check(((fpga_model_peek(0x8052295cu) >> 1) & 1) == on);
    }
    sys_access_unregister_device(SYS_DEV_RPROC);
    g_chain[0] = chain_ctx{};
    return 0;
}
