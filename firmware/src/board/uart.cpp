// UART driver: two alternating transmit buffers so the main loop keeps
// writing while the interrupt side transmits, two alternating receive
// buffers that feed the console rings straight from the interrupt, and the
// RS485 address filter.
#include "board/uart.h"

#include <cstdarg>
#include <cstdio>

#include "base/errors.h"
#include "board/xil_hal.h"
#include "board_hal.h"
#include "console/console_itf.h"
#include "device/device.h"
#include "platform.h"

namespace {

// These options are applied on open, the DISABLE set on init and close, so a port raises no data
// interrupts until somebody opens it.
constexpr uint32_t UART_OPTS_ENABLE = HAL_UART_OPT_DATA_INTR | HAL_UART_OPT_FIFO_ENABLE;
constexpr uint32_t UART_OPTS_DISABLE = HAL_UART_OPT_RESET_RX_FIFO | HAL_UART_OPT_RESET_TX_FIFO;
constexpr uint32_t INITIAL_BAUD[UART_PORTS] = {115200, 115200, 76800};
constexpr uint32_t GIC_LINE[UART_PORTS] = {IRQ_LINE_UART_RS232, IRQ_LINE_UART_RS485, IRQ_LINE_UART_B4};
constexpr const char* PORT_TRACE[UART_PORTS] = {
    "uart_init( RS232 )\n", "uart_init( RS485  )\n", "uart_init( B4MOUNT )\n",
};
constexpr hal_uart_callback PORT_HANDLER[UART_PORTS] = {
    UART_RS232_irq_handler, UART_RS485_irq_handler, UART_B4MOUNT_irq_handler,
};

uart_port ports[UART_PORTS];
device uart_devices[UART_PORTS];
rs485_filter rs485_ctx;

// Rebuilds each device record as well as its port, so the open flag and any installed notify
// callback are lost.
void reset_ports()
{
    for (uint32_t i = 0; i < UART_PORTS; ++i) {
        ports[i] = uart_port{};
        ports[i].index = static_cast<uint8_t>(i);
        ports[i].uart = i;
        ports[i].baud = INITIAL_BAUD[i];
        uart_devices[i] = device{0, 3, nullptr, uart_write, uart_ioctl, nullptr, nullptr, &ports[i]};
    }
    // Until the settings arrive, the camera answers to address 1 and treats address 0 as
    // broadcast.
    rs485_ctx = rs485_filter{0, 1, 0, 0};
}

// The constructor runs during static initialisation, so the device pointers handed out below have
// valid records even before init_uart_devices.
struct ports_init {
    ports_init() { reset_ports(); }
} ports_initialised;

// Traces from this driver go to the error console. They never wait and
// never use the shared print buffer: some come from interrupt handlers.
void trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void trace(const char* fmt, ...)
{
    // vsnprintf cuts longer messages to 95 characters plus the terminator.
    char line[96];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n < 0 || trace_error == nullptr)
        return;
    console_itf_fputs(line, trace_error);
}

bool valid(const uart_port* p)
{
    return p->index < UART_PORTS;
}

// Masking the port's interrupt is the lock for sending_buf, fill and sending, which the main loop
// and sent() both change. Every line_off needs its line_on on each path out, or the port stops
// transmitting and receiving.
void line_off(const uart_port* p)
{
    xil_intc_disable_interrupt(GIC_LINE[p->index]);
}

void line_on(const uart_port* p)
{
    xil_intc_enable_interrupt(GIC_LINE[p->index]);
}

// Starts transmitting buffer b. Called with the port's line off, or from
// its own interrupt.
void start_send(uart_port* p, uint32_t b)
{
    // From here on 1 - sending_buf names the other buffer, so writers leave tx[b] untouched until
    // sent() releases it.
    p->sending_buf = b;
    if (p->index == UART_RS485)
        xil_axi_gpio_set_pin(0, RS485_PIN_DRIVER_ENABLE, 1);
    p->sending = 1;
    hal_uart_send(p->uart, p->tx[b], p->fill[b]);
}

// Hands the fill buffer over when nothing is being sent.
void kick(uart_port* p)
{
    // Checking sending and starting the transfer must happen with the line off; otherwise the
    // transmit interrupt could change the buffers between the two. If a transfer is already
    // running, nothing is started here, since sent() picks up the waiting bytes.
    line_off(p);
    uint32_t f = 1 - p->sending_buf;
    if (!p->sending && p->fill[f] > 0)
        start_send(p, f);
    line_on(p);
}

