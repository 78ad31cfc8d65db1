/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The few kernel services dkx_videobuf.c calls, as host stand-ins, so that
 * the unit tests compile the driver's own source and call its file
 * operations. Every kernel header the driver includes resolves to this file
 * (the build generates them). Single-threaded: locks only count.
 *
 * Included by videobuf_driver_host.c only, which also holds the state the
 * stand-ins keep; videobuf_host.h is what the tests call.
 */
#ifndef VIDEOBUF_HOST_KERNEL_H
#define VIDEOBUF_HOST_KERNEL_H

#include <errno.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

#include <linux/ioctl.h>
#include <linux/types.h>

/* The one user address whose copies fault (NULL always does). */
static const void *videobuf_host_bad_user;

/* The size is ignored and just the start address is compared, so a copy that begins below the bad
   address and runs across it succeeds. To make a copy fault, name the exact pointer the driver
   passes. */
static inline bool videobuf_host_user_faults(const void *addr, size_t n)
{
	(void)n;
	return addr == NULL || addr == videobuf_host_bad_user;
}

/* Calls abort() itself instead of assert(), so the check also holds in builds with NDEBUG. The
   text is not printed; it explains the check at the call. */
static inline void videobuf_host_check(bool ok, const char *what)
{
	if (!ok)
		abort();
	(void)what;
}

#define KERNEL_VERSION(a, b, c) (((a) << 16) + ((b) << 8) + (c))
/* Packs to 0x060c00, so version conditionals in the driver take the branch for 6.12. The
   signatures below, such as class_create() with one argument and remove() returning void, have to
   match that branch. */
#define LINUX_VERSION_CODE KERNEL_VERSION(6, 12, 0)

#define __init
#define __exit
#define __user
#define THIS_MODULE NULL
#define MODULE_DEVICE_TABLE(type, name)
#define MODULE_DESCRIPTION(s)
#define MODULE_VERSION(s)
#define MODULE_LICENSE(s)
/* The external wrapper refers to fn, so a static init function counts as used on the host. Probing
   does not depend on it: videobuf_host_probe() calls the driver's probe directly. */
#define module_init(fn) int videobuf_host_module_init(void) { return fn(); }
#define module_exit(fn) void videobuf_host_module_exit(void) { fn(); }

typedef uint8_t u8;
typedef uint32_t u32;
typedef uint64_t u64;
typedef uint64_t dma_addr_t;
typedef uint64_t phys_addr_t;
typedef unsigned int gfp_t;
typedef unsigned int __poll_t;

#define GFP_KERNEL 1u
#define __GFP_NOWARN 2u

#define container_of(ptr, type, member) ((type *)((char *)(ptr) - offsetof(type, member)))
/* The volatile access makes the compiler load the value once at this point rather than reuse an
   earlier load. */
#define READ_ONCE(x) (*(const volatile __typeof__(x) *)&(x))
/* Errors are carried in the top 4095 addresses: -ENOMEM (-12) cast to a pointer lies in that range
   and PTR_ERR() gives -12 back. NULL is not an error here. */
#define IS_ERR(p) ((uintptr_t)(p) >= (uintptr_t)-4095)
#define PTR_ERR(p) ((long)(intptr_t)(p))
/* 64 needs its own case because shifting a 64-bit value by 64 is undefined; 32 gives 0xffffffff. */
#define DMA_BIT_MASK(n) (((n) == 64) ? ~0ULL : ((1ULL << (n)) - 1))

/* ---- atomics, locks, reference counts ---- */
typedef struct {
	int counter;
} atomic_t;

static inline int atomic_read(const atomic_t *v) { return v->counter; }
static inline void atomic_set(atomic_t *v, int i) { v->counter = i; }
/* The sum is made in unsigned arithmetic because signed overflow is undefined: INT_MAX steps to
   INT_MIN, which read as a u32 is 0x7fffffff going to 0x80000000. */
