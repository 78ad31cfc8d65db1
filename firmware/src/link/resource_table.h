#pragma once
// The resource table that Linux's remoteproc reads from the loaded image:
// one virtio RPMsg device with two vrings whose addresses the host chooses.

#include <cstddef>
#include <cstdint>

struct fw_rsc_vdev_vring {
    uint32_t da;
    uint32_t align;
    uint32_t num;
    uint32_t notifyid;
    uint32_t reserved;
};

struct remote_resource_table {
    uint32_t version;
    uint32_t num;
    uint32_t reserved[2];
    uint32_t offset[8];
    // The virtio device entry.
    uint32_t type;
    uint32_t id;
    uint32_t notifyid;
    uint32_t dfeatures;
    uint32_t gfeatures;
    uint32_t config_len;
    uint8_t status;
    uint8_t num_of_vrings;
    uint8_t vdev_reserved[2];
    fw_rsc_vdev_vring vring[2];
    uint8_t padding[140];
};

// Every build: the table is 256 bytes with the entry at 48 and the vrings at
// 76 and 96, as remoteproc reads it.
static_assert(sizeof(remote_resource_table) == 256, "resource table is 256 bytes");
static_assert(offsetof(remote_resource_table, type) == 48, "vdev entry at 48");
static_assert(offsetof(remote_resource_table, status) == 72, "vdev status at 72");
static_assert(offsetof(remote_resource_table, vring) == 76, "vring 0 at 76");
static_assert(offsetof(remote_resource_table, vring[1]) == 96, "vring 1 at 96");

constexpr size_t RSC_TABLE_SIZE = sizeof(remote_resource_table);
constexpr uint32_t RSC_VDEV = 3;
constexpr uint32_t VIRTIO_ID_RPMSG = 7;
constexpr uint32_t VIRTIO_RPMSG_F_NS = 1;     // name service announcements
constexpr uint32_t FW_RSC_ADDR_ANY = 0xffffffffu;

extern remote_resource_table resources;

// The table and its size for index 0; null for any other index.
void* get_resource_table(int index, int* size);
