#include "link/resource_table.h"

// Its own section so that the linker scripts can place it and remoteproc
// can find it in the image.
__attribute__((used, section(".resource_table"), aligned(256)))
remote_resource_table resources = {
    1,                      // version
    1,                      // one entry
    {0, 0},
    {offsetof(remote_resource_table, type), 0, 0, 0, 0, 0, 0, 0},
    RSC_VDEV,
    VIRTIO_ID_RPMSG,
    0,                      // notify id
    VIRTIO_RPMSG_F_NS,
    0,                      // guest features
    0,                      // no config space
    0,                      // status
    2,                      // vrings
    {0, 0},
    {
        {FW_RSC_ADDR_ANY, 4096, 256, 1, 0},
        {FW_RSC_ADDR_ANY, 4096, 256, 2, 0},
    },
    {},
};

void* get_resource_table(int index, int* size)
{
    if (index != 0)
        return nullptr;
    if (size)
        *size = static_cast<int>(sizeof resources);
    return &resources;
}