static inline void atomic_inc(atomic_t *v) { v->counter = (int)((unsigned int)v->counter + 1u); }
static inline void atomic_sub(int i, atomic_t *v) { v->counter = (int)((unsigned int)v->counter - (unsigned int)i); }
/* Returns the value found, so the caller knows the swap happened when the result equals old. */
static inline int atomic_cmpxchg(atomic_t *v, int old, int new_value)
{
	int was = v->counter;

	if (was == old)
		v->counter = new_value;
	return was;
}

struct mutex {
	/* Depth of locking, not an owner. A second lock does not block but raises it to 2, and
	   lockdep_assert_held() aborts when it is not above 0. */
	int held;
};
#define mutex_init(m) ((m)->held = 0)
#define mutex_lock(m) ((m)->held++)
#define mutex_unlock(m) ((m)->held--)
#define lockdep_assert_held(m) videobuf_host_check((m)->held > 0, "lock not held")

typedef struct {
	int refs;
} refcount_t;
static inline void refcount_set(refcount_t *r, int n) { r->refs = n; }
static inline void refcount_inc(refcount_t *r) { r->refs++; }
/* True just for the drop that reaches 0, which is the caller's cue to free the object. */
static inline bool refcount_dec_and_test(refcount_t *r) { return --r->refs == 0; }

/* ---- memory ---- */
static inline void *kzalloc(size_t size, gfp_t flags) { (void)flags; return calloc(1, size); }
static inline void kfree(const void *p) { free((void *)p); }

/* ---- wait queues and poll ---- */
typedef struct {
	int wakes;
} wait_queue_head_t;
#define init_waitqueue_head(q) ((q)->wakes = 0)
/* Nobody sleeps on the host, so a wake-up is merely counted. */
#define wake_up_interruptible(q) ((q)->wakes++)
typedef struct poll_table_struct {
	int unused;
} poll_table;
struct file;
/* Registers nothing, so a poll through the driver reports the state at the time of the call and
   does not wait. */
static inline void poll_wait(struct file *f, wait_queue_head_t *q, poll_table *p) { (void)f; (void)q; (void)p; }
#define EPOLLPRI 0x002u

/* ---- user copies: the tests choose which user addresses fault ---- */
#define access_ok(addr, size) (!videobuf_host_user_faults((const void *)(addr), (size)))
/* Returns the number of bytes not copied, as in the kernel: 0 or all of n. A partial copy does not
   occur here. */
static inline unsigned long copy_to_user(void __user *to, const void *from, unsigned long n)
{
	if (videobuf_host_user_faults(to, n))
		return n;
	memcpy(to, from, n);
	return 0;
}
static inline unsigned long copy_from_user(void *to, const void __user *from, unsigned long n)
{
	if (videobuf_host_user_faults(from, n))
		return n;
	memcpy(to, from, n);
	return 0;
}
/* The comma expression assigns and then yields 0; on a fault x keeps its old value. ptr is
   evaluated twice, so it must have no side effects. */
#define get_user(x, ptr) \
	(videobuf_host_user_faults((ptr), sizeof(*(ptr))) ? -EFAULT : ((x) = *(ptr), 0))

/* ---- devices, classes, character devices ---- */
struct device_node {
	int unused;
};
struct device {
	struct device_node *of_node;
	void *driver_data;
};
struct class {
	int unused;
};
struct module;
struct inode;
struct vm_area_struct;
struct file_operations {
	struct module *owner;
	ssize_t (*read)(struct file *, char __user *, size_t, loff_t *);
	__poll_t (*poll)(struct file *, poll_table *);
	long (*unlocked_ioctl)(struct file *, unsigned int, unsigned long);
	int (*mmap)(struct file *, struct vm_area_struct *);
	int (*open)(struct inode *, struct file *);
	int (*release)(struct inode *, struct file *);
};
struct cdev {
	struct module *owner;
	const struct file_operations *ops;
};
struct inode {
	struct cdev *i_cdev;
};
struct file {
	void *private_data;
};

/* Evaluates dev alone; the format and its arguments are dropped, so they must not carry needed
   side effects. */
#define dev_err(dev, ...) ((void)(dev))
/* Every capability is granted, so a refusal for lack of one cannot be reached on the host. */
#define capable(cap) true
#define CAP_SYS_ADMIN 21

