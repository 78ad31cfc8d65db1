// SPDX-License-Identifier: GPL-2.0
/*
 * Guest test of dkx_videobuf on the emulated arm64 board: the whole user
 * interface of /dev/dkx_videobuf against the real kernel, driven by /init.
 *
 *   videobuf_guest_test full MODULE.ko        every check below
 *   videobuf_guest_test probe-fail MODULE.ko  the node lacks "rd-ch1"
 *
 * The interrupt lines are raised through the videobuf_kick test module.
 * Exit status 0 when every check passed.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <linux/capability.h>
#include <poll.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dkx_videobuf.h"

// Exercises the device node group by group over one descriptor that run_full passes along,
// counting failed checks in a global that decides the exit status. The groups share kernel state,
// above all the four channel buffers, so they drain the channels they need and free what they
// allocate. The ioctl helpers turn results into plain errno values, and kernel messages are looked
// up from a mark set before the call under test. Interrupts come from counts written to the kick
// module's parameters. The unload group runs last, because the module cannot go while a descriptor
// is open.
#define PAGE VIDEOBUF_PAGE_SIZE
// mmap() takes its offset in bytes, so page offset 4 becomes 4 * 4096 = 16384 here.
#define REGS_OFFSET ((off_t)VIDEOBUF_MMAP_REGS_PGOFF * PAGE)
#define REGS_LEN (2u << 20)		/* the window in videobuf.dtsi */
#define KICK_DIR "/sys/module/videobuf_kick/parameters/"
#define DRIVER_DIR "/sys/bus/platform/drivers/dorniket_kx_videobuf"

// A forked child increments its own copy, so what a child finds out must come back through its
// exit status or a pipe.
static int failures;
static const char *group = "";
static const char *module_path;
// Zero until find_pool() has read the device tree; in_pool() and the size checks compare against
// these, so run_full() fills them before the first group that uses them.
static uint64_t pool_base, pool_size;

// Records the failure and returns, so the group carries on. Code after a failed check must
// therefore cope with what failed, such as a mapping that does not exist. The flush gets the text
// out before a later crash of the board, and before a fork could copy it in the stdio buffer.
static void fail(int line, const char *fmt, ...)
{
	va_list ap;

	failures++;
	printf("videobuf-guest: FAIL [%s] line %d: ", group, line);
	va_start(ap, fmt);
	vprintf(fmt, ap);
	va_end(ap);
	printf("\n");
	fflush(stdout);
}

// A macro, so that __LINE__ is the line of the check itself. The message arguments are evaluated
// after the condition and just when it is false: strerror(errno) sees what the condition left
// behind, and a call such as poll_now() in a message costs nothing when the check passes.
#define CHECK(cond, ...) do { if (!(cond)) fail(__LINE__, __VA_ARGS__); } while (0)

static void begin(const char *name)
{
	group = name;
	printf("videobuf-guest: [%s]\n", name);
	fflush(stdout);
}

// Ends the whole program with status 1 when the device cannot be opened, since no later check
// could mean anything. Callers need not test the descriptor.
static int open_dev(void)
{
	int fd = open(VIDEOBUF_DEVICE_PATH, O_RDWR | O_CLOEXEC);

	if (fd < 0) {
		fail(__LINE__, "open %s: %s", VIDEOBUF_DEVICE_PATH, strerror(errno));
		exit(1);
	}
	return fd;
}

/* ---- small helpers around the device ---------------------------------- */

static struct videobuf_dma_mem rec(uint32_t channel, uint64_t size, uint64_t addr)
{
	// The nonzero pattern in reserved lets the checks see that the driver hands this field back
	// unchanged.
	struct videobuf_dma_mem m = { .channel = channel, .reserved = 0xA5A55A5Au,
				      .dma_addr = addr, .size = size };
	return m;
}

// Returns 0 or a positive errno value, so a check can compare the result with the expected error
// directly.
static int vb_ioctl(int fd, unsigned long req, void *arg)
{
	return ioctl(fd, req, arg) < 0 ? errno : 0;
}

// addr may be NULL. After a refused request it receives the 0 that was sent, because a refusal
// leaves the record as it was.
static int alloc_dma(int fd, uint32_t c, uint64_t size, uint64_t *addr)
{
	struct videobuf_dma_mem m = rec(c, size, 0);
	int err = vb_ioctl(fd, VIDEOBUF_IOC_ALLOC_DMA, &m);

	if (addr)
		*addr = m.dma_addr;
	return err;
}

static struct videobuf_dma_mem query_dma(int fd, uint32_t c)
{
	// The made-up size and address must be overwritten by the driver. For an empty channel both
	// have to come back as 0, so a field that was never filled in shows up.
	struct videobuf_dma_mem m = rec(c, 0x1234, 0x5678);

	CHECK(vb_ioctl(fd, VIDEOBUF_IOC_QUERY_DMA, &m) == 0, "QUERY_DMA channel %u", c);
	return m;
}

// The driver compares both size and address with what the channel holds, so callers pass the
// values that ALLOC or QUERY returned.
static int free_dma(int fd, uint32_t c, uint64_t size, uint64_t addr)
{
	struct videobuf_dma_mem m = rec(c, size, addr);

	return vb_ioctl(fd, VIDEOBUF_IOC_FREE_DMA, &m);
}

/* Frees whatever the channel holds, so that a group starts from empty. */
static void drain(int fd, uint32_t c)
{
	// QUERY supplies the exact size and address that FREE insists on; size 0 means there is
	// nothing to free. The FREE is refused, and the check fails, while the buffer is mapped or its
	// interrupt is enabled.
	struct videobuf_dma_mem m = query_dma(fd, c);

	if (m.size)
		CHECK(free_dma(fd, c, m.size, m.dma_addr) == 0, "free channel %u", c);
}

static int irq_ctl(int fd, unsigned long req, int channel)
{
	// The request takes a pointer to the channel number, not the number itself; the address of the
	// parameter serves for the length of the call.
	return vb_ioctl(fd, req, &channel);
}

// Raises one line a number of times by writing the decimal count to the parameter of that name:
// kick("wr", 7) writes the single character 7 to ".../parameters/wr". As the checks show, "wr"
// counts on channel 1 and "rd" on channel 3. Callers look at poll and read right afterwards
// without waiting, so they rely on the interrupts having been counted when the write returns.
static void kick(const char *line, unsigned times)
{
	char path[128], val[16];
	int fd, n;

	snprintf(path, sizeof(path), KICK_DIR "%s", line);
	n = snprintf(val, sizeof(val), "%u", times);
	fd = open(path, O_WRONLY);
	if (fd < 0 || write(fd, val, n) != n)
		fail(__LINE__, "kick %s %u: %s", line, times, strerror(errno));
	if (fd >= 0)
		close(fd);
}

/* read() into a buffer the compiler must not reason about: bad pointers are the point. */
static ssize_t raw_read(int fd, void *buf, size_t n)
{
	return syscall(SYS_read, fd, buf, n);
}

