// SPDX-License-Identifier: GPL-2.0
/*
 * dkx_videobuf: user-space access to the FPGA's video DMA.
 *
 * Hands out coherent DMA buffers for four channels from the reserved-memory
 * pool of the device, maps them and the FPGA register window into the
 * recorder, and turns the writer and reader frame interrupts into counters
 * that the recorder waits for with poll (POLLPRI) and collects with read.
 * The driver never touches an FPGA register: the recorder programs the
 * hardware through the mapped window.
 */

#include <linux/atomic.h>
#include <linux/capability.h>
#include <linux/cdev.h>
#include <linux/device.h>
#include <linux/dma-mapping.h>
#include <linux/fs.h>
#include <linux/interrupt.h>
#include <linux/mm.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/of.h>
#include <linux/of_address.h>
#include <linux/of_reserved_mem.h>
#include <linux/platform_device.h>
#include <linux/poll.h>
#include <linux/refcount.h>
#include <linux/slab.h>
#include <linux/uaccess.h>
#include <linux/version.h>
#include <linux/wait.h>

#include "dkx_videobuf.h"
#include "videobuf_counts.h"

// State of one DMA channel, shared by all open files. The buffer belongs to the channel and not to
// the file that allocated it: closing a file leaves it in place, and it goes only through the free
// request or at teardown.
struct videobuf_channel {
	struct mutex lock;	/* irq_users, the buffer fields, mmap_count */
	int irq;		/* 0: the channel has no interrupt */
	int irq_users;		/* enables over all open files */
	atomic_t irq_count;	/* since the interrupt was last requested; wraps */
	void *cpu_addr;
	dma_addr_t dma_addr;	/* the channel holds a buffer while this is not 0 */
	u64 size;
	int mmap_count;
	// Points at the device's single wait queue, so the interrupt handler can wake sleepers with
	// nothing but its channel pointer.
	wait_queue_head_t *wque;
};

struct videobuf_device {
	// The character device, used for messages. DMA calls must use pdev->dev instead, since that is
	// the device the reserved pool is attached to.
	struct device *device;
	struct class *class;
	struct cdev cdev;
	struct platform_device *pdev;
	struct videobuf_channel channels[VIDEOBUF_NUM_CHANNELS];
	dev_t devt;
	u64 reserved_size;
	phys_addr_t regs_start;
	u64 regs_len;
	wait_queue_head_t wque;
};

// State of one open file. Each file keeps its own last_count per channel, so several files can
// follow the same interrupt without taking counts from each other.
struct videobuf_file {
	struct videobuf_device *device;
	/*
	 * last_count moves only by compare-and-exchange so that two reads on
	 * one file never report an interrupt twice. irq_enabled and mmap_count
	 * change under the channel lock; read and poll only load irq_enabled.
	 */
	atomic_t last_count[VIDEOBUF_NUM_CHANNELS];
	int mmap_count[VIDEOBUF_NUM_CHANNELS];
	int irq_enabled[VIDEOBUF_NUM_CHANNELS];
};

/* Shared by the pieces of a split mapping; freed with the last of them. */
struct videobuf_vma_priv {
	// The device is kept here for the channel lookup in the open and close callbacks; the file is
	// found through the vma, which holds a reference on it.
	struct videobuf_device *device;
	int channel;
	refcount_t refs;
};

// Names looked up in the device tree, indexed by channel. Channels 0 and 2 have none: they can
// hold a buffer, but enabling their interrupt returns -ENODEV.
static const char *const irq_names[VIDEOBUF_NUM_CHANNELS] = {
	NULL, "wr-ch1", NULL, "rd-ch1"
};

// Runs in hard interrupt context and takes no lock; the counter is atomic for that reason. The
// count goes up before the wakeup, so a woken poll finds it.
static irqreturn_t videobuf_isr(int irq, void *cookie)
{
	struct videobuf_channel *ch = cookie;

	/* The lines are edge-triggered: nothing to acknowledge at the FPGA. */
	atomic_inc(&ch->irq_count);
	wake_up_interruptible(ch->wque);
	return IRQ_HANDLED;
}

/*
 * Drops n users of a channel's interrupt; the last one frees it. Called
 * with the channel lock held, which also covers the file's own enable
 * count, so two disables on one file cannot both drop its last enable.
 */
