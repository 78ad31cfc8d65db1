// Host model of the three AXI 16550 UARTs. Everything the driver learns
// arrives through the port's interrupt line (so fencing the line off really
// defers it): sends complete after their bit time on the virtual clock,
// received bytes fill the armed buffer, errors and modem changes come as
// events. Host reader threads only queue bytes and raise the line.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "board_hal.h"
#include "host/board_models.h"
#include "host/host_platform.h"

namespace {

constexpr uint32_t PORTS = 3;
// Indexed by port number like ports: model() lets only 0 to 2 through, so a dev that passed it is
// also a valid index here.
constexpr uint32_t LINES[PORTS] = {125, 127, 139};
// Caps the recording, not the traffic: once a port holds this many sends, later ones still reach
// the peer and complete, but leave no copy in sends.
constexpr size_t MAX_RECORDED_SENDS = 4096;

// Queued by the inject fixtures and consumed by hal_uart_interrupt; data holds error bits or a
// modem status, depending on event.
struct port_event {
    uint32_t event;
    uint32_t data;
};

// State of one port. The mutex lock covers what the reader threads change: fifo, held, events and
// eof. When both mutexes are needed, reading is taken first and lock inside it, as take_waiting
// does; taking them the other way round could deadlock against a reader.
struct uart_model {
    bool present = true;
    bool ready = false;
    bool fail_format = false;
    bool fail_options = false;
    hal_uart_format fmt = {9600, 8, 0, 1};
    uint32_t options = 0;
    hal_uart_callback cb = nullptr;
    void* cb_arg = nullptr;
    // transmitter
    std::vector<std::string> sends;
    bool sending = false;
    uint32_t send_len = 0;
    // Two moments end a send: at done_at the last character has moved on and the interrupt is due,
    // and at empty_at, one character time later, the wire is quiet too.
    uint64_t done_at = 0;
    uint64_t empty_at = 0;
    // receiver
    uint8_t* rx_buf = nullptr;
    uint32_t rx_len = 0;
    uint32_t rx_count = 0;
    bool armed = false;
    // Error bits pile up here by OR until hal_uart_last_errors fetches them.
    uint32_t last_errors = 0;
    // shared with host threads
    std::mutex lock;
    std::deque<uint8_t> fifo;
    std::deque<port_event> events;
    // host endpoint
    bool attached = false;
    int in_fd = -1;
    int out_fd = -1;
    // The slave side of a pseudo-terminal, kept open so that the master sees no hang-up while no
    // other program has it open.
    int keep_fd = -1;
    bool eof = false;
    // Held while bytes go from in_fd to the FIFO, so that a reset taking
    // what waits on the line and the reader thread keep the bytes in order.
    std::mutex reading;
    std::deque<uint8_t> held;          // input behind the line gate
    bool (*gate)(void*) = nullptr;
    void* gate_ctx = nullptr;
    uart_peer_fn peer = nullptr;
    void* peer_ctx = nullptr;
};

uart_model ports[PORTS];
bool instant;
bool observing;

// Clock ticks one character takes on the wire: start bit, data bits, one parity bit for any
// nonzero parity, stop bits. With 8 data bits, no parity and 1 stop bit that is 10 bits, so at
// 9600 baud PLAT_CLOCK_HZ / 960 ticks. The product is formed in 64 bits so that it cannot
// overflow, and a zero baud falls back to 9600 rather than divide by zero.
uint64_t char_ticks(const uart_model& m)
{
    uint32_t baud = m.fmt.baud ? m.fmt.baud : 9600;
    uint32_t bits = 1 + m.fmt.data_bits + (m.fmt.parity ? 1 : 0) + m.fmt.stop_bits;
    return static_cast<uint64_t>(bits) * PLAT_CLOCK_HZ / baud;
}

bool interrupts_on(const uart_model& m)
{
    return (m.options & HAL_UART_OPT_DATA_INTR) != 0;
}

// Clock observer that turns elapsed send time into an interrupt. It changes no state, so the line
// is raised again at each call until hal_uart_interrupt has cleared sending.
void observe(uint64_t now, void*)
{
    for (uint32_t i = 0; i < PORTS; ++i) {
        if (ports[i].sending && now >= ports[i].done_at)
            host_irq_raise(LINES[i]);
    }
}

bool write_all(int fd, const uint8_t* p, size_t n)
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

uart_model* model(uint32_t dev)
{
    return dev < PORTS ? &ports[dev] : nullptr;
}

// Bytes that wait on the host end now, into the FIFO (or behind the gate).
// The caller holds m->reading, so a read cannot block: only holders read.
// False once the end has closed.
bool take_waiting(uart_model* m, uint32_t line, size_t at_most)
{
    uint8_t buf[256];
    size_t taken = 0;
    // The limit is tested between reads, not inside one: the reader thread passes 1 and still gets
    // up to 256 bytes from its single read.
    while (taken < at_most) {
        // The zero time-out only asks whether something is there, so an idle line returns at once
        // instead of holding m->reading.
        pollfd pfd = {m->in_fd, POLLIN, 0};
        int r = ::poll(&pfd, 1, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r == 0)
            return true;
        if (r < 0) {
            std::lock_guard<std::mutex> g(m->lock);
            m->eof = true;
            return false;
        }
        ssize_t n = ::read(m->in_fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        std::lock_guard<std::mutex> g(m->lock);
        // Zero is the end of input; a read error other than an interruption counts as the end as
        // well, so the reader thread stops instead of spinning.
        if (n <= 0) {
            m->eof = true;
            return false;
        }
        if (m->gate)
            m->held.insert(m->held.end(), buf, buf + n);
        else
            m->fifo.insert(m->fifo.end(), buf, buf + n);
        host_irq_raise(line);
        taken += static_cast<size_t>(n);
    }
    return true;
}

// Sleeps in poll without holding reading, because hal_uart_set_options needs that mutex to drain
// the line and would otherwise hang until input came. By the time the thread gets the mutex a
// reset may have taken the bytes; take_waiting then finds nothing, returns true, and the thread
// goes back to sleep.
void reader(uart_model* m, uint32_t line)
{
    for (;;) {
        // Wait unlocked; take under the lock what is still there.
        pollfd pfd = {m->in_fd, POLLIN, 0};
        ::poll(&pfd, 1, -1);
        std::lock_guard<std::mutex> g(m->reading);
        if (!take_waiting(m, line, 1))
            break;
    }
}

}  // namespace

// Brings the ports without a host endpoint back to their power-on state between tests. It also
// ends instant mode and removes the clock observer, which the next hal_uart_init registers again.
void uart_models_reset()
{
    for (uint32_t i = 0; i < PORTS; ++i) {
        uart_model& m = ports[i];
        std::lock_guard<std::mutex> g(m.lock);
        if (m.attached)
            continue;   // the host binary's endpoints stay
        m.present = true;
        m.ready = false;
        m.fail_format = m.fail_options = false;
        m.fmt = {9600, 8, 0, 1};
        m.options = 0;
        m.cb = nullptr;
        m.cb_arg = nullptr;
        m.sends.clear();
        m.sending = false;
        m.send_len = 0;
        m.done_at = m.empty_at = 0;
        m.rx_buf = nullptr;
        m.rx_len = m.rx_count = 0;
        m.armed = false;
        m.last_errors = 0;
        m.fifo.clear();
        m.events.clear();
        m.peer = nullptr;
        m.peer_ctx = nullptr;
    }
    instant = false;
    if (observing)
        host_clock_unobserve(observe, nullptr);
    observing = false;
}

int hal_uart_init(uint32_t dev)
{
    uart_model* m = model(dev);
    if (m == nullptr || !m->present)
        return HAL_NOT_FOUND;
    m->ready = true;
    // One observer serves all ports, so only the first init registers it.
    if (!observing) {
        host_clock_observe(observe, nullptr);
        observing = true;
    }
    return HAL_OK;
}

bool hal_uart_ready(uint32_t dev)
{
    uart_model* m = model(dev);
    return m != nullptr && m->ready;
}

int hal_uart_set_format(uint32_t dev, const hal_uart_format* f)
{
    uart_model* m = model(dev);
    // A refused format leaves the old one in force. An accepted one counts from the next send on,
    // since a running send already has its end times.
    if (m == nullptr || f == nullptr || m->fail_format || f->baud == 0)
        return HAL_INVALID;
    m->fmt = *f;
    return HAL_OK;
}

void hal_uart_get_format(uint32_t dev, hal_uart_format* f)
{
    uart_model* m = model(dev);
    if (m != nullptr && f != nullptr)
        *f = m->fmt;
}

int hal_uart_set_options(uint32_t dev, uint32_t options)
{
    uart_model* m = model(dev);
    if (m == nullptr || m->fail_options)
        return HAL_FAILURE;
    // What already waits on a host end was on the wire before the reset,
    // so the reset discards it too; the reader thread may not have taken it
    // yet. Gated input is a script to run whole and stays.
    uint32_t dev_line = LINES[m - ports];
    if ((options & HAL_UART_OPT_RESET_RX_FIFO) && m->attached && m->in_fd >= 0 && m->gate == nullptr) {
        std::lock_guard<std::mutex> r(m->reading);
        // Drained into the FIFO first, so that the clear below discards it with the rest. The
        // limit of 1 MiB lets the reset finish even if the other side keeps writing.
        take_waiting(m, dev_line, 1u << 20);
    }
    std::lock_guard<std::mutex> g(m->lock);
    m->options = options;
    if (options & HAL_UART_OPT_RESET_RX_FIFO)
        m->fifo.clear();
    // Dropping the send means its SENT_DATA event does not come. empty_at stays, so
    // hal_uart_is_sending can still report a busy wire until then.
    if (options & HAL_UART_OPT_RESET_TX_FIFO)
        m->sending = false;
    return HAL_OK;
}

uint32_t hal_uart_get_options(uint32_t dev)
{
    uart_model* m = model(dev);
    return m ? m->options : 0;
}

void hal_uart_set_callback(uint32_t dev, hal_uart_callback cb, void* arg)
{
    uart_model* m = model(dev);
    if (m == nullptr)
        return;
    m->cb = cb;
    m->cb_arg = arg;
}

// Delivers the bytes at once and accepts the whole length; only the completion is delayed. The
// caller learns of it through the SENT_DATA event, if data interrupts are on.
uint32_t hal_uart_send(uint32_t dev, const uint8_t* data, uint32_t len)
{
    uart_model* m = model(dev);
    if (m == nullptr || !m->ready || data == nullptr || len == 0)
        return 0;
    // With an output descriptor the bytes go there and are not recorded, so uart_model_sends shows
    // only ports without one.
    if (m->out_fd >= 0)
        write_all(m->out_fd, data, len);
    else if (m->sends.size() < MAX_RECORDED_SENDS)
        m->sends.emplace_back(reinterpret_cast<const char*>(data), len);
    if (m->peer)
        m->peer(m->peer_ctx, dev, data, len);
    uint64_t now = host_clock_ticks();
    m->sending = true;
    m->send_len = len;
    // Ten characters of 10 bits each are done after 100 bit times, and the wire is empty after
    // 110.
    m->done_at = instant ? now : now + len * char_ticks(*m);
    m->empty_at = instant ? now : m->done_at + char_ticks(*m);
    // An instant send is due without the clock moving, so the observer cannot be relied on to
    // raise the line.
    if (instant)
        host_irq_raise(LINES[dev]);
    return len;
}

// Arms a reception and returns 0 even if bytes are waiting: they arrive through the callback, so
// buf must stay valid until the event. A second call replaces the buffer and starts counting from
// zero.
uint32_t hal_uart_recv(uint32_t dev, uint8_t* buf, uint32_t len)
{
    uart_model* m = model(dev);
    if (m == nullptr || buf == nullptr || len == 0)
        return 0;
    m->rx_buf = buf;
    m->rx_len = len;
    m->rx_count = 0;
    m->armed = true;
    bool waiting;
    {
        std::lock_guard<std::mutex> g(m->lock);
        waiting = !m->fifo.empty();
    }
    // Bytes that came before the arming had their interrupt already; without this one they would
    // lie in the FIFO until more input arrived.
    if (waiting)
        host_irq_raise(LINES[dev]);
    return 0;
}

bool hal_uart_is_sending(uint32_t dev)
{
    uart_model* m = model(dev);
    if (m == nullptr)
        return false;
    if (!m->sending && host_clock_ticks() >= m->empty_at)
        return false;
    // Polling the line status takes time on the wire.
    host_clock_advance(100);
    // A send whose time is up still counts as running until hal_uart_interrupt has cleared
    // sending.
    if (m->sending && host_clock_ticks() >= m->done_at)
        return true;
    return m->sending || host_clock_ticks() < m->empty_at;
}

uint32_t hal_uart_last_errors(uint32_t dev)
{
    uart_model* m = model(dev);
    if (m == nullptr)
        return 0;
    // Reading clears, so each error is reported to one caller only.
    uint32_t e = m->last_errors;
    m->last_errors = 0;
    return e;
}

// Packs the port number into the pointer that hal_uart_interrupt unpacks again. Port 0 therefore
// yields a null pointer, which is a valid instance and not a failure.
void* hal_uart_instance(uint32_t dev)
{
    return reinterpret_cast<void*>(static_cast<uintptr_t>(dev));
}

// Serves one port in a fixed order: finished send, queued events, received bytes. The line is
// shared by all these causes, so each is checked afresh. Without a callback nothing is consumed
// and everything stays pending.
void hal_uart_interrupt(void* arg)
{
    uint32_t dev = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
    uart_model* m = model(dev);
    if (m == nullptr || m->cb == nullptr)
        return;
    // Transmitter: the holding register ran empty.
    if (m->sending && host_clock_ticks() >= m->done_at) {
        // Cleared before the callback, which may start the next send from inside the event;
        // clearing it afterwards would lose that send's completion.
        m->sending = false;
        if (interrupts_on(*m))
            m->cb(m->cb_arg, HAL_UART_EVENT_SENT_DATA, m->send_len);
    }
    // Line status and modem events, in order.
    for (;;) {
        port_event e;
        {
            std::lock_guard<std::mutex> g(m->lock);
            if (m->events.empty())
                break;
            // Each event is copied out and the lock released before the callback, because
            // hal_uart_recv and the inject functions take the same non-recursive mutex.
            e = m->events.front();
            m->events.pop_front();
        }
        // Errors are noted even while data interrupts are off; only the callback is withheld.
        if (e.event == HAL_UART_EVENT_RECV_ERROR)
            m->last_errors |= e.data;
        if (interrupts_on(*m))
            m->cb(m->cb_arg, e.event, e.data);
    }
    // Receiver: fill the armed buffer; a full buffer ends the reception, an
    // empty FIFO ends it with a time-out.
    if (!interrupts_on(*m))
        return;
    // Repeats as long as the callback arms a new buffer and bytes remain. With 6 bytes queued and
    // buffers of 4, the first round reports 4 as RECV_DATA and the second reports 2 as
    // RECV_TIMEOUT.
    while (m->armed) {
        bool more;
        {
            std::lock_guard<std::mutex> g(m->lock);
            while (!m->fifo.empty() && m->rx_count < m->rx_len) {
                m->rx_buf[m->rx_count++] = m->fifo.front();
                m->fifo.pop_front();
            }
            more = !m->fifo.empty();
        }
        // Nothing received: the reception stays armed for a later interrupt.
        if (m->rx_count == 0)
            break;
        uint32_t n = m->rx_count;
        bool full = n == m->rx_len;
        // Disarmed before the callback, so that a hal_uart_recv made inside it stays in effect.
        m->armed = false;
        m->cb(m->cb_arg, full ? HAL_UART_EVENT_RECV_DATA : HAL_UART_EVENT_RECV_TIMEOUT, n);
        if (!more)
            break;
    }
}

// ---- fixtures ----

void uart_model_inject(uint32_t dev, const void* data, size_t len)
{
    uart_model* m = model(dev);
    if (m == nullptr)
        return;
    {
        std::lock_guard<std::mutex> g(m->lock);
        const uint8_t* p = static_cast<const uint8_t*>(data);
        m->fifo.insert(m->fifo.end(), p, p + len);
    }
    host_irq_raise(LINES[dev]);
}

void uart_model_inject(uint32_t dev, const std::string& text)
{
    uart_model_inject(dev, text.data(), text.size());
}

void uart_model_inject_error(uint32_t dev, uint32_t error_bits)
{
    uart_model* m = model(dev);
    if (m == nullptr)
        return;
    {
        std::lock_guard<std::mutex> g(m->lock);
        m->events.push_back({HAL_UART_EVENT_RECV_ERROR, error_bits});
    }
    host_irq_raise(LINES[dev]);
}

void uart_model_inject_modem(uint32_t dev, uint32_t status)
{
    uart_model* m = model(dev);
    if (m == nullptr)
        return;
    {
        std::lock_guard<std::mutex> g(m->lock);
        m->events.push_back({HAL_UART_EVENT_MODEM, status});
    }
    host_irq_raise(LINES[dev]);
}

// Affects later calls of hal_uart_init only; a port that is already ready stays ready.
void uart_model_set_present(uint32_t dev, bool present)
{
    if (uart_model* m = model(dev))
        m->present = present;
}

void uart_model_fail_format(uint32_t dev, bool fail)
{
    if (uart_model* m = model(dev))
        m->fail_format = fail;
}

void uart_model_fail_options(uint32_t dev, bool fail)
{
    if (uart_model* m = model(dev))
        m->fail_options = fail;
}

// The modulo keeps the returned reference valid for any number: 3 means port 0.
const std::vector<std::string>& uart_model_sends(uint32_t dev)
{
    return ports[dev % PORTS].sends;
}

std::string uart_model_output(uint32_t dev)
{
    std::string out;
    for (const std::string& s : ports[dev % PORTS].sends)
        out += s;
    return out;
}

void uart_model_clear_output(uint32_t dev)
{
    ports[dev % PORTS].sends.clear();
}

bool uart_model_armed(uint32_t dev)
{
    uart_model* m = model(dev);
    return m && m->armed;
}

uint32_t uart_model_options(uint32_t dev)
{
    uart_model* m = model(dev);
    return m ? m->options : 0;
}

uint32_t uart_model_baud(uint32_t dev)
{
    uart_model* m = model(dev);
    return m ? m->fmt.baud : 0;
}

bool uart_model_busy(uint32_t dev)
{
    uart_model* m = model(dev);
    return m && m->sending;
}

// Applies to later sends on all ports; one already under way keeps its end time.
void uart_model_instant_sends(bool on)
{
    instant = on;
}

int uart_model_attach_fds(uint32_t dev, int in_fd, int out_fd)
{
    uart_model* m = model(dev);
    if (m == nullptr || m->attached)
        return -1;
    m->in_fd = in_fd;
    m->out_fd = out_fd;
    // A port without input counts as ended from the start, so uart_model_input_done does not wait
    // for it.
    m->eof = in_fd < 0;
    m->attached = true;
    return 0;
}

int uart_model_attach_pty(uint32_t dev, char* path, size_t size)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0)
        return -1;
    char name[128];
    if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
        close(master);
        return -1;
    }
    int slave = open(name, O_RDWR | O_NOCTTY);
    if (slave < 0) {
        close(master);
        return -1;
    }
    // Raw bytes, as a UART sees them: no echo, no line editing.
    termios tio;
    if (tcgetattr(slave, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(slave, TCSANOW, &tio);
    }
    // The master serves both directions. Until this succeeds both descriptors belong to this
    // function, which closes them on failure; afterwards the port keeps them.
    if (uart_model_attach_fds(dev, master, master) != 0) {
        close(slave);
        close(master);
        return -1;
    }
    ports[dev].keep_fd = slave;
    if (path != nullptr && size > 0)
        snprintf(path, size, "%s", name);
    return 0;
}