// Makes room in the fill buffer. False when the byte cannot be placed
// without waiting and the caller is an interrupt handler.
bool make_room(uart_port* p)
{
    for (;;) {
        line_off(p);
        uint32_t f = 1 - p->sending_buf;
        // Below 255 there are at least two free bytes. At fill 254, a CR goes to index 254 and the
        // LF to 255, which fills the 256-byte buffer exactly.
        if (p->fill[f] < UART_TX_HANDOVER) {
            line_on(p);
            return true;
        }
        if (!p->sending) {
            // While nothing is being sent, the other buffer is empty, so after this handover the
            // next pass finds room at once.
            start_send(p, f);
            line_on(p);
            continue;
        }
        line_on(p);
        // Waiting here is for the transmit interrupt: impossible when we
        // are ourselves an interrupt of equal or higher priority.
        if (in_interrupt())
            return false;
        // The line is on again during the wait, because only the transmit interrupt can free a
        // buffer.
        plat_delay_us(10);
    }
}

void append(uart_port* p, uint8_t c)
{
    // The fill buffer is looked up again because a transmit interrupt may have swapped the buffers
    // since make_room. The space found there still holds, as a swap leaves an empty buffer to
    // fill. A CR and its LF may then land in different buffers, but they leave in the right order.
    line_off(p);
    uint32_t f = 1 - p->sending_buf;
    if (p->fill[f] < UART_TX_SIZE)
        p->tx[f][p->fill[f]++] = c;
    else
        p->dropped = p->dropped + 1;
    line_on(p);
}

void arm_receive(uart_port* p)
{
    hal_uart_recv(p->uart, p->rx[p->rx_buf], UART_RX_SIZE);
}

// Transmit done: the sent buffer is free; send the other one if it holds bytes.
void sent(uart_port* p)
{
    // Clearing the count first turns this buffer into the empty one that writers move to when the
    // other is sent.
    p->fill[p->sending_buf] = 0;
    uint32_t other = 1 - p->sending_buf;
    // Output queued during a transfer continues straight from the interrupt, without help from the
    // main loop. On RS485 the bus driver stays enabled between the two buffers.
    if (p->fill[other] > 0) {
        start_send(p, other);
        return;
    }
    p->sending = 0;
    if (p->index == UART_RS485) {
        // Release the shared bus only after the last stop bit.
        while (hal_uart_is_sending(p->uart))
            plat_interrupt_point();
        xil_axi_gpio_set_pin(0, RS485_PIN_DRIVER_ENABLE, 0);
    }
}

// Swaps the receive buffers, re-arms, and returns the filled one.
const uint8_t* take_received(uart_port* p)
{
    // The UART is given the other buffer before the filled one is processed, so new bytes do not
    // overwrite those being passed on. The returned bytes are valid only until the buffers swap
    // round again.
    uint32_t filled = p->rx_buf;
    p->rx_buf = 1 - filled;
    arm_receive(p);
    return p->rx[filled];
}

// Filters one byte of a line of the form address, space, command. With own address 12, the line
// "12 ver" builds 1, then 1 * 10 + 2 = 12; the space accepts the line, and only "ver" and the line
// end reach the console.
void rs485_byte(device* dev, uint8_t c)
{
    rs485_filter& f = rs485_ctx;
    // A line end resets the filter from any state, so an ignored line blocks nothing after it.
    // With CR LF, the CR ends the command and the LF arrives in state 0, where it is not
    // forwarded.
    if (c == '\r' || c == '\n') {
        if (f.state == 1)
            do_dev_notify_cb(dev, CONSOLE_EVENT_RX, &c, 1);
        f.state = 0;
        f.address = 0;
        return;
    }
    // A zero byte is dropped without touching the state, so the line around it carries on.
    if (c == 0) {
        trace("RS485 UART: Byte 0 error");
        return;
    }
    switch (f.state) {
    case 0:
        if (c >= '0' && c <= '9') {
            // With address 429496729, digit 5 still fits and gives 4294967295; digit 6 lowers the
            // limit to 429496728, so the line is ignored.
            uint32_t digit = c - '0';
            // A long digit run must not wrap onto another camera's address.
            if (f.address > (UINT32_MAX - digit) / 10)
                f.state = 2;
            else
                f.address = f.address * 10 + digit;
        } else if (c == ' '
                   && (f.address == f.own || f.address == f.broadcast || f.address == RS485_ANY_CAMERA)) {
            // The console learns of the address match before it gets the first command byte; the
            // flag is 1 for a broadcast line and 0 otherwise.
            f.state = 1;
            uint8_t flag = f.address == f.broadcast ? 1 : 0;
            do_dev_notify_cb(dev, CONSOLE_EVENT_ADDRESSED, &flag, 1);
        } else {
            // A foreign address or a stray character silences the rest of the line up to the next
            // CR or LF.
            f.state = 2;
        }
        break;
    case 1:
        do_dev_notify_cb(dev, CONSOLE_EVENT_RX, &c, 1);
        break;
    default:
        break;
    }
}