static void videobuf_irq_off(struct videobuf_channel *ch, int n)
{
	lockdep_assert_held(&ch->lock);
	// free_irq() waits for a running handler to finish. That is fine under the channel lock
	// because the handler never takes it.
	if (videobuf_drop_users(&ch->irq_users, n))
		free_irq(ch->irq, ch);
}

// Adds one enable for this file. The interrupt line is requested only when the channel has no user
// yet, and a buffer must exist first; videobuf_free_dma() in turn refuses while users remain, so
// the interrupt is never on without a buffer.
static int videobuf_enable_irq(struct videobuf_file *vf, unsigned int c)
{
	struct videobuf_channel *ch;
	int ret = 0;

	if (c >= VIDEOBUF_NUM_CHANNELS)
		return -EINVAL;
	ch = &vf->device->channels[c];
	if (!ch->irq)
		return -ENODEV;

	mutex_lock(&ch->lock);
	if (!ch->dma_addr) {
		ret = -ENODEV;
		goto out;
	}
	if (videobuf_enable_needs_line(ch->irq_users)) {
		// Reset before the request, because the handler may run as soon as request_irq() succeeds.
		// IRQF_NO_THREAD keeps the handler in hard interrupt context even where the kernel forces
		// threaded handlers.
		atomic_set(&ch->irq_count, 0);
		ret = request_irq(ch->irq, videobuf_isr, IRQF_NO_THREAD, "videobuf", ch);
		if (ret)
			goto out;
	}
	// Runs only after a successful request, so a failure leaves both counts untouched. Setting
	// last_count to the present count keeps interrupts from before this enable from being reported
	// to the file.
	if (videobuf_enable_done(&ch->irq_users, &vf->irq_enabled[c]))
		atomic_set(&vf->last_count[c], atomic_read(&ch->irq_count));
out:
	mutex_unlock(&ch->lock);
	return ret;
}

static int videobuf_disable_irq(struct videobuf_file *vf, unsigned int c)
{
	struct videobuf_channel *ch;
	int n;

	if (c >= VIDEOBUF_NUM_CHANNELS)
		return -EINVAL;
	ch = &vf->device->channels[c];

	mutex_lock(&ch->lock);
	// The file's own count decides how many channel users are dropped, so a file cannot give up
	// enables that belong to another one.
	n = videobuf_disable(&vf->irq_enabled[c]);
	videobuf_irq_off(ch, n);
	mutex_unlock(&ch->lock);
	return 0;
}

// Never sleeps: it returns a count for every channel, 0 where nothing is new, and marks those
// interrupts as reported. The caller waits with poll and must ask for exactly one whole record.
static ssize_t videobuf_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct videobuf_file *vf = file->private_data;
	struct videobuf_device *vdev = vf->device;
	struct videobuf_irq_counts counts = { { 0 } };
	unsigned int c;

	if (count != sizeof(counts))
		return -EINVAL;

	for (c = 0; c < VIDEOBUF_NUM_CHANNELS; c++) {
		int enabled = READ_ONCE(vf->irq_enabled[c]);
		u32 last, now, n;

		// Claims the new interrupts without a lock. With last 7 and now 10 a read claims 3 by
		// moving last_count to 10; if a second read got there first, the exchange fails, the loop
		// reloads 10 and finds nothing left to claim.
		do {
			last = atomic_read(&vf->last_count[c]);
			now = atomic_read(&vdev->channels[c].irq_count);
			n = videobuf_unreported(enabled, now, last);
		} while (n && atomic_cmpxchg(&vf->last_count[c], last, now) != last);
		counts.count[c] = n;
	}

	if (copy_to_user(buf, &counts, sizeof(counts))) {
		/* Nothing reached the caller: its next read reports these again. */
		for (c = 0; c < VIDEOBUF_NUM_CHANNELS; c++)
			atomic_sub(counts.count[c], &vf->last_count[c]);
		return -EFAULT;
	}
	return sizeof(counts);
}

