/*
 * Presents pairs of host file descriptors as console devices. Output is written straight through,
 * while input goes from a blocking reader thread into a locked queue, from which the receive
 * interrupt hands over one line when the console is idle. An interrupt that finds the console busy
 * leaves the queue alone, so host_console_service must run regularly to raise the line again.
 * Endpoints have to be attached before host_console_start, and their interrupt is enabled only
 * when the device is opened. Threads share just the queue and the end-of-input flag, both under
 * the endpoint's lock.
 */
#include "host/host_console.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "base/errors.h"
#include "console/console_itf.h"
#include "device/device.h"
#include "host/host_platform.h"
#include "platform.h"

namespace {

constexpr unsigned MAX_CONSOLES = 2;

struct endpoint {
    device dev;
    unsigned index = 0;
    int in_fd = -1;
    int out_fd = -1;
    int keep_fd = -1; // pty slave, held open so the master never sees a hang-up
    bool attached = false;
    bool crlf = false;
    // Only remembered for the speed ioctls; it does not slow the host side.
    uint32_t baud = 115200;
    std::mutex lock;
    std::deque<uint8_t> queue; // read, not yet handed to the console
    bool eof = false;
};

endpoint endpoints[MAX_CONSOLES];

unsigned irq_line(const endpoint &ep)
{
    return HOST_CONSOLE_IRQ_BASE + ep.index;
}

// Goes on after short writes and interruptions, so true means that all n bytes were written.
bool write_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Returns the caller's length, not the bytes written: with crlf on, "a\nb" goes out as 4 bytes and
// reports 3. Without an output descriptor the text is dropped and reported as written.
int ep_write(device *dev, const void *buffer, uint32_t length, uint32_t)
{
    endpoint *ep = static_cast<endpoint *>(dev->priv);
    if (ep->out_fd < 0)
        return static_cast<int>(length);
    const char *p = static_cast<const char *>(buffer);
    std::string out;
    out.reserve(length + 8);
    for (uint32_t i = 0; i < length; i++) {
        if (p[i] == '\n' && ep->crlf)
            out.push_back('\r');
        out.push_back(p[i]);
    }
    return write_all(ep->out_fd, out.data(), out.size()) ? static_cast<int>(length) : -FW_EIO;
}

bool valid_baud(uint32_t baud)
{
    switch (baud) {
    case 9600: case 14400: case 19200: case 28800: case 38400: case 57600: case 115200:
        return true;
    default:
        return false;
    }
}

// Each argument is exactly one uint32_t; pointer and length are checked before it is touched, and
// a refused call changes nothing.
int ep_ioctl(device *dev, uint32_t code, void *arg, uint32_t length)
{
    endpoint *ep = static_cast<endpoint *>(dev->priv);
    switch (code) {
    case DEV_IOCTL_OPEN:
        // Opening sets the flag before enabling the line, and closing disables the line before
        // clearing it, so the handler runs only for an open device.
        dev->flags |= DEV_FLAG_OPEN;
        host_irq_enable(irq_line(*ep));
        return 0;
    case DEV_IOCTL_CLOSE:
        host_irq_disable(irq_line(*ep));
        dev->flags &= ~DEV_FLAG_OPEN;
        return 0;
    case CONSOLE_IOCTL_SET_CRLF:
        if (arg == nullptr || length != sizeof(uint32_t))
            return -FW_EINVAL;
        ep->crlf = *static_cast<uint32_t *>(arg) != 0;
        return 0;
    case CONSOLE_IOCTL_GET_SPEED:
        if (arg == nullptr || length != sizeof(uint32_t))
            return -FW_EINVAL;
        *static_cast<uint32_t *>(arg) = ep->baud;
        return 0;
    case CONSOLE_IOCTL_SET_SPEED:
        if (arg == nullptr || length != sizeof(uint32_t) || !valid_baud(*static_cast<uint32_t *>(arg)))
            return -FW_EINVAL;
        ep->baud = *static_cast<uint32_t *>(arg);
        return 0;
    case CONSOLE_IOCTL_SET_ADDRESS:
    case CONSOLE_IOCTL_SET_TERMINATION:
    case CONSOLE_IOCTL_SET_BC_ADDRESS:
        // The RS485 bus filter belongs to the UART driver; nothing to keep here.
        return ep->index == CONSOLE_RS485 ? 0 : -FW_EINVAL;
    default:
        return -FW_EINVAL;
    }
}

// The console has taken everything handed to it so far.
bool console_idle(const endpoint &ep)
{
    // A null owner means that no console uses the device yet, which counts as busy: early input
    // stays queued rather than being lost.
    const console_file *f = static_cast<const console_file *>(ep.dev.owner);
    return f != nullptr && f->pending == 0 && rg_buffer_length(&f->ring) == 0 &&
           !(f->flags & CONSOLE_FLAG_OVERFLOW);
}

// Receive interrupt: one line at a time, each once the previous one was read.
void rx_interrupt(void *ctx)
{
    endpoint *ep = static_cast<endpoint *>(ctx);
    if (!console_idle(*ep))
        return;
    // Collected under the lock but delivered after its release, so the reader thread is not held
    // up while the console handles the line.
    std::string line;
    {
        std::lock_guard<std::mutex> lock(ep->lock);
        while (!ep->queue.empty()) {
            uint8_t c = ep->queue.front();
            ep->queue.pop_front();
            line.push_back(static_cast<char>(c));
            // Either character ends a line: "ls\r\n" arrives as "ls\r" and then as "\n". If the
            // queue runs out first, the unfinished part is delivered as it stands.
            if (c == '\r' || c == '\n')
                break;
        }
    }
    // The queue can be empty here, since the reader raises the line at the end of input too.
    if (!line.empty())
        do_dev_notify_cb(&ep->dev, CONSOLE_EVENT_RX, line.data(), static_cast<uint32_t>(line.size()));
}

// Blocks in read without the lock and takes it only to store the result. A read error other than
// an interruption ends the input just as a zero-length read does.
void reader(endpoint *ep)
{
    uint8_t buf[256];
    for (;;) {
        ssize_t n = ::read(ep->in_fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        std::lock_guard<std::mutex> lock(ep->lock);
        if (n <= 0) {
            ep->eof = true;
            break;
        }
        ep->queue.insert(ep->queue.end(), buf, buf + n);
        host_irq_raise(irq_line(*ep));
    }
    host_irq_raise(irq_line(*ep));
}

} // namespace

// Each index can be bound once. The handler is connected here, but input reaches it only after the
// open ioctl has enabled the line.
int host_console_attach_fds(unsigned index, int in_fd, int out_fd)
{
    if (index >= MAX_CONSOLES || endpoints[index].attached)
        return -FW_EINVAL;
    endpoint &ep = endpoints[index];
    // Clears the device alone: the endpoint around it contains a mutex and a deque, which must not
    // be overwritten with zeros.
    memset(&ep.dev, 0, sizeof ep.dev);
    ep.dev.flags = 3;
    ep.dev.write = ep_write;
    ep.dev.ioctl = ep_ioctl;
    ep.dev.priv = &ep;
    ep.index = index;
    ep.in_fd = in_fd;
    ep.out_fd = out_fd;
    ep.attached = true;
    ep.eof = in_fd < 0;
    host_irq_connect(irq_line(ep), rx_interrupt, &ep);
    return 0;
}

int host_console_attach_stdio(unsigned index)
{
    return host_console_attach_fds(index, STDIN_FILENO, STDOUT_FILENO);
}

int host_console_attach_pty(unsigned index, char *path, size_t size)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0)
        return -FW_EIO;
    char name[128];
    if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
        close(master);
        return -FW_EIO;
    }
    int slave = open(name, O_RDWR | O_NOCTTY);
    if (slave < 0) {
        close(master);
        return -FW_EIO;
    }
    // Raw bytes, as a UART sees them: no echo, no line editing.
    termios tio;
    if (tcgetattr(slave, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(slave, TCSANOW, &tio);
    }
    // Both directions use the master. If the index is refused, the two descriptors are still owned
    // here and are closed.
    int ret = host_console_attach_fds(index, master, master);
    if (ret != 0) {
        close(slave);
        close(master);
        return ret;
    }
    endpoints[index].keep_fd = slave;
    if (path != nullptr && size > 0)
        snprintf(path, size, "%s", name);
    return 0;
}