// The HAL callbacks carry the device record as their argument, because notifying needs the device
// and the buffers hang off its priv pointer.
uart_port* port_of(void* arg)
{
    device* dev = static_cast<device*>(arg);
    return dev ? static_cast<uart_port*>(dev->priv) : nullptr;
}

}  // namespace

// ---- interrupt side ----

void UART_RS232_irq_handler(void* arg, uint32_t event, uint32_t data)
{
    device* dev = static_cast<device*>(arg);
    uart_port* p = port_of(arg);
    if (p == nullptr)
        return;
    switch (event) {
    case HAL_UART_EVENT_SENT_DATA:
        sent(p);
        break;
    case HAL_UART_EVENT_RECV_DATA:
    case HAL_UART_EVENT_RECV_TIMEOUT: {
        // The swap is done even when data is 0, since it also arms the next reception.
        const uint8_t* bytes = take_received(p);
        if (data > 0)
            do_dev_notify_cb(dev, CONSOLE_EVENT_RX, bytes, data);
        break;
    }
    case HAL_UART_EVENT_RECV_ERROR:
        trace("UART receive error occurred on uart %d, error: %u\n", p->index,
              static_cast<unsigned>(hal_uart_last_errors(p->uart)));
        // Reception restarts at the beginning of the same buffer, so bytes already stored in it
        // are not passed on.
        arm_receive(p);
        break;
    case HAL_UART_EVENT_MODEM:
        trace("Unexpected MODEM event for UART %d, status: %u %u\n", p->index,
              static_cast<unsigned>(data), static_cast<unsigned>(hal_uart_get_options(p->uart)));
        // Applies the open-port options again so the port carries on after the event.
        if (hal_uart_set_options(p->uart, UART_OPTS_ENABLE) != HAL_OK)
            trace("Can not restart UART after MODEM event.\n");
        break;
    default:
        break;
    }
}

void UART_RS485_irq_handler(void* arg, uint32_t event, uint32_t data)
{
    device* dev = static_cast<device*>(arg);
    uart_port* p = port_of(arg);
    if (p == nullptr)
        return;
    switch (event) {
    case HAL_UART_EVENT_SENT_DATA:
        sent(p);
        break;
    case HAL_UART_EVENT_RECV_DATA:
    case HAL_UART_EVENT_RECV_TIMEOUT: {
        const uint8_t* bytes = take_received(p);
        // Each byte passes through the address filter, so the console is notified byte by byte
        // here instead of once per buffer. The second bound keeps the loop inside the receive
        // buffer whatever count is reported.
        for (uint32_t i = 0; i < data && i < UART_RX_SIZE; ++i)
            rs485_byte(dev, bytes[i]);
        break;
    }
    case HAL_UART_EVENT_RECV_ERROR:
        // The armed reception stays as it is.
        trace("A UART receive error has occurred on uart %d, error: %d ", p->index,
              static_cast<int>(hal_uart_last_errors(p->uart)));
        break;
    default:
        break;
    }
}

// Receives in whole buffers like the RS232 handler, but a modem event is only traced and the
// options are left alone.
void UART_B4MOUNT_irq_handler(void* arg, uint32_t event, uint32_t data)
{
    device* dev = static_cast<device*>(arg);
    uart_port* p = port_of(arg);
    if (p == nullptr)
        return;
    switch (event) {
    case HAL_UART_EVENT_SENT_DATA:
        sent(p);
        break;
    case HAL_UART_EVENT_RECV_DATA:
    case HAL_UART_EVENT_RECV_TIMEOUT: {
        const uint8_t* bytes = take_received(p);
        if (data > 0)
            do_dev_notify_cb(dev, CONSOLE_EVENT_RX, bytes, data);
        break;
    }
    case HAL_UART_EVENT_RECV_ERROR:
        trace("ERR IRQ\n");
        arm_receive(p);
        break;
    case HAL_UART_EVENT_MODEM:
        trace("UNEXPECTED IRQ\n");
        break;
    default:
        break;
    }
}