static __poll_t videobuf_poll(struct file *file, poll_table *wait)
{
	struct videobuf_file *vf = file->private_data;
	struct videobuf_device *vdev = vf->device;
	int enabled[VIDEOBUF_NUM_CHANNELS];
	u32 now[VIDEOBUF_NUM_CHANNELS], last[VIDEOBUF_NUM_CHANNELS];
	unsigned int c;

	// Joining the wait queue comes before the counters are sampled. The other way round, an
	// interrupt between the two steps would wake nobody and poll could sleep on it.
	poll_wait(file, &vdev->wque, wait);

	for (c = 0; c < VIDEOBUF_NUM_CHANNELS; c++) {
		enabled[c] = READ_ONCE(vf->irq_enabled[c]);
		// Loaded before the interrupt count: in the opposite order a read on the same file could
		// move last_count past the older sample, and the difference would wrap to a huge number.
		last[c] = atomic_read(&vf->last_count[c]);
		now[c] = atomic_read(&vdev->channels[c].irq_count);
	}
	return videobuf_file_pending(enabled, now, last, VIDEOBUF_NUM_CHANNELS) ? EPOLLPRI : 0;
}

// Gives the channel a buffer, or hands back the one it has when the size is the same. Allocations
// are not counted, so a single free request releases the buffer however many callers asked for it.
static long videobuf_alloc_dma(struct videobuf_device *vdev, struct videobuf_dma_mem *mem)
{
	struct videobuf_channel *ch;
	long ret = 0;

	if (mem->channel >= VIDEOBUF_NUM_CHANNELS || mem->size < VIDEOBUF_MIN_DMA_SIZE)
		return -EINVAL;
	ch = &vdev->channels[mem->channel];

	// Copies from and to user space stay outside this lock. The mmap path takes it with the
	// process's memory map locked, and a page fault during a copy needs the memory map, so copying
	// under the lock could deadlock.
	mutex_lock(&ch->lock);
	if (ch->dma_addr) {
		if (ch->size == mem->size) {
			mem->dma_addr = ch->dma_addr;
		} else {
			dev_err(vdev->device, "A buffer of different size is already mapped for the channel.\n");
			ret = -EBUSY;
		}
		goto out;
	}

	/*
	 * A size that does not fit size_t (32-bit kernels) cannot be held.
	 * No allocator warning: ours below says what failed.
	 */
	ch->cpu_addr = NULL;
	if (mem->size <= SIZE_MAX)
		ch->cpu_addr = dma_alloc_coherent(&vdev->pdev->dev, mem->size, &ch->dma_addr,
						  GFP_KERNEL | __GFP_NOWARN);
	if (!ch->cpu_addr) {
		// Restores the rule that a nonzero dma_addr means a buffer is held, whatever the failed
		// attempt left there.
		ch->dma_addr = 0;
		dev_err(vdev->device, "Cannot request 0x%llx bytes of DMAable memory for channel %d.\n",
			(unsigned long long)mem->size, (int)mem->channel);
		ret = -ENOMEM;
		goto out;
	}
	ch->size = mem->size;
	mem->dma_addr = ch->dma_addr;
out:
	mutex_unlock(&ch->lock);
	return ret;
}

// The caller must name the exact size and address it was given. The buffer is released only when
// no file has the interrupt enabled and no mapping remains; otherwise the hardware mapping is kept
// and the caller gets -EBUSY.
static long videobuf_free_dma(struct videobuf_device *vdev, const struct videobuf_dma_mem *mem)
{
	struct videobuf_channel *ch;
	long ret = 0;

	if (mem->channel >= VIDEOBUF_NUM_CHANNELS)
		return -EINVAL;
	ch = &vdev->channels[mem->channel];

	mutex_lock(&ch->lock);
	if (!ch->size) {
		dev_err(vdev->device, "Trying to unmap DMA memory that hasn't been mapped before.\n");
		ret = -ENODEV;
	} else if (ch->size != mem->size) {
		dev_err(vdev->device, "Invalid length of DMA memory for given channel.\n");
		ret = -EINVAL;
	} else if (ch->dma_addr != mem->dma_addr) {
		dev_err(vdev->device, "Invalid address of DMA memory for given channel.\n");
		ret = -EINVAL;
	} else if (ch->irq_users) {
		dev_err(vdev->device, "DMA memory is still being written to (IRQ is still enabled).\n");
		ret = -EBUSY;
	} else if (ch->mmap_count) {
		dev_err(vdev->device, "DMA memory is still mapped to user-space.\n");
		ret = -EBUSY;
	} else {
		dma_free_coherent(&vdev->pdev->dev, ch->size, ch->cpu_addr, ch->dma_addr);
		ch->cpu_addr = NULL;
		ch->dma_addr = 0;
		ch->size = 0;
	}
	mutex_unlock(&ch->lock);
	return ret;
}