static inline int alloc_chrdev_region(dev_t *d, unsigned int first, unsigned int n, const char *name)
{
	(void)first; (void)n; (void)name;
	*d = 1;
	return 0;
}
static inline void unregister_chrdev_region(dev_t d, unsigned int n) { (void)d; (void)n; }
static inline struct class *class_create(const char *name) { (void)name; return calloc(1, sizeof(struct class)); }
static inline void class_destroy(struct class *c) { free(c); }
/* The node belongs to the caller: device_destroy() gets a number and no pointer, so it cannot free
   it, and videobuf_host_remove() does that through vdev->device. */
static inline struct device *device_create(struct class *c, struct device *parent, dev_t d, void *data,
					   const char *name)
{
	(void)c; (void)parent; (void)d; (void)data; (void)name;
	return calloc(1, sizeof(struct device));
}
static inline void device_destroy(struct class *c, dev_t d) { (void)c; (void)d; }
static inline void cdev_init(struct cdev *c, const struct file_operations *ops) { c->ops = ops; }
/* The cdev added last, through which the host functions reach the driver's file operations. It is
   NULL before cdev_add() and after cdev_del(), and they do not check for that. */
static struct cdev *videobuf_host_cdev;
static inline int cdev_add(struct cdev *c, dev_t d, unsigned int n) { (void)d; (void)n; videobuf_host_cdev = c; return 0; }
static inline void cdev_del(struct cdev *c) { (void)c; videobuf_host_cdev = NULL; }

/* ---- interrupts: the tests raise the line through the handler requested ---- */
typedef enum { IRQ_NONE, IRQ_HANDLED } irqreturn_t;
typedef irqreturn_t (*irq_handler_t)(int, void *);
#define IRQF_NO_THREAD 0x10000u
/* Indexed by interrupt number; a NULL handler marks a free line. The 64 entries cover the two
   numbers that platform_get_irq_byname_optional() hands out. */
static struct {
	irq_handler_t handler;
	void *cookie;
} videobuf_host_lines[64];
static inline int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name,
			      void *cookie)
{
	(void)flags; (void)name;
	videobuf_host_check(irq < 64 && !videobuf_host_lines[irq].handler, "line requested twice");
	videobuf_host_lines[irq].handler = handler;
	videobuf_host_lines[irq].cookie = cookie;
	return 0;
}
static inline void free_irq(unsigned int irq, void *cookie)
{
	/* The cookie must be the one given to request_irq(), so freeing another owner's line aborts
	   the test. */
	videobuf_host_check(irq < 64 && videobuf_host_lines[irq].cookie == cookie, "freeing a line not requested");
	videobuf_host_lines[irq].handler = NULL;
	videobuf_host_lines[irq].cookie = NULL;
}

/* ---- platform device, device tree, reserved memory ---- */
struct resource {
	phys_addr_t start, end;
};
#define IORESOURCE_MEM 0x200u
/* end is the last address inside the range, hence the + 1: 0x80000000 to 0x8000ffff is 0x10000
   bytes. */
static inline u64 resource_size(const struct resource *r) { return r->end - r->start + 1; }
struct platform_device {
	struct device dev;
	struct resource regs;
};
struct of_device_id {
	const char *compatible;
};
struct device_driver {
	const char *name;
	const struct of_device_id *of_match_table;
	bool suppress_bind_attrs;
};
struct platform_driver {
	int (*probe)(struct platform_device *);
	void (*remove)(struct platform_device *);
	struct device_driver driver;
};
struct reserved_mem {
	u64 size;
};

static inline struct resource *platform_get_resource(struct platform_device *p, unsigned int type, unsigned int n)
{
	(void)type; (void)n;
	return &p->regs;
}
/* The two names get different lines, so raising one cannot run the other's handler. Other names
   give a negative number, as for a line missing from the device tree. */