// Returns 0 for a full 16-byte record, a positive errno for a failed read and -1 for a short one,
// which no errno value can be mistaken for.
static int read_counts(int fd, struct videobuf_irq_counts *c)
{
	ssize_t n = read(fd, c, sizeof(*c));

	if (n < 0)
		return errno;
	return n == (ssize_t)sizeof(*c) ? 0 : -1;
}

// Reading consumes the counts of this open file, so a comparison cannot be repeated: calling this
// twice after one burst gives the burst first and zeros next. On a mismatch it prints the counts,
// as they could not be read again.
static bool counts_are(int fd, uint32_t c0, uint32_t c1, uint32_t c2, uint32_t c3)
{
	struct videobuf_irq_counts c;

	// With this filling, a count the driver left unwritten reads as 0xEEEEEEEE and cannot pass for
	// zero.
	memset(&c, 0xEE, sizeof(c));
	if (read_counts(fd, &c) != 0)
		return false;
	if (c.count[0] == c0 && c.count[1] == c1 && c.count[2] == c2 && c.count[3] == c3)
		return true;
	printf("videobuf-guest: counts %u %u %u %u, want %u %u %u %u\n",
	       c.count[0], c.count[1], c.count[2], c.count[3], c0, c1, c2, c3);
	return false;
}

// Does not wait. It asks for more events than the expected POLLPRI, so that callers comparing for
// equality also notice a driver that reports ordinary readable data.
static short poll_now(int fd)
{
	struct pollfd p = { .fd = fd, .events = POLLIN | POLLPRI | POLLRDNORM };

	if (poll(&p, 1, 0) < 0)
		return -1;
	return p.revents;
}

/* Requested "videobuf" lines in /proc/interrupts. */
static int videobuf_irq_lines(void)
{
	char line[512];
	int n = 0;
	FILE *f = fopen("/proc/interrupts", "r");

	// -1 differs from each line count the callers expect, so an unreadable file makes their checks
	// fail, even those that expect 0.
	if (!f)
		return -1;
	while (fgets(line, sizeof(line), f)) {
		size_t len = strcspn(line, "\n");

		line[len] = '\0';
		// The handler name stands last on the line. Nine characters are the space and the eight
		// letters of "videobuf"; including the space rejects a longer name that merely ends the
		// same way.
		if (len >= 9 && strcmp(line + len - 9, " videobuf") == 0)
			n++;
	}
	fclose(f);
	return n;
}

/* ---- kernel log -------------------------------------------------------- */

static int kmsg_fd = -1;

/* Starts watching the kernel log from now on. */
static void klog_mark(void)
{
	// Opened once and kept for the whole run. O_NONBLOCK is what ends the loop in klog_has(): at
	// the end of the log the read fails with EAGAIN instead of waiting for the next message.
	if (kmsg_fd < 0)
		kmsg_fd = open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	lseek(kmsg_fd, 0, SEEK_END);
}

/* Whether a record logged since the mark ends with exactly this text. */
static bool klog_has(const char *text)
{
	char buf[2048];
	bool found = false;
	ssize_t n;

	// Each read of /dev/kmsg returns one record. EPIPE means that records were overwritten before
	// they were read; the next read continues with the oldest one left, so the loop goes on. Any
	// other error, EAGAIN above all, ends it.
	while ((n = read(kmsg_fd, buf, sizeof(buf) - 1)) > 0 || (n < 0 && errno == EPIPE)) {
		char *msg, *end;

		if (n <= 0)
			continue;
		buf[n] = '\0';
		// A record has the form "3,512,9120,-;text", possibly followed by further lines of
		// properties. The message starts after the first semicolon and ends at the first newline,
		// so both are cut away before comparing.
		msg = strchr(buf, ';');
		if (!msg)
			continue;
		msg++;
		end = strchr(msg, '\n');
		if (end)
			*end = '\0';
		/* dev_err() puts "driver device: " in front */
		if (strlen(msg) >= strlen(text) && strcmp(msg + strlen(msg) - strlen(text), text) == 0 &&
		    strstr(msg, "dkx_videobuf"))
			found = true;
	}
	// A lookup uses up the log: the next one sees just what was logged afterwards. The FREE
	// refusals rely on this to check two messages after a single mark. Two messages from one call
	// could not be found by two lookups.
	lseek(kmsg_fd, 0, SEEK_END);
	return found;
}

#define CHECK_LOG(text) CHECK(klog_has(text), "kernel log lacks \"%s\"", text)

/* ---- device tree ------------------------------------------------------- */

static uint64_t be_cells(const unsigned char *p)
{
	uint64_t v = 0;

	// Device tree numbers are big-endian, and two 32-bit cells make one 64-bit value: the bytes 00
	// 00 00 00 48 00 00 00 give 0x48000000.
	for (int i = 0; i < 8; i++)
		v = v << 8 | p[i];
	return v;
}

/* The shared-dma-pool of the device tree: base and size. */
static bool find_pool(void)
{
	const char *dir = "/sys/firmware/devicetree/base/reserved-memory";
	DIR *d = opendir(dir);
	struct dirent *e;
	bool found = false;

	if (!d)
		return false;
	while (!found && (e = readdir(d))) {
		char path[512], compat[64] = "";
		unsigned char reg[16];
		int fd;

		snprintf(path, sizeof(path), "%s/%s/compatible", dir, e->d_name);
		fd = open(path, O_RDONLY);
		// Entries without a compatible file beneath them, such as the property files of the node
		// itself, are passed over.
		if (fd < 0)
			continue;
		// One byte less than the buffer is read, so the zeroed last byte ends the text. The
		// property is a list of zero-terminated strings, and the comparison below looks at the
		// first of them.
		if (read(fd, compat, sizeof(compat) - 1) < 0)
			compat[0] = '\0';
		close(fd);
		if (strcmp(compat, "shared-dma-pool") != 0)
			continue;
		snprintf(path, sizeof(path), "%s/%s/reg", dir, e->d_name);
		fd = open(path, O_RDONLY);
		// Expects two address cells and two size cells: bytes 0 to 7 are the base, bytes 8 to 15
		// the size. A shorter property leaves the pool unset and the search goes on.
		if (fd >= 0 && read(fd, reg, sizeof(reg)) == sizeof(reg)) {
			pool_base = be_cells(reg);
			pool_size = be_cells(reg + 8);
			found = true;
		}
		if (fd >= 0)
			close(fd);
	}
	closedir(d);
	return found;
}

static bool exists(const char *path)
{
	struct stat st;

	return stat(path, &st) == 0;
}

/* Whether a platform device is bound to the driver. */
static bool driver_bound(void)
{
	DIR *d = opendir(DRIVER_DIR);
	struct dirent *e;
	bool bound = false;

	if (!d)
		return false;
	// A driver's sysfs directory holds a link for each device bound to it, beside files such as
	// bind and uevent. Devices made from the device tree are named by address and node, as in
	// "a000000.videobuf", hence the dot in the search text.
	while ((e = readdir(d)))
		if (strstr(e->d_name, ".videobuf"))
			bound = true;
	closedir(d);
	return bound;
}

static int load_module(void)
{
	int fd = open(module_path, O_RDONLY | O_CLOEXEC);
	int err;

	if (fd < 0)
		return errno;
	// The module's init function has run by the time this returns, so the callers can look at its
	// effects straight away.
	err = syscall(SYS_finit_module, fd, "", 0) < 0 ? errno : 0;
	close(fd);
	return err;
}