// The channel number must already be checked by the caller. A channel without a buffer reports
// address 0 and size 0.
static void videobuf_query_dma(struct videobuf_device *vdev, struct videobuf_dma_mem *mem)
{
	struct videobuf_channel *ch = &vdev->channels[mem->channel];

	mutex_lock(&ch->lock);
	mem->dma_addr = ch->dma_addr;
	mem->size = ch->size;
	mutex_unlock(&ch->lock);
}

#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 0, 0)
// Kernel 5.0 dropped the access type argument of access_ok().
#define videobuf_access_ok(write, addr, size) access_ok(addr, size)
#else
#define videobuf_access_ok(write, addr, size) \
	access_ok((write) ? VERIFY_WRITE : VERIFY_READ, addr, size)
#endif

static long videobuf_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct videobuf_file *vf = file->private_data;
	struct videobuf_device *vdev = vf->device;
	void __user *argp = (void __user *)arg;
	struct videobuf_dma_mem mem;
	size_t size = _IOC_SIZE(cmd);
	int channel;
	long ret;

	if (_IOC_TYPE(cmd) != VIDEOBUF_IOC_MAGIC) {
		dev_err(vdev->device, "IOCTL command magic number does not match.\n");
		return -ENOTTY;
	}
	if (_IOC_NR(cmd) > VIDEOBUF_IOC_MAXNR) {
		dev_err(vdev->device, "IOCTL command is out of range for this device.\n");
		return -ENOTTY;
	}
	// The direction bits are seen from user space: _IOC_READ means the driver writes to the
	// argument, hence the write check.
	if (_IOC_DIR(cmd) & _IOC_READ) {
		if (!videobuf_access_ok(1, argp, size)) {
			dev_err(vdev->device, "Argument address %p, size %zu cannot be written to.\n",
				argp, size);
			return -EFAULT;
		}
	} else if (_IOC_DIR(cmd) & _IOC_WRITE) {
		if (!videobuf_access_ok(0, argp, size)) {
			dev_err(vdev->device, "Argument address %p, size %zu cannot be read from.\n",
				argp, size);
			return -EFAULT;
		}
	}

	// Compares the whole command word, which includes the argument size, so a command built with a
	// different record size ends in -ENOTTY.
	switch (cmd) {
	case VIDEOBUF_IOC_GET_RESERVED_SIZE:
		if (copy_to_user(argp, &vdev->reserved_size, sizeof(vdev->reserved_size)))
			return -EFAULT;
		return 0;

	case VIDEOBUF_IOC_ALLOC_DMA:
	case VIDEOBUF_IOC_QUERY_DMA:
		if (copy_from_user(&mem, argp, sizeof(mem)))
			return -EFAULT;
		if (cmd == VIDEOBUF_IOC_ALLOC_DMA) {
			ret = videobuf_alloc_dma(vdev, &mem);
		} else if (mem.channel >= VIDEOBUF_NUM_CHANNELS) {
			ret = -EINVAL;
		} else {
			videobuf_query_dma(vdev, &mem);
			ret = 0;
		}
		/* The caller gets its record back whatever happened. */
		if (copy_to_user(argp, &mem, sizeof(mem)))
			return -EFAULT;
		return ret;

	case VIDEOBUF_IOC_FREE_DMA:
		if (copy_from_user(&mem, argp, sizeof(mem)))
			return -EFAULT;
		return videobuf_free_dma(vdev, &mem);

	case VIDEOBUF_IOC_ENABLE_IRQ:
	case VIDEOBUF_IOC_DISABLE_IRQ:
		if (get_user(channel, (int __user *)argp))
			return -EFAULT;
		// The cast turns a negative channel into a huge one, -1 into 4294967295, so the single
		// upper bound check in the callee also rejects negatives.
		if (cmd == VIDEOBUF_IOC_ENABLE_IRQ)
			return videobuf_enable_irq(vf, (unsigned int)channel);
		return videobuf_disable_irq(vf, (unsigned int)channel);

	default:
		return -ENOTTY;
	}
}