// ---- main-loop side ----

int uart_init(uint32_t index)
{
    if (index >= UART_PORTS)
        return -FW_ENODEV;
    uart_port* p = &ports[index];
    if (hal_uart_init(p->uart) != HAL_OK)
        return -FW_ENODEV;
    hal_uart_format fmt = {p->baud, 8, 0, 1};
    if (hal_uart_set_format(p->uart, &fmt) != HAL_OK)
        return -FW_EINVAL;
    // The port is left disabled; uart_ioctl enables it and arms the first reception on open.
    if (hal_uart_set_options(p->uart, UART_OPTS_DISABLE) != HAL_OK)
        return -FW_EFAULT;
    p->sending_buf = 0;
    p->fill[0] = p->fill[1] = 0;
    p->sending = 0;
    if (index == UART_RS485) {
        // The shared bus starts released, so this camera does not drive it before it has something
        // to send, and termination starts switched on.
        xil_axi_gpio_set_pin(0, RS485_PIN_DRIVER_ENABLE, 0);
        xil_axi_gpio_set_pin(0, RS485_PIN_TERMINATION, 1);
    }
    // The callback is set before the interrupt is registered, so the first interrupt already finds
    // its handler and device.
    hal_uart_set_callback(p->uart, PORT_HANDLER[index], &uart_devices[index]);
    return xil_intc_register_interrupt(GIC_LINE[index], hal_uart_interrupt, hal_uart_instance(p->uart),
                                       IRQ_PRIO_UART, XIL_INTC_RISING_EDGE);
}

// Queues bytes and normally returns before they are on the wire, though it waits when both buffers
// are in use. The result is the full length even when an interrupt-side call had to drop bytes;
// the dropped counter is the only sign of that.
int uart_write(device* dev, const void* data, uint32_t length, uint32_t)
{
    if (dev == nullptr || dev->priv == nullptr || data == nullptr)
        return -FW_EINVAL;
    uart_port* p = static_cast<uart_port*>(dev->priv);
    if (!valid(p))
        return -FW_ENODEV;
    if (!(dev->flags & DEV_FLAG_OPEN))
        return -FW_EFAULT;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    for (uint32_t i = 0; i < length; ++i) {
        if (!make_room(p)) {
            // Counts the bytes of the caller not yet taken: with length 10 and i = 4, it adds 6.
            p->dropped = p->dropped + (length - i);
            break;
        }
        // One make_room call covers both bytes, since it guarantees space for two.
        if (bytes[i] == '\n' && p->crlf)
            append(p, '\r');
        append(p, bytes[i]);
    }
    // make_room hands over only full buffers, so short output would stay queued without this call.
    kick(p);
    return static_cast<int>(length);
}