static int unload_module(void)
{
	// O_NONBLOCK makes the removal fail at once while the module is in use.
	return syscall(SYS_delete_module, "dkx_videobuf", O_NONBLOCK) < 0 ? errno : 0;
}

/* ---- the groups --------------------------------------------------------- */

static void test_binding(void)
{
	begin("binding");
	CHECK(driver_bound(), "no device bound to %s", DRIVER_DIR);
	CHECK(exists(VIDEOBUF_DEVICE_PATH), "no %s", VIDEOBUF_DEVICE_PATH);
	CHECK(exists("/sys/class/dkx_videobuf/dkx_videobuf"), "no class dkx_videobuf");
	if (driver_bound() && exists(VIDEOBUF_DEVICE_PATH))
		printf("videobuf-guest: driver bound, %s and class dkx_videobuf present\n",
		       VIDEOBUF_DEVICE_PATH);
}

// Opens the device in a child, so that the privileges it gives up stay intact in the parent. The
// result is the errno of the open, 0 if it succeeded, or -1 if the child did not exit normally.
// The codes 100 to 102 mark a failed setup and differ from the EACCES (13) the callers expect.
static int child_open_errno(bool drop_cap, bool other_user)
{
	pid_t pid = fork();
	int status;

	if (pid == 0) {
		if (drop_cap) {
			// Version 3 of the capability interface spreads 64 capabilities over two 32-bit
			// records, so d needs two elements. Pid 0 means the calling process.
			struct __user_cap_header_struct h = { _LINUX_CAPABILITY_VERSION_3, 0 };
			struct __user_cap_data_struct d[2];

			if (syscall(SYS_capget, &h, d) < 0)
				_exit(100);
			// CAP_SYS_ADMIN is 21: element 21 / 32 = 0, bit 21. It is cleared in both sets because
			// the kernel refuses an effective capability that is not permitted.
			d[CAP_SYS_ADMIN / 32].effective &= ~(1u << (CAP_SYS_ADMIN % 32));
			d[CAP_SYS_ADMIN / 32].permitted &= ~(1u << (CAP_SYS_ADMIN % 32));
			if (syscall(SYS_capset, &h, d) < 0)
				_exit(101);
		}
		// The group goes first: once the user id is no longer 0, setgid() would be refused.
		if (other_user && (setgid(65534) < 0 || setuid(65534) < 0))
			_exit(102);
		// _exit() skips the stdio flush, which would otherwise print text inherited from the
		// parent a second time.
		_exit(open(VIDEOBUF_DEVICE_PATH, O_RDWR) < 0 ? errno : 0);
	}
	if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

static void test_open_rights(void)
{
	int fd, fd2;

	begin("open rights");
	fd = open_dev();
	fd2 = open_dev();	/* several opens at once */
	close(fd2);
	close(fd);

	klog_mark();
	CHECK(child_open_errno(true, false) == EACCES, "uid 0 without CAP_SYS_ADMIN opened");
	CHECK_LOG("Only root can open this device.");

	/* the node's permissions do not matter: the capability does */
	CHECK(chmod(VIDEOBUF_DEVICE_PATH, 0666) == 0, "chmod");
	CHECK(child_open_errno(false, true) == EACCES, "a non-root user opened a world-writable node");
	chmod(VIDEOBUF_DEVICE_PATH, 0600);
}

static void test_reserved_size(int fd)
{
	uint64_t size = 0;

	begin("reserved size");
	CHECK(vb_ioctl(fd, VIDEOBUF_IOC_GET_RESERVED_SIZE, &size) == 0, "GET_RESERVED_SIZE");
	CHECK(size == pool_size, "reserved size 0x%" PRIx64 ", pool 0x%" PRIx64, size, pool_size);
}

static bool in_pool(uint64_t addr, uint64_t size)
{
	// The end is exclusive, so a buffer may touch the end of the pool: with base 0x1000 and size
	// 0x4000, 0x1000 bytes at 0x4000 end at 0x5000 and are inside.
	return addr >= pool_base && addr + size <= pool_base + pool_size;
}

static void test_alloc_query_free(int fd)
{
	const uint64_t sz = 64 * 1024;
	uint64_t addr = 0, addr2 = 0;
	struct videobuf_dma_mem m;

	begin("alloc/query/free");
	for (uint32_t c = 0; c < VIDEOBUF_NUM_CHANNELS; c++)
		drain(fd, c);

	/* refusals: the record comes back exactly as it was sent */
	static const struct {
		unsigned long req;
		uint32_t channel;
		uint64_t size;
		int err;
	} refused[] = {
		{ VIDEOBUF_IOC_ALLOC_DMA, 0, 4095, EINVAL },
		{ VIDEOBUF_IOC_ALLOC_DMA, 0, 0, EINVAL },
		{ VIDEOBUF_IOC_ALLOC_DMA, 4, 8192, EINVAL },
		{ VIDEOBUF_IOC_ALLOC_DMA, 0xFFFFFFFFu, 8192, EINVAL },
		{ VIDEOBUF_IOC_QUERY_DMA, 4, 8192, EINVAL },
	};
	for (size_t i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
		struct videobuf_dma_mem sent = rec(refused[i].channel, refused[i].size, 0xDEADBEEF000ull);

		m = sent;
		CHECK(vb_ioctl(fd, refused[i].req, &m) == refused[i].err,
		      "case %zu: want %s", i, strerror(refused[i].err));
		// The record has no padding (4 + 4 + 8 + 8 = 24 bytes), so memcmp() compares nothing but
		// the fields.
		CHECK(memcmp(&m, &sent, sizeof(m)) == 0, "case %zu: record changed", i);
	}
	// Kept out of the table because FREE passes its record one way, into the driver; there is no
	// returned record to compare.
	CHECK(free_dma(fd, 4, 8192, 0) == EINVAL, "FREE channel 4");

	/* an empty channel */
	m = query_dma(fd, 3);
	CHECK(m.size == 0 && m.dma_addr == 0 && m.reserved == 0xA5A55A5Au && m.channel == 3,
	      "empty channel: size 0x%" PRIx64 " addr 0x%" PRIx64, m.size, m.dma_addr);
	klog_mark();
	CHECK(free_dma(fd, 3, sz, 0) == ENODEV, "FREE of an empty channel");
	CHECK_LOG("Trying to unmap DMA memory that hasn't been mapped before.");

	/* allocate, then the same size again finds the same buffer */
	CHECK(alloc_dma(fd, 0, sz, &addr) == 0, "ALLOC 64 KiB");
	CHECK(in_pool(addr, sz), "bus address 0x%" PRIx64 " outside the pool", addr);
	// The made-up address shows that the driver fills in the real one. A repeated ALLOC takes no
	// second hold on the buffer: further down, one FREE empties the channel and the next gets
	// ENODEV.
	m = rec(0, sz, 0x1111);
	CHECK(vb_ioctl(fd, VIDEOBUF_IOC_ALLOC_DMA, &m) == 0, "ALLOC same size again");
	CHECK(m.dma_addr == addr && m.reserved == 0xA5A55A5Au, "second ALLOC: 0x%" PRIx64, m.dma_addr);

	klog_mark();
	m = rec(0, 2 * sz, 0x2222);
	CHECK(vb_ioctl(fd, VIDEOBUF_IOC_ALLOC_DMA, &m) == EBUSY, "ALLOC another size");
	CHECK(m.dma_addr == 0x2222 && m.size == 2 * sz, "refused ALLOC changed the record");
	CHECK_LOG("A buffer of different size is already mapped for the channel.");

	m = query_dma(fd, 0);
	CHECK(m.size == sz && m.dma_addr == addr, "QUERY after ALLOC");

	/* sizes no memory holds */
	klog_mark();
	// 1 << 40 is the 0x10000000000 that the message must contain. Channel 2 is empty at this
	// point, so the size is refused for lack of memory and not because another buffer is in the
	// way.
	m = rec(2, 1ull << 40, 0x3333);
	CHECK(vb_ioctl(fd, VIDEOBUF_IOC_ALLOC_DMA, &m) == ENOMEM, "ALLOC 1 TiB");
	CHECK(m.dma_addr == 0x3333, "failed ALLOC changed the record");
	CHECK_LOG("Cannot request 0x10000000000 bytes of DMAable memory for channel 2.");
	// 0xFFFFFFFFFFFFF000 is the largest 64-bit multiple of a page. Adding one more page wraps to
	// 0, so a size calculation that overflowed could turn this into a tiny request that succeeds.
	CHECK(alloc_dma(fd, 2, ~0ull & ~0xFFFull, NULL) == ENOMEM, "ALLOC of almost 2^64");
	// One page more than the pool holds: the buffer must not come from other memory instead.
	CHECK(alloc_dma(fd, 2, pool_size + PAGE, NULL) == ENOMEM, "ALLOC beyond the pool");
	m = query_dma(fd, 2);
	CHECK(m.size == 0 && m.dma_addr == 0, "failed ALLOC left a buffer");

	/* FREE refusals, in the order the driver checks them */
	klog_mark();
	CHECK(free_dma(fd, 0, sz + PAGE, addr) == EINVAL, "FREE wrong size");
	CHECK_LOG("Invalid length of DMA memory for given channel.");
	CHECK(free_dma(fd, 0, sz, addr + PAGE) == EINVAL, "FREE wrong address");
	CHECK_LOG("Invalid address of DMA memory for given channel.");
	CHECK(query_dma(fd, 0).size == sz, "refused FREE dropped the buffer");

	CHECK(free_dma(fd, 0, sz, addr) == 0, "FREE");
	m = query_dma(fd, 0);
	CHECK(m.size == 0 && m.dma_addr == 0, "channel not empty after FREE");
	CHECK(free_dma(fd, 0, sz, addr) == ENODEV, "second FREE");

	/* the pool space comes back */
	CHECK(alloc_dma(fd, 1, sz, &addr2) == 0 && in_pool(addr2, sz), "ALLOC after FREE");
	CHECK(free_dma(fd, 1, sz, addr2) == 0, "FREE channel 1");
}

static void test_outlives_process(int fd)
{
	int pipefd[2];
	uint64_t child_addr = 0;
	pid_t pid;
	int status;

	begin("buffer outlives its process");
	drain(fd, 3);
	CHECK(pipe(pipefd) == 0, "pipe");
	pid = fork();
	if (pid == 0) {
		// The child opens the device itself instead of using the inherited fd, so its exit drops
		// the last reference to that open file and the driver's release really runs. The buffer
		// has to survive that.
		int cfd = open(VIDEOBUF_DEVICE_PATH, O_RDWR);
		uint64_t a = 0;

		if (cfd < 0 || alloc_dma(cfd, 3, 8 * PAGE, &a) != 0)
			_exit(1);
		if (write(pipefd[1], &a, sizeof(a)) != sizeof(a))
			_exit(2);
		_exit(0);	/* no FREE, no close */
	}
	// With the parent's write end closed, the read below returns end of file instead of blocking
	// if the child died before sending its address.
	close(pipefd[1]);
	CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0,
	      "child failed");
	CHECK(read(pipefd[0], &child_addr, sizeof(child_addr)) == sizeof(child_addr), "pipe read");
	close(pipefd[0]);

	struct videobuf_dma_mem m = query_dma(fd, 3);

	CHECK(m.size == 8 * PAGE && m.dma_addr == child_addr && child_addr != 0,
	      "QUERY after the child exited: size 0x%" PRIx64 " addr 0x%" PRIx64, m.size, m.dma_addr);
	drain(fd, 3);
}