// Called when an existing mapping is split or duplicated, not for the first mmap, which does its
// own counting. Unmapping the middle of a buffer splits it into three pieces and closes one,
// leaving a count of 2.
static void videobuf_vma_open(struct vm_area_struct *vma)
{
	struct videobuf_vma_priv *priv = vma->vm_private_data;
	struct videobuf_file *vf = vma->vm_file->private_data;
	struct videobuf_channel *ch = &priv->device->channels[priv->channel];

	refcount_inc(&priv->refs);
	mutex_lock(&ch->lock);
	ch->mmap_count++;
	vf->mmap_count[priv->channel]++;
	mutex_unlock(&ch->lock);
}

// Undoes one count taken by videobuf_mmap() or videobuf_vma_open(). The buffer can be freed only
// after the last piece has gone through here.
static void videobuf_vma_close(struct vm_area_struct *vma)
{
	struct videobuf_vma_priv *priv = vma->vm_private_data;
	struct videobuf_file *vf = vma->vm_file->private_data;
	struct videobuf_channel *ch = &priv->device->channels[priv->channel];

	mutex_lock(&ch->lock);
	if (vf->mmap_count[priv->channel] > 0)
		vf->mmap_count[priv->channel]--;
	if (ch->mmap_count > 0)
		ch->mmap_count--;
	mutex_unlock(&ch->lock);

	// Done after the unlock; ch lies in the device structure, so it does not depend on priv.
	if (refcount_dec_and_test(&priv->refs))
		kfree(priv);
}

static const struct vm_operations_struct videobuf_vm_ops = {
	.open = videobuf_vma_open,
	.close = videobuf_vma_close,
};

#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 3, 0)
// From kernel 6.3 vm_flags may be changed only through these helpers; older kernels write the
// field directly.
#define videobuf_vm_flags_set(vma, f)   vm_flags_set(vma, f)
#define videobuf_vm_flags_clear(vma, f) vm_flags_clear(vma, f)
#else
#define videobuf_vm_flags_set(vma, f)   ((vma)->vm_flags |= (f))
#define videobuf_vm_flags_clear(vma, f) ((vma)->vm_flags &= ~(f))
#endif

// Maps the register window from its start; a shorter length than the window is accepted. These
// mappings are not counted, so they never keep a DMA buffer from being freed.
static int videobuf_mmap_regs(struct videobuf_device *vdev, struct vm_area_struct *vma)
{
	unsigned long len = vma->vm_end - vma->vm_start;

	if (len > vdev->regs_len) {
		dev_err(vdev->device, "Requested register space length is larger than available for the device.\n");
		return -EINVAL;
	}
	// Clearing VM_MAYEXEC as well stops a later mprotect() from making the registers executable.
	// The page protection below is derived from the flags, so it has to come after this.
	videobuf_vm_flags_clear(vma, VM_EXEC | VM_MAYEXEC);
	vma->vm_page_prot = pgprot_noncached(vm_get_page_prot(vma->vm_flags));
	return vm_iomap_memory(vma, vdev->regs_start, vdev->regs_len);
}