static inline int platform_get_irq_byname_optional(struct platform_device *p, const char *name)
{
	(void)p;
	return strcmp(name, "wr-ch1") == 0 ? 41 : strcmp(name, "rd-ch1") == 0 ? 43 : -ENXIO;
}
static inline void platform_set_drvdata(struct platform_device *p, void *d) { p->dev.driver_data = d; }
/* NULL until the driver stores its data, since videobuf_host_probe() zeroes the device;
   videobuf_host_remove() relies on that. */
static inline void *platform_get_drvdata(struct platform_device *p) { return p->dev.driver_data; }
static inline int platform_driver_register(struct platform_driver *d) { (void)d; return 0; }
static inline void platform_driver_unregister(struct platform_driver *d) { (void)d; }
/* The node is static, so of_node_put() has nothing to release. */
static inline struct device_node *of_parse_phandle(const struct device_node *np, const char *name, int i)
{
	static struct device_node region;

	(void)np; (void)name; (void)i;
	return &region;
}
static inline void of_node_put(struct device_node *np) { (void)np; }
static inline struct reserved_mem *of_reserved_mem_lookup(struct device_node *np)
{
	/* 64 MiB, 67108864 bytes, is the size reported for whichever node is looked up. */
	static struct reserved_mem pool = { 64u << 20 };

	(void)np;
	return &pool;
}
static inline int of_reserved_mem_device_init_by_idx(struct device *d, struct device_node *np, int i)
{
	(void)d; (void)np; (void)i;
	return 0;
}
static inline void of_reserved_mem_device_release(struct device *d) { (void)d; }

/* ---- DMA memory and mappings ---- */
static inline int dma_set_coherent_mask(struct device *d, u64 mask) { (void)d; (void)mask; return 0; }
/* The memory is zeroed, and the bus address is simply the host pointer as a number, 0 when the
   allocation failed. */
static inline void *dma_alloc_coherent(struct device *d, size_t size, dma_addr_t *handle, gfp_t flags)
{
	void *p = calloc(1, size);

	(void)d; (void)flags;
	*handle = p ? (dma_addr_t)(uintptr_t)p : 0;
	return p;
}
static inline void dma_free_coherent(struct device *d, size_t size, void *cpu, dma_addr_t handle)
{
	(void)d; (void)size; (void)handle;
	free(cpu);
}

typedef unsigned long vm_flags_t;
typedef struct {
	unsigned long prot;
} pgprot_t;
struct vm_operations_struct {
	void (*open)(struct vm_area_struct *);
	void (*close)(struct vm_area_struct *);
};
struct vm_area_struct {
	unsigned long vm_start, vm_end, vm_pgoff;
	vm_flags_t vm_flags;
	pgprot_t vm_page_prot;
	struct file *vm_file;
	void *vm_private_data;
	const struct vm_operations_struct *vm_ops;
};
#define VM_EXEC 0x4ul
#define VM_MAYEXEC 0x40ul
#define VM_LOCKED 0x2000ul
#define VM_DONTCOPY 0x20000ul
#define VM_DONTDUMP 0x4000000ul
static inline void vm_flags_set(struct vm_area_struct *v, vm_flags_t f) { v->vm_flags |= f; }
static inline void vm_flags_clear(struct vm_area_struct *v, vm_flags_t f) { v->vm_flags &= ~f; }
/* Carries the flags unchanged as the protection, so a test can see which flags it was computed
   from. */
static inline pgprot_t vm_get_page_prot(vm_flags_t f) { pgprot_t p = { f }; return p; }
static inline pgprot_t pgprot_noncached(pgprot_t p) { return p; }
/* Maps nothing and does not compare the range with the mapping's size, so success here says
   nothing about the bounds. */
static inline int vm_iomap_memory(struct vm_area_struct *v, phys_addr_t start, unsigned long len)
{
	(void)v; (void)start; (void)len;
	return 0;
}
static inline int dma_mmap_coherent(struct device *d, struct vm_area_struct *v, void *cpu, dma_addr_t handle,
				    size_t size)
{
	(void)d; (void)v; (void)cpu; (void)handle; (void)size;
	return 0;
}

#endif /* VIDEOBUF_HOST_KERNEL_H */
