/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The driver's own source built for the host (videobuf_driver_host.c): a
 * probed device, files opened through its file operations, interrupts
 * raised through the handlers it requested, and user addresses that fault.
 */
#ifndef VIDEOBUF_HOST_H
#define VIDEOBUF_HOST_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct file;

/* Probes a fresh device (interrupt lines "wr-ch1" and "rd-ch1"); 0 or the probe's error. */
int videobuf_host_probe(void);
/* Removes it; every file must be released first. */
void videobuf_host_remove(void);

/* The file operations, through the table the driver registered. */
struct file *videobuf_host_open(void);
int videobuf_host_release(struct file *f);
long videobuf_host_ioctl(struct file *f, unsigned int cmd, void *arg);
long videobuf_host_read(struct file *f, void *buf, size_t count);
bool videobuf_host_pollpri(struct file *f);

/* Runs the requested handler of a channel's line n times; false when the line is not requested. */
bool videobuf_host_interrupt(unsigned int channel, unsigned int n);
/* The channel's interrupt count, as if that many interrupts had come. */
void videobuf_host_set_count(unsigned int channel, uint32_t count);
/* Copies to and from this user address fail (NULL: only NULL does). */
void videobuf_host_fault_at(const void *user);

#ifdef __cplusplus
}
#endif

#endif /* VIDEOBUF_HOST_H */