static uint32_t pattern(uint32_t seed, size_t i)
{
	// The multiplier is odd, so different 32-bit indexes give different words, and a mapping that
	// starts at the wrong page cannot match. Index 0 gives the seed itself; index 1 with seed
	// 0xC0FFEE gives 0x9E3779B1 ^ 0x00C0FFEE = 0x9EF7865F.
	return seed ^ (uint32_t)(i * 2654435761u);
}

/* Word by word: the window is device memory, which faults on unaligned or zeroing stores. */
static void fill(volatile uint32_t *p, size_t words, uint32_t seed)
{
	// The volatile pointer keeps the compiler from merging these stores into wider or block
	// operations.
	for (size_t i = 0; i < words; i++)
		p[i] = pattern(seed, i);
}

/* 0 when all words match, else the 1-based index of the first that does not. */
static size_t mismatch(const volatile uint32_t *p, size_t words, uint32_t seed)
{
	for (size_t i = 0; i < words; i++)
		if (p[i] != pattern(seed, i))
			return i + 1;
	return 0;
}

static void *map(int fd, size_t len, off_t off)
{
	return mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, off);
}

static void test_mmap(int fd)
{
	const size_t sz = 16 * PAGE;
	const uint32_t c = 2;
	uint64_t addr = 0;
	volatile uint32_t *big, *small, *regs, *regs2;

	begin("mmap");
	drain(fd, c);
	// Channel 3 has to be empty for the "channel without a buffer" refusal further down.
	drain(fd, 3);
	CHECK(alloc_dma(fd, c, sz, &addr) == 0, "ALLOC channel 2");

	/* a shorter second mapping starts at the buffer's first byte too */
	big = map(fd, sz, (off_t)c * PAGE);
	CHECK(big != MAP_FAILED, "map channel 2: %s", strerror(errno));
	// The offset chooses the channel, not a place within the buffer: 2 * 4096 = 8192 is page
	// offset 2 and so channel 2, whatever the length.
	small = map(fd, 2 * PAGE, (off_t)c * PAGE);
	CHECK(small != MAP_FAILED, "short map of channel 2: %s", strerror(errno));
	if (big != MAP_FAILED && small != MAP_FAILED) {
		fill(big, sz / 4, 0xC0FFEE);
		CHECK(mismatch(small, 2 * PAGE / 4, 0xC0FFEE) == 0, "short mapping does not start at byte 0");
		// Another seed, written the other way round, so the first pattern cannot satisfy this
		// check. It changes just the first 8 words; the rest keeps the 0xC0FFEE pattern, which is
		// read again after the mapping is split.
		fill(small, 8, 0xBADF00D);
		CHECK(mismatch(big, 8, 0xBADF00D) == 0, "writes through the short mapping not seen");
	}

	/* the register window at page offset 4, full length and shorter */
	regs = map(fd, REGS_LEN, REGS_OFFSET);
	CHECK(regs != MAP_FAILED, "map the register window: %s", strerror(errno));
	regs2 = map(fd, PAGE, REGS_OFFSET);
	CHECK(regs2 != MAP_FAILED, "short map of the register window: %s", strerror(errno));
	if (regs != MAP_FAILED && regs2 != MAP_FAILED) {
		// Writes and reads back the whole 2 MiB, 524288 words. This depends on the emulated window
		// keeping what is stored in it like plain memory.
		fill(regs, REGS_LEN / 4, 0x5EED);
		CHECK(mismatch(regs2, PAGE / 4, 0x5EED) == 0, "short window mapping does not start at the window");
		CHECK(mismatch(regs, REGS_LEN / 4, 0x5EED) == 0, "window read-back");
		munmap((void *)regs2, PAGE);
		munmap((void *)regs, REGS_LEN);
	}
	/* the window is never executable */
	{
		// Mapped without execute permission first, because adding it later through mprotect() is
		// the path that must be closed as well.
		void *x = mmap(NULL, PAGE, PROT_READ, MAP_SHARED, fd, REGS_OFFSET);

		CHECK(x != MAP_FAILED && mprotect(x, PAGE, PROT_READ | PROT_EXEC) < 0,
		      "register window can be made executable");
		if (x != MAP_FAILED)
			munmap(x, PAGE);
	}

	/* refusals */
	static const struct {
		const char *what;
		size_t len;
		off_t off;
		int err;
		const char *log;
	} refused[] = {
		{ "page offset 5", PAGE, 5 * PAGE, EINVAL, "Invalid 'offset' specified for mmap." },
		{ "page offset 1000", PAGE, 1000 * PAGE, EINVAL, "Invalid 'offset' specified for mmap." },
		{ "channel mapping longer than its buffer", sz + PAGE, 2 * PAGE, ENOMEM,
		  "The requested mmap size is larger than the allocated DMA memory." },
		{ "window mapping longer than the window", REGS_LEN + PAGE, REGS_OFFSET, EINVAL,
		  "Requested register space length is larger than available for the device." },
		{ "channel without a buffer", PAGE, 3 * PAGE, ENODEV,
		  "Need to allocate a DMA memory for the channel beforehand." },
	};
	for (size_t i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
		void *p;

		// The first two cases expect the same text, so each case looks from its own mark and
		// cannot be satisfied by the message of the one before.
		klog_mark();
		errno = 0;
		p = map(fd, refused[i].len, refused[i].off);
		CHECK(p == MAP_FAILED && errno == refused[i].err, "%s: got %s, want %s", refused[i].what,
		      p == MAP_FAILED ? strerror(errno) : "a mapping", strerror(refused[i].err));
		if (p != MAP_FAILED)
			munmap(p, refused[i].len);
		CHECK_LOG(refused[i].log);
	}

	/* FREE stays refused until the last piece of a split mapping is gone */
	if (small != MAP_FAILED)
		munmap((void *)small, 2 * PAGE);
	if (big != MAP_FAILED) {
		char *b = (char *)big;

		klog_mark();
		CHECK(free_dma(fd, c, sz, addr) == EBUSY, "FREE while mapped");
		CHECK_LOG("DMA memory is still mapped to user-space.");
		// Removing pages 4 to 7 of 16 makes the kernel split the mapping into a head of 4 pages
		// and a tail of 8. The driver has to count both pieces: if it took the first unmap for the
		// last, the FREE below would release memory that is still visible here.
		CHECK(munmap(b + 4 * PAGE, 4 * PAGE) == 0, "munmap the middle");
		CHECK(((volatile uint32_t *)b)[8 * PAGE / 4] == pattern(0xC0FFEE, 8 * PAGE / 4),
		      "tail piece lost its contents");
		CHECK(free_dma(fd, c, sz, addr) == EBUSY, "FREE with two pieces left");
		CHECK(munmap(b, 4 * PAGE) == 0, "munmap the head");
		CHECK(free_dma(fd, c, sz, addr) == EBUSY, "FREE with one piece left");
		CHECK(munmap(b + 8 * PAGE, 8 * PAGE) == 0, "munmap the tail");
	}
	CHECK(free_dma(fd, c, sz, addr) == 0, "FREE after the last piece is gone");
}