// The page offset picks the target: with 4096-byte pages, byte offset 4096 selects channel 1, and
// VIDEOBUF_MMAP_REGS_PGOFF selects the registers. A channel needs a buffer at least as long as the
// mapping.
static int videobuf_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct videobuf_file *vf = file->private_data;
	struct videobuf_device *vdev = vf->device;
	unsigned long pgoff = vma->vm_pgoff;
	unsigned long len = vma->vm_end - vma->vm_start;
	struct videobuf_vma_priv *priv;
	struct videobuf_channel *ch;
	int ret;

	/*
	 * The offset only selects the target. Both vm_iomap_memory() and
	 * dma_mmap_coherent() read vm_pgoff as an offset into the target, and
	 * every mapping starts at the target's first byte.
	 */
	vma->vm_pgoff = 0;
	if (pgoff > VIDEOBUF_MMAP_REGS_PGOFF) {
		dev_err(vdev->device, "Invalid 'offset' specified for mmap.\n");
		return -EINVAL;
	}
	if (pgoff == VIDEOBUF_MMAP_REGS_PGOFF)
		return videobuf_mmap_regs(vdev, vma);

	priv = kzalloc(sizeof(*priv), GFP_KERNEL);
	if (!priv) {
		dev_err(vdev->device, "Failed to allocate mmap() private data.\n");
		return -ENOMEM;
	}
	priv->device = vdev;
	priv->channel = pgoff;
	refcount_set(&priv->refs, 1);

	ch = &vdev->channels[pgoff];
	// Held from the buffer check until the mapping is counted, so that a free request cannot
	// release the buffer in between.
	mutex_lock(&ch->lock);
	if (!ch->dma_addr) {
		dev_err(vdev->device, "Need to allocate a DMA memory for the channel beforehand.\n");
		ret = -ENODEV;
		goto err;
	}
	if (len > ch->size) {
		dev_err(vdev->device, "The requested mmap size is larger than the allocated DMA memory.\n");
		ret = -ENOMEM;
		goto err;
	}
	ret = dma_mmap_coherent(&vdev->pdev->dev, vma, ch->cpu_addr, ch->dma_addr, len);
	if (ret) {
		dev_err(vdev->device, "Failed to expose the DMA memory to userspace.\n");
		goto err;
	}
	ch->mmap_count++;
	vf->mmap_count[pgoff]++;
	// Set only once nothing can fail any more. On the error path the vma has no close callback,
	// which is why priv is freed by hand there.
	vma->vm_ops = &videobuf_vm_ops;
	vma->vm_private_data = priv;
	// VM_DONTCOPY keeps the mapping out of forked children, and VM_DONTDUMP keeps the frames out
	// of core dumps.
	videobuf_vm_flags_set(vma, VM_LOCKED | VM_DONTCOPY | VM_DONTDUMP);
	mutex_unlock(&ch->lock);
	return 0;

err:
	mutex_unlock(&ch->lock);
	kfree(priv);
	return ret;
}

static int videobuf_open(struct inode *inode, struct file *file)
{
	struct videobuf_device *vdev = container_of(inode->i_cdev, struct videobuf_device, cdev);
	struct videobuf_file *vf;

	if (!capable(CAP_SYS_ADMIN)) {
		dev_err(vdev->device, "Only root can open this device.");
		return -EACCES;
	}
	// Zeroed memory means a new file starts with no enables and no mappings.
	vf = kzalloc(sizeof(*vf), GFP_KERNEL);
	if (!vf) {
		dev_err(vdev->device, "Cannot allocate private data for open()\n");
		return -ENOMEM;
	}
	vf->device = vdev;
	file->private_data = vf;
	return 0;
}

/*
 * Runs only after the last mapping made through this file is gone (each
 * holds the file), so there is never a mapping left to refuse for: drop the
 * file's remaining enables and free it.
 */
static int videobuf_release(struct inode *inode, struct file *file)
{
	struct videobuf_file *vf = file->private_data;
	unsigned int c;

	for (c = 0; c < VIDEOBUF_NUM_CHANNELS; c++) {
		struct videobuf_channel *ch = &vf->device->channels[c];

		mutex_lock(&ch->lock);
		// The file's remaining enables come off the channel's user count in one step; the
		// interrupt stays on if another file still uses it.
		videobuf_irq_off(ch, videobuf_release_enables(&vf->irq_enabled[c]));
		mutex_unlock(&ch->lock);
	}
	kfree(vf);
	return 0;
}

static const struct file_operations videobuf_fops = {
	.owner = THIS_MODULE,
	.read = videobuf_read,
	.poll = videobuf_poll,
	.unlocked_ioctl = videobuf_ioctl,
	.mmap = videobuf_mmap,
	.open = videobuf_open,
	.release = videobuf_release,
};