// The detached threads run until their input ends and point into the static endpoints array, which
// outlasts them. Call it once, or two readers would share one descriptor.
void host_console_start()
{
    for (endpoint &ep : endpoints)
        if (ep.attached && ep.in_fd >= 0)
            std::thread(reader, &ep).detach();
}

void host_console_service()
{
    for (endpoint &ep : endpoints) {
        // Raising the line while the console is busy would achieve nothing, as rx_interrupt makes
        // the same check and returns.
        if (!ep.attached || !console_idle(ep))
            continue;
        bool queued;
        {
            std::lock_guard<std::mutex> lock(ep.lock);
            queued = !ep.queue.empty();
        }
        if (queued)
            host_irq_raise(irq_line(ep));
    }
}

// Checks the path in order: input ended, queue empty, nothing pending in the console. An
// unattached console reports true, so a caller waiting for all input is not held up by it.
bool host_console_input_done(unsigned index)
{
    if (index >= MAX_CONSOLES || !endpoints[index].attached)
        return true;
    endpoint &ep = endpoints[index];
    {
        std::lock_guard<std::mutex> lock(ep.lock);
        if (!ep.eof || !ep.queue.empty())
            return false;
    }
    const console_file *f = static_cast<const console_file *>(ep.dev.owner);
    return f == nullptr || f->pending == 0;
}

// Null tells the caller that this console does not exist on the host; otherwise the device stays
// owned by its endpoint.
device *plat_console_device(unsigned index)
{
    if (index >= MAX_CONSOLES || !endpoints[index].attached)
        return nullptr;
    return &endpoints[index].dev;
}