static void test_irq_enable(int fd)
{
	// Enables are counted per open file, so a second file is needed to show that one file cannot
	// undo or lose another's.
	int other = open_dev();
	uint64_t addr = 0;

	begin("interrupt enable/disable");
	drain(fd, 1);
	CHECK(videobuf_irq_lines() == 0, "a videobuf line is requested at the start");

	static const struct {
		unsigned long req;
		int channel;
		int err;
	} refused[] = {
		{ VIDEOBUF_IOC_ENABLE_IRQ, 0, ENODEV },	/* no interrupt */
		{ VIDEOBUF_IOC_ENABLE_IRQ, 2, ENODEV },
		{ VIDEOBUF_IOC_ENABLE_IRQ, 1, ENODEV },	/* no buffer yet */
		{ VIDEOBUF_IOC_ENABLE_IRQ, 4, EINVAL },
		{ VIDEOBUF_IOC_ENABLE_IRQ, -1, EINVAL },
		{ VIDEOBUF_IOC_DISABLE_IRQ, 4, EINVAL },
		{ VIDEOBUF_IOC_DISABLE_IRQ, -1, EINVAL },
		{ VIDEOBUF_IOC_DISABLE_IRQ, 1, 0 },	/* never enabled: nothing happens */
	};
	for (size_t i = 0; i < sizeof(refused) / sizeof(refused[0]); i++)
		CHECK(irq_ctl(fd, refused[i].req, refused[i].channel) == refused[i].err,
		      "case %zu: channel %d", i, refused[i].channel);
	CHECK(videobuf_irq_lines() == 0, "a refused enable requested a line");

	CHECK(alloc_dma(fd, 1, 4 * PAGE, &addr) == 0, "ALLOC channel 1");

	/* two enables through one file: one request, two disables to free */
	CHECK(irq_ctl(fd, VIDEOBUF_IOC_ENABLE_IRQ, 1) == 0, "enable 1");
	CHECK(videobuf_irq_lines() == 1, "enable did not request the line");
	CHECK(irq_ctl(fd, VIDEOBUF_IOC_ENABLE_IRQ, 1) == 0, "enable 1 again");
	CHECK(videobuf_irq_lines() == 1, "second enable requested another line");
	klog_mark();
	CHECK(free_dma(fd, 1, 4 * PAGE, addr) == EBUSY, "FREE while the interrupt is enabled");
	CHECK_LOG("DMA memory is still being written to (IRQ is still enabled).");
	// A disable through a file that holds no enable succeeds and changes nothing, so the line
	// stays requested.
	CHECK(irq_ctl(other, VIDEOBUF_IOC_DISABLE_IRQ, 1) == 0, "disable by a file that never enabled");
	CHECK(videobuf_irq_lines() == 1, "another file's disable freed the line");
	CHECK(irq_ctl(fd, VIDEOBUF_IOC_DISABLE_IRQ, 1) == 0, "disable 1");
	CHECK(videobuf_irq_lines() == 1, "line freed after one of two disables");
	CHECK(irq_ctl(fd, VIDEOBUF_IOC_DISABLE_IRQ, 1) == 0, "disable 1 again");
	CHECK(videobuf_irq_lines() == 0, "line still requested after both disables");

	/* closing the file instead drops both enables */
	{
		// Three enables are held in the end, two by f2 and one by other. Closing f2 must take away
		// exactly its two: the line stays for the third and goes with the last disable.
		int f2 = open_dev();

		CHECK(irq_ctl(f2, VIDEOBUF_IOC_ENABLE_IRQ, 1) == 0, "enable");
		CHECK(irq_ctl(f2, VIDEOBUF_IOC_ENABLE_IRQ, 1) == 0, "enable");
		CHECK(irq_ctl(other, VIDEOBUF_IOC_ENABLE_IRQ, 1) == 0, "enable through another file");
		close(f2);
		CHECK(videobuf_irq_lines() == 1, "close dropped another file's enable");
		CHECK(irq_ctl(other, VIDEOBUF_IOC_DISABLE_IRQ, 1) == 0, "disable");
		CHECK(videobuf_irq_lines() == 0, "close did not drop both enables");
	}
	CHECK(free_dma(fd, 1, 4 * PAGE, addr) == 0, "FREE once no interrupt is enabled");
	close(other);
}