int uart_ioctl(device* dev, uint32_t code, void* arg, uint32_t length)
{
    if (dev == nullptr || dev->priv == nullptr)
        return -FW_EINVAL;
    uart_port* p = static_cast<uart_port*>(dev->priv);
    if (!valid(p))
        return -FW_ENODEV;
    // Requests carrying a 32-bit value share this check. When it fails they still return 0 but
    // neither read nor write anything, so a caller cannot tell from the result.
    bool word = arg != nullptr && length == 4;
    uint32_t value = word ? *static_cast<uint32_t*>(arg) : 0;
    switch (code) {
    case DEV_IOCTL_OPEN:
        // Opening an open port does nothing, which keeps a running reception from being armed
        // twice.
        if (!(dev->flags & DEV_FLAG_OPEN)) {
            if (hal_uart_set_options(p->uart, UART_OPTS_ENABLE) != HAL_OK)
                return -FW_EFAULT;
            arm_receive(p);
            dev->flags |= DEV_FLAG_OPEN;
        }
        return 0;
    case DEV_IOCTL_CLOSE:
        if (dev->flags & DEV_FLAG_OPEN) {
            if (hal_uart_set_options(p->uart, UART_OPTS_DISABLE) != HAL_OK)
                return -FW_EFAULT;
            // Bytes still queued are discarded, not drained; a caller that needs them sent can
            // wait for uart_tx_idle first.
            line_off(p);
            p->sending_buf = 0;
            p->fill[0] = p->fill[1] = 0;
            bool was_sending = p->sending;
            p->sending = 0;
            line_on(p);
            // A transmission cut short must not leave the shared bus driven.
            if (p->index == UART_RS485 && was_sending)
                xil_axi_gpio_set_pin(0, RS485_PIN_DRIVER_ENABLE, 0);
            dev->flags &= ~DEV_FLAG_OPEN;
        }
        return 0;
    case CONSOLE_IOCTL_GET_SPEED:
        if (word)
            *static_cast<uint32_t*>(arg) = p->baud;
        return 0;
    case CONSOLE_IOCTL_SET_SPEED: {
        if (!word)
            return 0;
        static const uint32_t rates[] = {9600, 14400, 19200, 28800, 38400, 57600, 115200};
        bool ok = false;
        for (uint32_t r : rates)
            ok = ok || r == value;
        if (!ok)
            return -FW_EINVAL;
        if (value == p->baud)
            return 0;
        // Reading the format back first keeps its other fields as they are while the rate changes.
        hal_uart_format fmt;
        hal_uart_get_format(p->uart, &fmt);
        fmt.baud = value;
        if (hal_uart_set_format(p->uart, &fmt) != HAL_OK)
            return -FW_EFAULT;
        // Stored only after the hardware accepted the rate, so GET_SPEED keeps reporting the one
        // in use. uart_init also applies this value again.
        p->baud = value;
        return 0;
    }
    case CONSOLE_IOCTL_SET_ADDRESS:
        if (word && p->index == UART_RS485)
            rs485_ctx.own = value;
        return 0;
    case CONSOLE_IOCTL_SET_CRLF:
        if (word)
            p->crlf = value;
        return 0;
    case CONSOLE_IOCTL_SET_TERMINATION:
        // Termination takes a single byte, unlike the 4-byte requests around it.
        if (arg != nullptr && length == 1 && p->index == UART_RS485)
            xil_axi_gpio_set_pin(0, RS485_PIN_TERMINATION, *static_cast<uint8_t*>(arg) != 0);
        return 0;
    case CONSOLE_IOCTL_SET_BC_ADDRESS:
        if (word && p->index == UART_RS485)
            rs485_ctx.broadcast = value;
        return 0;
    default:
        return -FW_EINVAL;
    }
}

int init_uart_devices()
{
    // Both pins need their direction before uart_init(UART_RS485) drives them.
    xil_axi_gpio_set_pin_direction(0, RS485_PIN_TERMINATION, 0);
    xil_axi_gpio_set_pin_direction(0, RS485_PIN_DRIVER_ENABLE, 0);
    bool up[UART_PORTS];
    // Ports come up independently: one that fails is skipped and the others still start. The lens
    // mount port is not registered as a console; its user fetches it with get_b4_uart.
    for (uint32_t i = 0; i < UART_PORTS; ++i) {
        up[i] = uart_init(i) == 0;
        if (up[i])
            trace("%s", PORT_TRACE[i]);
    }
    // A port whose driver is not there is no console: opening it would
    // start a UART that was never set up.
    if (up[UART_RS232])
        console_itf_register_device(CONSOLE_RS232, &uart_devices[UART_RS232]);
    if (up[UART_RS485])
        console_itf_register_device(CONSOLE_RS485, &uart_devices[UART_RS485]);
    return 0;
}

device* get_b4_uart()
{
    return &uart_devices[UART_B4MOUNT];
}

bool uart_tx_idle(uint32_t port)
{
    // An unknown port counts as idle, so a caller waiting for the output to drain does not wait
    // forever.
    if (port >= UART_PORTS)
        return true;
    const uart_port& p = ports[port];
    // The count of a buffer being sent stays non-zero until sent() clears it, so both counts and
    // the sending flag have to be zero.
    return !p.sending && p.fill[0] == 0 && p.fill[1] == 0;
}

device* uart_device(uint32_t port)
{
    return port < UART_PORTS ? &uart_devices[port] : nullptr;
}

uart_port* uart_port_record(uint32_t port)
{
    return port < UART_PORTS ? &ports[port] : nullptr;
}

rs485_filter* uart_rs485_filter()
{
    return &rs485_ctx;
}

void uart_reset_state()
{
    // Resets the records only; the UART hardware and interrupt registrations stay as they are.
    reset_ports();
}
