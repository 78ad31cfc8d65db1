// SPDX-License-Identifier: GPL-2.0
/* dkx_videobuf.c itself, on the host stand-ins of videobuf_host_kernel.h. */
#include "videobuf_host_kernel.h"

#include "../dkx_videobuf.c"

#include "videobuf_host.h"

static struct platform_device host_pdev;

int videobuf_host_probe(void)
{
	// The device and line table are static, so leftovers of an earlier probe are wiped first; a
	// stale handler would make request_irq() abort.
	memset(&host_pdev, 0, sizeof(host_pdev));
	host_pdev.regs.start = 0x80000000u;
	host_pdev.regs.end = 0x8000ffffu;
	memset(videobuf_host_lines, 0, sizeof(videobuf_host_lines));
	videobuf_host_bad_user = NULL;
	return videobuf_driver.probe(&host_pdev);
}

void videobuf_host_remove(void)
{
	struct videobuf_device *vdev = platform_get_drvdata(&host_pdev);
	struct device *node;

	if (!vdev)
		return; /* the probe failed */
	// Taken before remove(), after which vdev may no longer be valid.
	node = vdev->device;
	videobuf_driver.remove(&host_pdev);
	free(node); /* device_destroy() of the stand-ins keeps it */
}

static struct inode *host_inode(void)
{
	static struct inode inode;

	// Refreshed on each call, because every probe may register another cdev.
	inode.i_cdev = videobuf_host_cdev;
	return &inode;
}

struct file *videobuf_host_open(void)
{
	struct file *f = calloc(1, sizeof(*f));

	// A refused open and a failed allocation both come back as NULL; the driver's error code is
	// dropped.
	if (f && videobuf_host_cdev->ops->open(host_inode(), f) != 0) {
		free(f);
		f = NULL;
	}
	return f;
}

int videobuf_host_release(struct file *f)
{
	int ret = videobuf_host_cdev->ops->release(host_inode(), f);

	free(f);
	return ret;
}

long videobuf_host_ioctl(struct file *f, unsigned int cmd, void *arg)
{
	return videobuf_host_cdev->ops->unlocked_ioctl(f, cmd, (unsigned long)(uintptr_t)arg);
}

long videobuf_host_read(struct file *f, void *buf, size_t count)
{
	// Each read starts at position 0, and whatever the driver stores there is discarded.
	loff_t pos = 0;

	return videobuf_host_cdev->ops->read(f, buf, count, &pos);
}

bool videobuf_host_pollpri(struct file *f)
{
	poll_table wait = { 0 };

	return (videobuf_host_cdev->ops->poll(f, &wait) & EPOLLPRI) != 0;
}

bool videobuf_host_interrupt(unsigned int channel, unsigned int n)
{
	struct videobuf_device *vdev = platform_get_drvdata(&host_pdev);
	// The channel is not range-checked here, so the caller must pass a valid index.
	int irq = vdev->channels[channel].irq;

	if (irq <= 0 || !videobuf_host_lines[irq].handler)
		return false;
	// With n = 0 a requested line still gives true, without running the handler.
	while (n--)
		videobuf_host_lines[irq].handler(irq, videobuf_host_lines[irq].cookie);
	return true;
}

void videobuf_host_set_count(unsigned int channel, uint32_t count)
{
	struct videobuf_device *vdev = platform_get_drvdata(&host_pdev);

	// Counts above INT_MAX are stored as negative ints: 0xffffffff becomes -1, and one more
	// interrupt through atomic_inc() brings 0, which lets a test cross the wrap.
	atomic_set(&vdev->channels[channel].irq_count, (int)count);
}

void videobuf_host_fault_at(const void *user)
{
	videobuf_host_bad_user = user;
}
