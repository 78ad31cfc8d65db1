#pragma once
// The three AXI 16550 UARTs: 0 RS232 (console 0), 1 RS485 (console 1, a bus
// shared by several cameras), 2 the B4 lens mount.

#include <cstdint>

struct device;

constexpr uint32_t UART_PORTS = 3;
constexpr uint32_t UART_RS232 = 0;
constexpr uint32_t UART_RS485 = 1;
constexpr uint32_t UART_B4MOUNT = 2;
constexpr uint32_t UART_TX_SIZE = 256;
constexpr uint32_t UART_TX_HANDOVER = 255;  // room for a CR LF pair
constexpr uint32_t UART_RX_SIZE = 128;
constexpr uint32_t RS485_ANY_CAMERA = 100;
constexpr uint32_t RS485_PIN_TERMINATION = 4;
constexpr uint32_t RS485_PIN_DRIVER_ENABLE = 5;

struct uart_port {
    uint8_t index;
    uint32_t uart;                       // platform device id
    uint8_t tx[2][UART_TX_SIZE];
    volatile uint32_t sending_buf;       // buffer being (or last) transmitted
    volatile uint32_t fill[2];
    volatile uint8_t sending;
    uint8_t rx[2][UART_RX_SIZE];
    volatile uint32_t rx_buf;            // buffer armed for reception
    uint32_t crlf;
    uint32_t baud;
    volatile uint32_t dropped;           // bytes an interrupt-side write could not place
};

struct rs485_filter {
    int8_t state;          // 0 reading the address, 1 line accepted, 2 line ignored
    uint32_t own;
    uint32_t broadcast;
    uint32_t address;
};

int init_uart_devices();
int uart_init(uint32_t port);
int uart_write(device* dev, const void* data, uint32_t length, uint32_t arg);
int uart_ioctl(device* dev, uint32_t code, void* arg, uint32_t length);
device* get_b4_uart();
// Nothing waits to be sent and no transmission runs.
bool uart_tx_idle(uint32_t port);

void UART_RS232_irq_handler(void* arg, uint32_t event, uint32_t data);
void UART_RS485_irq_handler(void* arg, uint32_t event, uint32_t data);
void UART_B4MOUNT_irq_handler(void* arg, uint32_t event, uint32_t data);

// For tests and status.
device* uart_device(uint32_t port);
uart_port* uart_port_record(uint32_t port);
rs485_filter* uart_rs485_filter();
void uart_reset_state();