static void test_irq_counts(int fd)
{
	// late enables its interrupt partway through, idle never does. They show that each open file
	// has its own starting point and its own wake-ups.
	int late = open_dev(), idle = open_dev();
	struct videobuf_irq_counts c;
	char big[17];
	uint64_t a1 = 0, a3 = 0;

	begin("interrupt counts, poll and read");
	drain(fd, 1);
	drain(fd, 3);
	CHECK(alloc_dma(fd, 1, 4 * PAGE, &a1) == 0, "ALLOC channel 1");
	CHECK(alloc_dma(fd, 3, 4 * PAGE, &a3) == 0, "ALLOC channel 3");

	/* read sizes; nothing enabled reads as 16 zero bytes */
	CHECK(read(fd, big, 15) < 0 && errno == EINVAL, "read of 15 bytes");
	CHECK(read(fd, big, 17) < 0 && errno == EINVAL, "read of 17 bytes");
	CHECK(raw_read(fd, NULL, 16) < 0 && errno == EFAULT, "read into NULL");
	memset(&c, 0xEE, sizeof(c));
	// The read does not wait for an interrupt; with nothing to report it returns at once with
	// zeros.
	CHECK(read(fd, &c, 16) == 16 && !c.count[0] && !c.count[1] && !c.count[2] && !c.count[3],
	      "read with nothing enabled");
	CHECK(poll_now(fd) == 0, "poll with nothing enabled");

	CHECK(irq_ctl(fd, VIDEOBUF_IOC_ENABLE_IRQ, 1) == 0, "enable 1");
	CHECK(irq_ctl(fd, VIDEOBUF_IOC_ENABLE_IRQ, 3) == 0, "enable 3");
	CHECK(videobuf_irq_lines() == 2, "both lines requested");
	CHECK(poll_now(fd) == 0, "poll before any interrupt");

	/* a burst between two reads reads as that count, on its channel only */
	kick("wr", 7);
	// Equality matters: POLLIN and POLLRDNORM were requested too and must stay clear.
	CHECK(poll_now(fd) == POLLPRI, "poll after a burst: 0x%x", poll_now(fd));
	CHECK(poll_now(idle) == 0, "a file that enabled nothing woke");
	CHECK(counts_are(fd, 0, 7, 0, 0), "burst of 7 on channel 1");
	CHECK(poll_now(fd) == 0, "poll after the read");
	CHECK(counts_are(fd, 0, 0, 0, 0), "second read");

	kick("rd", 2);
	kick("wr", 1);
	CHECK(counts_are(fd, 0, 1, 0, 2), "both channels");

	/*
	 * A file that enables later reports only later interrupts; a second
	 * enable through a file that already counts keeps its count going.
	 */
	kick("wr", 5);
	CHECK(irq_ctl(late, VIDEOBUF_IOC_ENABLE_IRQ, 1) == 0, "late enable");
	CHECK(irq_ctl(fd, VIDEOBUF_IOC_ENABLE_IRQ, 1) == 0, "second enable of 1");
	CHECK(poll_now(late) == 0, "late file woke for earlier interrupts");
	// The first file has 5 interrupts pending from before its second enable and reads 5 + 2 = 7.
	// The late file started after those 5 and reads 2.
	kick("wr", 2);
	CHECK(counts_are(fd, 0, 7, 0, 0), "first file counts all");
	CHECK(counts_are(late, 0, 2, 0, 0), "late file counts only later ones");

	/* poll blocks until an interrupt wakes it */
	{
		struct pollfd p = { .fd = fd, .events = POLLIN | POLLPRI };
		// The child may raise the interrupt before or after the parent has gone to sleep. Both
		// must work, since poll also reports an interrupt that is already pending. The ten seconds
		// turn a lost wake-up into a failed check instead of a hang.
		pid_t pid = fork();
		int status;

		if (pid == 0) {
			kick("rd", 1);
			_exit(0);
		}
		CHECK(poll(&p, 1, 10000) == 1 && p.revents == POLLPRI, "blocking poll: revents 0x%x", p.revents);
		waitpid(pid, &status, 0);
		CHECK(counts_are(fd, 0, 0, 0, 1), "the interrupt that woke poll");
	}

	/* a read whose copy fails loses nothing */
	kick("wr", 3);
	// Address 8 lies in the unmapped first page, so copying the record out fails. The file's
	// counts may move on only after a successful copy; otherwise these 3 interrupts would be
	// missing from the next read.
	CHECK(raw_read(fd, (void *)8, 16) < 0 && errno == EFAULT, "read into an unmapped page");
	CHECK(counts_are(fd, 0, 3, 0, 0), "counts survive a failed read");

	// The first file enabled channel 1 twice and channel 3 once, so it takes three disables. The
	// late file's enable goes with its close.
	CHECK(irq_ctl(fd, VIDEOBUF_IOC_DISABLE_IRQ, 1) == 0, "disable 1");
	CHECK(irq_ctl(fd, VIDEOBUF_IOC_DISABLE_IRQ, 1) == 0, "disable 1 again");
	CHECK(irq_ctl(fd, VIDEOBUF_IOC_DISABLE_IRQ, 3) == 0, "disable 3");
	close(late);
	close(idle);
	CHECK(videobuf_irq_lines() == 0, "lines left requested");
	CHECK(free_dma(fd, 1, 4 * PAGE, a1) == 0, "FREE 1");
	CHECK(free_dma(fd, 3, 4 * PAGE, a3) == 0, "FREE 3");
}

