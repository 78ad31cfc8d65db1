/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Interrupt accounting of dkx_videobuf that needs no kernel service: which
 * enable requests the line and which disable or release frees it, what a
 * read reports and when poll wakes a file. Free of kernel calls so that the
 * host unit tests run exactly this code.
 *
 * The driver calls the enable/disable/release steps with the channel lock
 * held; read and poll use only videobuf_unreported() on values they loaded
 * atomically.
 */
#ifndef VIDEOBUF_COUNTS_H
#define VIDEOBUF_COUNTS_H

#ifdef __KERNEL__
#include <linux/types.h>
#else
#include <stdbool.h>
#include <stdint.h>
#endif

/*
 * Interrupts of one channel that a file has not been told about yet. The
 * channel counter wraps at 2^32 and so does the difference; a channel the
 * file has not enabled reports nothing.
 */
static inline uint32_t videobuf_unreported(int file_enabled, uint32_t irq_count,
					   uint32_t last_count)
{
	return file_enabled > 0 ? irq_count - last_count : 0;
}

/* Whether poll wakes a file: a channel it enabled has counted since its last read. */
static inline bool videobuf_file_pending(const int *file_enabled, const uint32_t *irq_count,
					 const uint32_t *last_count, unsigned int channels)
{
	unsigned int c;

	for (c = 0; c < channels; c++)
		if (videobuf_unreported(file_enabled[c], irq_count[c], last_count[c]))
			return true;
	return false;
}

/*
 * An enable on a channel nobody uses must restart the count at 0 and
 * request the interrupt before videobuf_enable_done().
 */
static inline bool videobuf_enable_needs_line(int irq_users)
{
	return irq_users <= 0;
}

/*
 * An enable through a file succeeded. Returns true for the file's first
 * enable of the channel: its reports start from the channel's count now,
 * so a file that joins late never sees earlier interrupts.
 */
static inline bool videobuf_enable_done(int *irq_users, int *file_enabled)
{
	(*irq_users)++;
	return (*file_enabled)++ == 0;
}

/*
 * A disable through a file undoes one of its own enables. Returns the
 * users to drop: 0 when the file has none, so it cannot take away an
 * enable of another file.
 */
static inline int videobuf_disable(int *file_enabled)
{
	if (*file_enabled <= 0)
		return 0;
	(*file_enabled)--;
	return 1;
}

/* A released file gives up every enable it still holds on the channel. */
static inline int videobuf_release_enables(int *file_enabled)
{
	int n = *file_enabled > 0 ? *file_enabled : 0;

	*file_enabled = 0;
	return n;
}

/* Drops n users of a channel; true when the interrupt must be freed now. */
static inline bool videobuf_drop_users(int *irq_users, int n)
{
	if (*irq_users == 0 || n <= 0)
		return false;
	*irq_users -= n;
	if (*irq_users > 0)
		return false;
	*irq_users = 0;
	return true;
}

#endif /* VIDEOBUF_COUNTS_H */