// Registers number, class, node and cdev in that order and unwinds in reverse on failure. Opens
// can arrive as soon as cdev_add() succeeds, so the channels must be set up before this is called.
static int videobuf_chrdev_init(struct videobuf_device *vdev)
{
	struct device *dev = &vdev->pdev->dev;
	int ret;

	ret = alloc_chrdev_region(&vdev->devt, 0, 1, VIDEOBUF_DEVICE_NAME);
	if (ret) {
		dev_err(dev, "Unable to allocate character device region.\n");
		return ret;
	}

#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 4, 0)
	vdev->class = class_create(VIDEOBUF_DEVICE_NAME);
#else
	vdev->class = class_create(THIS_MODULE, VIDEOBUF_DEVICE_NAME);
#endif
	if (IS_ERR(vdev->class)) {
		dev_err(dev, "Unable to create a device class.\n");
		ret = PTR_ERR(vdev->class);
		goto err_region;
	}

	vdev->device = device_create(vdev->class, NULL, vdev->devt, NULL, VIDEOBUF_DEVICE_NAME);
	if (IS_ERR(vdev->device)) {
		// Logged on the platform device, because vdev->device holds an error pointer here.
		dev_err(dev, "Unable to create a device.\n");
		ret = PTR_ERR(vdev->device);
		goto err_class;
	}

	cdev_init(&vdev->cdev, &videobuf_fops);
	vdev->cdev.owner = THIS_MODULE;
	ret = cdev_add(&vdev->cdev, vdev->devt, 1);
	if (ret) {
		dev_err(vdev->device, "Unable to add a character device.\n");
		goto err_device;
	}
	return 0;

err_device:
	device_destroy(vdev->class, vdev->devt);
err_class:
	class_destroy(vdev->class);
err_region:
	unregister_chrdev_region(vdev->devt, 1);
	return ret;
}

// Takes no channel locks, so no file may be open any more. Buffers that user space never freed are
// released here, since closing a file does not do it.
static void videobuf_chrdev_exit(struct videobuf_device *vdev)
{
	unsigned int c;

	device_destroy(vdev->class, vdev->devt);
	class_destroy(vdev->class);
	cdev_del(&vdev->cdev);
	unregister_chrdev_region(vdev->devt, 1);

	for (c = 0; c < VIDEOBUF_NUM_CHANNELS; c++) {
		struct videobuf_channel *ch = &vdev->channels[c];

		if (!ch->dma_addr)
			continue;
		dma_free_coherent(&vdev->pdev->dev, ch->size, ch->cpu_addr, ch->dma_addr);
		ch->cpu_addr = NULL;
		ch->dma_addr = 0;
		ch->size = 0;
	}
}

// Reads the pool's size from the node that memory-region points to. of_parse_phandle() takes a
// reference on that node, so each path after the null check has to put it.
static int videobuf_reserved_size(struct device_node *np, u64 *size)
{
	struct device_node *rnode = of_parse_phandle(np, "memory-region", 0);
#if LINUX_VERSION_CODE >= KERNEL_VERSION(4, 20, 0)
	struct reserved_mem *rmem;
#else
	struct resource res;
#endif

	if (!rnode)
		return -ENODEV;
#if LINUX_VERSION_CODE >= KERNEL_VERSION(4, 20, 0)
	rmem = of_reserved_mem_lookup(rnode);
	of_node_put(rnode);
	if (!rmem)
		return -ENODEV;
	*size = rmem->size;
#else
	if (of_address_to_resource(rnode, 0, &res)) {
		of_node_put(rnode);
		return -ENODEV;
	}
	of_node_put(rnode);
	*size = resource_size(&res);
#endif
	return 0;
}

static int videobuf_get_irq(struct platform_device *pdev, const char *name)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 5, 0)
	// The optional variant logs nothing when the interrupt is missing; probe still treats that as
	// an error.
	return platform_get_irq_byname_optional(pdev, name);
#else
	return platform_get_irq_byname(pdev, name);
#endif
}