/*
 * Two processes reading one open file (a forked descriptor is the same
 * file) while interrupts arrive: between them they report every
 * interrupt exactly once, and neither read ever waits.
 */
static void test_concurrent_reads(int fd)
{
	const unsigned bursts = 30, per_burst = 100;
	// done is a stop signal, sums carries each reader's total back. Nothing is written to done:
	// closing its last write end makes poll() report a hangup on the read end.
	int done[2], sums[2];
	pid_t readers[2];
	uint64_t addr = 0;
	uint64_t total = 0;

	begin("concurrent reads on one file");
	drain(fd, 1);
	CHECK(alloc_dma(fd, 1, 4 * PAGE, &addr) == 0, "ALLOC channel 1");
	CHECK(irq_ctl(fd, VIDEOBUF_IOC_ENABLE_IRQ, 1) == 0, "enable 1");
	CHECK(pipe(done) == 0 && pipe(sums) == 0, "pipes");

	for (int r = 0; r < 2; r++) {
		readers[r] = fork();
		if (readers[r] == 0) {
			struct pollfd stop = { .fd = done[0], .events = POLLIN };
			struct videobuf_irq_counts c;
			uint64_t sum = 0;
			bool last = false;

			// Each reader must close its inherited write end, or the pipe would never hang up and
			// the loop would never end.
			close(done[1]);
			while (!last) {
				/* the final read comes after the last kick was delivered */
				last = poll(&stop, 1, 0) > 0;
				if (read_counts(fd, &c) != 0)
					_exit(1);
				sum += c.count[1];
			}
			// Writes this small to a pipe are atomic, so the two 8-byte sums cannot mix.
			_exit(write(sums[1], &sum, sizeof(sum)) == sizeof(sum) ? 0 : 2);
		}
	}
	close(done[0]);
	for (unsigned b = 0; b < bursts; b++)
		kick("wr", per_burst);
	// Closed after the last kick has returned, so a reader that sees the hangup has all interrupts
	// behind it and its final read catches the rest.
	close(done[1]);
	for (int r = 0; r < 2; r++) {
		uint64_t sum = 0;
		int status;

		CHECK(waitpid(readers[r], &status, 0) == readers[r] && WIFEXITED(status) &&
		      WEXITSTATUS(status) == 0, "reader %d failed", r);
		// The sums may arrive in either order; that does no harm, because they are just added up.
		CHECK(read(sums[0], &sum, sizeof(sum)) == sizeof(sum), "reader %d sum", r);
		total += sum;
	}
	close(sums[0]);
	close(sums[1]);
	CHECK(counts_are(fd, 0, 0, 0, 0), "interrupts left unread");
	// 30 * 100 = 3000. A smaller total means that interrupts were lost between the readers, a
	// larger one that both reported the same ones.
	CHECK(total == (uint64_t)bursts * per_burst, "readers reported %" PRIu64 " of %u interrupts",
	      total, bursts * per_burst);
	CHECK(irq_ctl(fd, VIDEOBUF_IOC_DISABLE_IRQ, 1) == 0, "disable 1");
	CHECK(free_dma(fd, 1, 4 * PAGE, addr) == 0, "FREE 1");
}