void uart_model_set_peer(uint32_t dev, uart_peer_fn fn, void* ctx)
{
    if (uart_model* m = model(dev)) {
        m->peer = fn;
        m->peer_ctx = ctx;
    }
}

// Set the gate before uart_model_start_readers: bytes read while there is none go straight to the
// FIFO.
void uart_model_set_line_gate(uint32_t dev, bool (*ready)(void*), void* ctx)
{
    if (uart_model* m = model(dev)) {
        m->gate = ready;
        m->gate_ctx = ctx;
    }
}

// The threads are detached and run until their input ends; ports is static, so their pointers stay
// valid. Attach endpoints first, as later ones get no thread from this call.
void uart_model_start_readers()
{
    for (uint32_t i = 0; i < PORTS; ++i) {
        if (ports[i].attached && ports[i].in_fd >= 0)
            std::thread(reader, &ports[i], LINES[i]).detach();
    }
}

void uart_model_service()
{
    for (uint32_t i = 0; i < PORTS; ++i) {
        uart_model& m = ports[i];
        if (!m.attached || m.gate == nullptr || !m.gate(m.gate_ctx))
            continue;
        bool moved = false;
        {
            std::lock_guard<std::mutex> g(m.lock);
            // A new line is let in only once the driver has emptied the FIFO, which keeps gated
            // input from piling up there.
            if (!m.fifo.empty())
                continue;
            while (!m.held.empty()) {
                uint8_t c = m.held.front();
                m.held.pop_front();
                m.fifo.push_back(c);
                moved = true;
                // Either character ends a line, so "ab\r\n" passes as "ab\r" and, on a later call,
                // "\n". A last line without an ending passes as it is.
                if (c == '\r' || c == '\n')
                    break;
            }
        }
        if (moved)
            host_irq_raise(LINES[i]);
    }
}

// True once the input has ended and neither queue holds a byte; the three are read under one lock
// so that they agree. A port without an endpoint has nothing to wait for and also reports true.
bool uart_model_input_done(uint32_t dev)
{
    uart_model* m = model(dev);
    if (m == nullptr || !m->attached)
        return true;
    std::lock_guard<std::mutex> g(m->lock);
    return m->eof && m->held.empty() && m->fifo.empty();
}
