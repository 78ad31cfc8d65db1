/* SPDX-License-Identifier: GPL-2.0 WITH Linux-syscall-note */
/*
 * User interface of the dkx_videobuf driver: the ioctl requests on
 * "/dev/dkx_videobuf", their records, the mmap page offsets and the 16-byte
 * record that read() returns. Shared by the driver, the recorder and the
 * simulated board; valid C and C++.
 */
#ifndef DKX_VIDEOBUF_H
#define DKX_VIDEOBUF_H

#include <linux/ioctl.h>
#include <linux/types.h>

#define VIDEOBUF_DEVICE_NAME "dkx_videobuf"
#define VIDEOBUF_DEVICE_PATH "/dev/" VIDEOBUF_DEVICE_NAME

/*
 * Channels as the recorder uses them: 0 live-view writer, 1 slow-motion
 * writer, 2 live-view reader, 3 slow-motion reader. Only 1 and 3 have an
 * interrupt.
 */
#define VIDEOBUF_NUM_CHANNELS 4

/* mmap offsets are in pages of this size: 0..3 a channel buffer, 4 the registers */
#define VIDEOBUF_PAGE_SIZE 4096
#define VIDEOBUF_MMAP_REGS_PGOFF 4

/* Smallest buffer ALLOC_DMA hands out. */
#define VIDEOBUF_MIN_DMA_SIZE 4096

struct videobuf_dma_mem {
	__u32 channel;
	__u32 reserved;		/* ignored, returned unchanged */
	__u64 dma_addr;		/* bus address of the channel buffer */
	__u64 size;		/* bytes */
};

/* Interrupts per channel since this open file's previous read. */
struct videobuf_irq_counts {
	__u32 count[VIDEOBUF_NUM_CHANNELS];
};

#define VIDEOBUF_IOC_MAGIC 'V'

#define VIDEOBUF_IOC_GET_RESERVED_SIZE _IOR(VIDEOBUF_IOC_MAGIC, 0, __u64)
#define VIDEOBUF_IOC_ALLOC_DMA  _IOWR(VIDEOBUF_IOC_MAGIC, 1, struct videobuf_dma_mem)
#define VIDEOBUF_IOC_FREE_DMA   _IOW(VIDEOBUF_IOC_MAGIC, 2, struct videobuf_dma_mem)
#define VIDEOBUF_IOC_QUERY_DMA  _IOWR(VIDEOBUF_IOC_MAGIC, 3, struct videobuf_dma_mem)
#define VIDEOBUF_IOC_ENABLE_IRQ  _IOW(VIDEOBUF_IOC_MAGIC, 4, int)
#define VIDEOBUF_IOC_DISABLE_IRQ _IOW(VIDEOBUF_IOC_MAGIC, 5, int)

/* Highest request number the device knows. */
#define VIDEOBUF_IOC_MAXNR 5

/* The records and request values are fixed by deployed user space. */
#ifdef __cplusplus
#define VIDEOBUF_ABI_CHECK(cond, msg) static_assert(cond, msg)
#else
#define VIDEOBUF_ABI_CHECK(cond, msg) _Static_assert(cond, msg)
#endif

VIDEOBUF_ABI_CHECK(sizeof(struct videobuf_dma_mem) == 24, "videobuf_dma_mem is 24 bytes");
VIDEOBUF_ABI_CHECK(__builtin_offsetof(struct videobuf_dma_mem, dma_addr) == 8, "dma_addr at 8");
VIDEOBUF_ABI_CHECK(__builtin_offsetof(struct videobuf_dma_mem, size) == 16, "size at 16");
VIDEOBUF_ABI_CHECK(sizeof(struct videobuf_irq_counts) == 16, "videobuf_irq_counts is 16 bytes");
VIDEOBUF_ABI_CHECK(VIDEOBUF_IOC_GET_RESERVED_SIZE == 0x80085600u, "GET_RESERVED_SIZE value");
VIDEOBUF_ABI_CHECK(VIDEOBUF_IOC_ALLOC_DMA == 0xC0185601u, "ALLOC_DMA value");
VIDEOBUF_ABI_CHECK(VIDEOBUF_IOC_FREE_DMA == 0x40185602u, "FREE_DMA value");
VIDEOBUF_ABI_CHECK(VIDEOBUF_IOC_QUERY_DMA == 0xC0185603u, "QUERY_DMA value");
VIDEOBUF_ABI_CHECK(VIDEOBUF_IOC_ENABLE_IRQ == 0x40045604u, "ENABLE_IRQ value");
VIDEOBUF_ABI_CHECK(VIDEOBUF_IOC_DISABLE_IRQ == 0x40045605u, "DISABLE_IRQ value");

#undef VIDEOBUF_ABI_CHECK

#endif /* DKX_VIDEOBUF_H */