static void test_ioctl_entry(int fd)
{
	// The driver can read an argument from this page but not write to it. For QUERY it holds a
	// valid record of zeros, channel 0, so the request fails on the way back and not on its input.
	void *ro = mmap(NULL, PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	// Lies in the kernel half of the arm64 address space, which is no valid user address. NULL,
	// used further down, is in the user range but unmapped, and so reaches a different failure.
	void *kernel = (void *)0xffff000000001000ul;
	struct videobuf_dma_mem m = rec(0, 8192, 0);

	begin("ioctl entry");
	static const struct {
		const char *what;
		unsigned long req;
		const char *log;
	} nottys[] = {
		{ "wrong type", _IOR('X', 0, __u64), "IOCTL command magic number does not match." },
		{ "number 6", _IOR(VIDEOBUF_IOC_MAGIC, 6, __u64), "IOCTL command is out of range for this device." },
		{ "number 255", _IOWR(VIDEOBUF_IOC_MAGIC, 255, struct videobuf_dma_mem),
		  "IOCTL command is out of range for this device." },
		{ "number 0, other size", _IOR(VIDEOBUF_IOC_MAGIC, 0, __u32), NULL },
		{ "number 0, other direction", _IOW(VIDEOBUF_IOC_MAGIC, 0, __u64), NULL },
		{ "number 1, read only", _IOR(VIDEOBUF_IOC_MAGIC, 1, struct videobuf_dma_mem), NULL },
		{ "number 2, no direction", _IO(VIDEOBUF_IOC_MAGIC, 2), NULL },
		{ "number 4, read and write", _IOWR(VIDEOBUF_IOC_MAGIC, 4, int), NULL },
	};
	// Size and direction are part of the request value: number 0 with a __u32 is 0x80045600, not
	// the 0x80085600 of GET_RESERVED_SIZE. The driver must compare the whole value, not just the
	// number. Where the table has no text, the error code alone is checked.
	for (size_t i = 0; i < sizeof(nottys) / sizeof(nottys[0]); i++) {
		klog_mark();
		// A valid ALLOC record, refreshed each time. If the request with number 1 and the wrong
		// direction were taken for ALLOC, channel 0 would get 8192 bytes and the query after the
		// loop would find them.
		m = rec(0, 8192, 0);
		CHECK(vb_ioctl(fd, nottys[i].req, &m) == ENOTTY, "%s", nottys[i].what);
		if (nottys[i].log)
			CHECK_LOG(nottys[i].log);
	}
	CHECK(query_dma(fd, 0).size == 0, "a refused request allocated");

	/* arguments the driver cannot read or write */
	klog_mark();
	CHECK(vb_ioctl(fd, VIDEOBUF_IOC_ALLOC_DMA, kernel) == EFAULT, "ALLOC at a kernel address");
	CHECK(klog_has("size 24 cannot be written to."), "no log of the unwritable argument");
	klog_mark();
	CHECK(vb_ioctl(fd, VIDEOBUF_IOC_FREE_DMA, kernel) == EFAULT, "FREE at a kernel address");
	CHECK(klog_has("size 24 cannot be read from."), "no log of the unreadable argument");
	CHECK(vb_ioctl(fd, VIDEOBUF_IOC_ENABLE_IRQ, kernel) == EFAULT, "ENABLE at a kernel address");
	CHECK(vb_ioctl(fd, VIDEOBUF_IOC_GET_RESERVED_SIZE, NULL) == EFAULT, "GET_RESERVED_SIZE to NULL");
	CHECK(vb_ioctl(fd, VIDEOBUF_IOC_ALLOC_DMA, NULL) == EFAULT, "ALLOC from NULL");
	CHECK(vb_ioctl(fd, VIDEOBUF_IOC_FREE_DMA, NULL) == EFAULT, "FREE from NULL");
	CHECK(vb_ioctl(fd, VIDEOBUF_IOC_DISABLE_IRQ, NULL) == EFAULT, "DISABLE from NULL");
	CHECK(ro != MAP_FAILED, "read-only page");
	if (ro != MAP_FAILED) {
		CHECK(vb_ioctl(fd, VIDEOBUF_IOC_GET_RESERVED_SIZE, ro) == EFAULT, "GET_RESERVED_SIZE into a read-only page");
		CHECK(vb_ioctl(fd, VIDEOBUF_IOC_QUERY_DMA, ro) == EFAULT, "QUERY into a read-only page");
		munmap(ro, PAGE);
	}
}

/* Release always succeeds: a mapping only defers it (the driver's release runs at the last munmap). */
static void test_close_while_mapped(int fd)
{
	uint64_t addr = 0;
	volatile uint32_t *p;
	int f2 = open_dev();

	begin("close while mapped");
	drain(fd, 1);
	CHECK(alloc_dma(fd, 1, 4 * PAGE, &addr) == 0, "ALLOC channel 1");
	// Mapped through f2, so the mapping holds a reference to that open file and keeps it alive
	// after the close below.
	p = map(f2, 4 * PAGE, 1 * PAGE);
	CHECK(p != MAP_FAILED, "map channel 1");
	CHECK(irq_ctl(f2, VIDEOBUF_IOC_ENABLE_IRQ, 1) == 0, "enable 1");
	CHECK(close(f2) == 0, "close while mapped and enabled: %s", strerror(errno));
	if (p == MAP_FAILED)
		return;

	fill(p, 4 * PAGE / 4, 0xF5);
	CHECK(mismatch(p, 4 * PAGE / 4, 0xF5) == 0, "mapping broken after close");
	CHECK(free_dma(fd, 1, 4 * PAGE, addr) == EBUSY, "another file freed a mapped buffer");
	CHECK(videobuf_irq_lines() == 1, "interrupt freed while the closed file lives on in its mapping");

	CHECK(munmap((void *)p, 4 * PAGE) == 0, "munmap");
	// The munmap dropped the last reference to the closed file. Its release runs before the call
	// returns to user space, so the line can be checked without waiting.
	CHECK(videobuf_irq_lines() == 0, "the line outlived the last munmap");
	CHECK(free_dma(fd, 1, 4 * PAGE, addr) == 0, "FREE after the last munmap");
}

static void test_unload_reload(void)
{
	// This descriptor keeps the module in use, which is what the first unload attempt must run
	// into.
	int fd = open_dev();
	struct videobuf_dma_mem m;
	uint64_t addr = 0;
	int err;

	begin("unload and reload");
	err = unload_module();
	CHECK(err == EWOULDBLOCK || err == EBUSY, "unload while open: %s", err ? strerror(err) : "success");
	CHECK(exists(VIDEOBUF_DEVICE_PATH), "device gone after a refused unload");

	/* leave buffers behind: removal must give them back to the pool */
	CHECK(alloc_dma(fd, 0, pool_size / 4, NULL) == 0, "ALLOC a quarter of the pool");
	CHECK(alloc_dma(fd, 2, pool_size / 8, NULL) == 0, "ALLOC an eighth of the pool");
	CHECK(alloc_dma(fd, 3, 16 * PAGE, NULL) == 0, "ALLOC 64 KiB");
	// Closing gives up the hold on the module but not the buffers, so all three are still
	// allocated when the module is removed.
	close(fd);

	CHECK(unload_module() == 0, "unload: %s", strerror(errno));
	CHECK(!exists("/sys/class/dkx_videobuf"), "class left after unload");
	CHECK(!driver_bound(), "still bound after unload");
	CHECK(load_module() == 0, "reload: %s", strerror(errno));
	CHECK(driver_bound(), "not bound after reload");
	CHECK(exists(VIDEOBUF_DEVICE_PATH), "no device node after reload");
	if (!exists(VIDEOBUF_DEVICE_PATH))
		return;

	fd = open_dev();
	for (uint32_t c = 0; c < VIDEOBUF_NUM_CHANNELS; c++) {
		m = query_dma(fd, c);
		CHECK(m.size == 0 && m.dma_addr == 0, "channel %u not empty after reload", c);
	}
	/* the whole pool in one piece: nothing of the old buffers is left in it */
	CHECK(alloc_dma(fd, 0, pool_size, &addr) == 0, "ALLOC the whole pool after reload");
	// A buffer as large as the pool fits at its base and nowhere else. Even the 64 KiB left on
	// channel 3, had removal lost it, would make this allocation fail.
	CHECK(addr == pool_base, "whole-pool buffer at 0x%" PRIx64, addr);
	CHECK(free_dma(fd, 0, pool_size, addr) == 0, "FREE the whole pool");
	close(fd);
}

static int run_full(void)
{
	int fd;

	test_binding();
	// Without the node, open_dev() could do nothing but exit, so the run ends here with its
	// failure reported.
	if (!exists(VIDEOBUF_DEVICE_PATH))
		return 1;
	CHECK(find_pool(), "no shared-dma-pool in the device tree");

	test_open_rights();
	fd = open_dev();
	test_reserved_size(fd);
	test_alloc_query_free(fd);
	test_outlives_process(fd);
	test_mmap(fd);
	test_irq_enable(fd);
	test_irq_counts(fd);
	test_concurrent_reads(fd);
	test_ioctl_entry(fd);
	test_close_while_mapped(fd);
	// Has to come before the last group, whose unload succeeds only once no descriptor is open.
	close(fd);
	test_unload_reload();
	return failures ? 1 : 0;
}

/* A node without "rd-ch1": the probe fails and leaves nothing behind. */
static int run_probe_fail(void)
{
	begin("probe without rd-ch1");
	// Loading registers the driver whether or not a device can be probed, so its directory exists
	// although nothing is bound.
	CHECK(exists(DRIVER_DIR), "driver not registered");
	CHECK(!driver_bound(), "bound without rd-ch1");
	CHECK(!exists(VIDEOBUF_DEVICE_PATH), "device node present");
	CHECK(!exists("/sys/class/dkx_videobuf"), "class present");
	CHECK(unload_module() == 0, "unload: %s", strerror(errno));
	// Loading again shows that the failed probe left no name or number registered that would stand
	// in the way of a second attempt.
	CHECK(load_module() == 0, "reload: %s", strerror(errno));
	CHECK(!driver_bound(), "bound on reload");
	CHECK(unload_module() == 0, "second unload: %s", strerror(errno));
	return failures ? 1 : 0;
}

int main(int argc, char **argv)
{
	int rc;

	// Line buffering even when stdout is not a terminal, so progress appears as it happens and
	// little is left in the buffer at a fork.
	setvbuf(stdout, NULL, _IOLBF, 0);
	if (argc != 3) {
		fprintf(stderr, "usage: %s full|probe-fail MODULE.ko\n", argv[0]);
		return 2;
	}
	// load_module() opens this path, so it has to be set before either run starts.
	module_path = argv[2];
	if (strcmp(argv[1], "full") == 0)
		rc = run_full();
	else if (strcmp(argv[1], "probe-fail") == 0)
		rc = run_probe_fail();
	else
		return 2;
	printf("videobuf-guest: %d failure(s)\n", failures);
	return rc;
}