// Only looks the interrupts up; they are requested at the first enable. The register window is
// recorded for mmap and not mapped into the kernel.
static int videobuf_probe(struct platform_device *pdev)
{
	struct videobuf_device *vdev;
	struct resource *res;
	unsigned int c;
	int ret;

	vdev = kzalloc(sizeof(*vdev), GFP_KERNEL);
	if (!vdev) {
		dev_err(&pdev->dev, "Unable to allocate the VIDEOBUF device structure.\n");
		return -ENOMEM;
	}
	vdev->pdev = pdev;

	res = platform_get_resource(pdev, IORESOURCE_MEM, 0);
	if (!res) {
		dev_err(&pdev->dev, "Unable to find register I/O region.\n");
		ret = -ENOMEM;
		goto err_free;
	}
	vdev->regs_start = res->start;
	vdev->regs_len = resource_size(res);

	ret = videobuf_reserved_size(pdev->dev.of_node, &vdev->reserved_size);
	if (ret) {
		dev_err(&pdev->dev, "Failed to find memory-region for the device.\n");
		goto err_free;
	}

	// From here on, coherent allocations for pdev->dev come from the reserved region.
	ret = of_reserved_mem_device_init_by_idx(&pdev->dev, pdev->dev.of_node, 0);
	if (ret) {
		dev_err(&pdev->dev, "Unable to claim reserved memory.\n");
		goto err_free;
	}

	/* The FPGA's DMA engines address 32 bits; a platform without that keeps its default. */
	(void)dma_set_coherent_mask(&pdev->dev, DMA_BIT_MASK(32));

	init_waitqueue_head(&vdev->wque);
	for (c = 0; c < VIDEOBUF_NUM_CHANNELS; c++) {
		struct videobuf_channel *ch = &vdev->channels[c];

		// Done before the name check, because channels without an interrupt still use their lock
		// for buffers and mappings.
		mutex_init(&ch->lock);
		atomic_set(&ch->irq_count, 0);
		ch->wque = &vdev->wque;
		if (!irq_names[c])
			continue;
		ret = videobuf_get_irq(pdev, irq_names[c]);
		// 0 is refused too, since irq 0 marks a channel without an interrupt. Negative codes are
		// passed on unchanged, so a deferred probe can be retried.
		if (ret <= 0) {
			ret = ret ? ret : -ENXIO;
			goto err_reserved;
		}
		ch->irq = ret;
	}

	ret = videobuf_chrdev_init(vdev);
	if (ret)
		goto err_reserved;

	// Only teardown reads this; the file operations find the device through the inode's cdev.
	platform_set_drvdata(pdev, vdev);
	return 0;

err_reserved:
	of_reserved_mem_device_release(&pdev->dev);
err_free:
	kfree(vdev);
	return ret;
}

static void videobuf_teardown(struct platform_device *pdev)
{
	struct videobuf_device *vdev = platform_get_drvdata(pdev);

	/* The channel buffers come from the claimed pool: free them first. */
	videobuf_chrdev_exit(vdev);
	of_reserved_mem_device_release(&pdev->dev);
	kfree(vdev);
}

#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 11, 0)
// Platform remove callbacks return void from kernel 6.11.
static void videobuf_remove(struct platform_device *pdev)
{
	videobuf_teardown(pdev);
}
#else
static int videobuf_remove(struct platform_device *pdev)
{
	videobuf_teardown(pdev);
	return 0;
}
#endif

static const struct of_device_id videobuf_compatible_of_ids[] = {
	{ .compatible = "qmz,dorniket_kx_videobuf" },
	{ }
};
// Exports the match table so that the module can be loaded automatically for a matching device
// tree node.
MODULE_DEVICE_TABLE(of, videobuf_compatible_of_ids);

static struct platform_driver videobuf_driver = {
	.probe = videobuf_probe,
	.remove = videobuf_remove,
	.driver = {
		.name = "dorniket_kx_videobuf",
		.of_match_table = videobuf_compatible_of_ids,
		/*
		 * Files and mappings hold the module, not the device: an unbind
		 * through sysfs would free the device under them.
		 */
		.suppress_bind_attrs = true,
	},
};

static int __init videobuf_init(void)
{
	return platform_driver_register(&videobuf_driver);
}

static void __exit videobuf_exit(void)
{
	platform_driver_unregister(&videobuf_driver);
}

module_init(videobuf_init);
module_exit(videobuf_exit);

MODULE_DESCRIPTION("FPGA video DMA buffers, register window and frame interrupts");
MODULE_VERSION("1.0");
MODULE_LICENSE("GPL");
