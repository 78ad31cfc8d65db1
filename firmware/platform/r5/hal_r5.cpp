// The platform drivers on the Cortex-R5: register-level access to the
// interrupt controller, the processing system's I2C, SPI, triple timer
// counter and system monitor, and the AXI GPIO, IIC and 16550 UART blocks
// of the programmable logic. Busy waits are bounded on the 100 MHz clock.
#include <cstring>

#include "board_hal.h"
#include "r5/board_map.h"

extern "C" {
// Carries each hal_ call down to volatile accesses on the board's device registers, with small
// static tables for what the hardware cannot remember: connected handlers, ready flags and UART
// transfer state. I2C and SPI transfers poll until they finish or a clock limit expires. UART
// transfers instead record the caller's buffer, and hal_uart_interrupt moves the remaining data
// and reports through the callback. Each block's init call comes first, then its rate or format
// setting, then transfers; the ready flags are reported to callers, but the transfer routines do
// not check them.
struct r5_vector {
    hal_handler fn;
    void* arg;
};
r5_vector r5_irq_vector;
void r5_nested_call(hal_handler fn, void* arg);
}

namespace {

using namespace board_map;

// Volatile keeps each access in the program and in order, which matters because several of these
// registers change state merely by being read.
inline volatile uint32_t& reg(uintptr_t base, uint32_t off)
{
    return *reinterpret_cast<volatile uint32_t*>(base + off);
}

// Byte access for the interrupt controller's priority and target registers, which hold one byte
// per interrupt id; a neighbour's byte needs no read and rewrite.
inline volatile uint8_t& reg8(uintptr_t base, uint32_t off)
{
    return *reinterpret_cast<volatile uint8_t*>(base + off);
}

// True while less than us microseconds passed since start.
bool within(uint32_t start, uint32_t us)
{
    // The unsigned difference stays right when the counter wraps: start 0xFFFFFFF0 and now 0x10
    // give 0x20, or 32 ticks. A limit of 10000 us becomes 1,000,000 ticks. The product must fit 32
    // bits, so us has to stay below about 42.9 million.
    return plat_clock() - start < us * (PLAT_CLOCK_HZ / 1000000u);
}

uint32_t assert_status;

// ---- GIC ----
constexpr uint32_t GICD_CTLR = 0x000, GICD_ISENABLER = 0x100, GICD_ICENABLER = 0x180,
                   GICD_IPRIORITYR = 0x400, GICD_ITARGETSR = 0x800, GICD_ICFGR = 0xC00;
constexpr uint32_t GICC_CTLR = 0x00, GICC_PMR = 0x04, GICC_BPR = 0x08, GICC_IAR = 0x0C,
                   GICC_EOIR = 0x10, GICC_RPR = 0x14;
bool gic_ready;
// Indexed by interrupt id. A null fn marks a free slot; arg means nothing on its own and may be
// left over from an earlier connection.
struct {
    hal_handler fn;
    void* arg;
} gic_table[HAL_GIC_MAX_ID + 1];

// ---- GPIO ----
constexpr uint32_t GPIO_DATA = 0x0, GPIO_TRI = 0x4;
bool gpio_ready;

// ---- AXI IIC ----
constexpr uint32_t IIC_ISR = 0x20, IIC_SOFTR = 0x40, IIC_CR = 0x100, IIC_SR = 0x104, IIC_TX = 0x108,
                   IIC_RX = 0x10C, IIC_RX_PIRQ = 0x120;
constexpr uint32_t IIC_SR_BB = 0x04, IIC_SR_RX_EMPTY = 0x40, IIC_SR_TX_EMPTY = 0x80;
constexpr uint32_t IIC_ISR_TX_ERROR = 0x02;
constexpr uint32_t IIC_START = 0x100, IIC_STOP = 0x200;
// Kept apart from ps_ready because both kinds of controller number their buses 0 and 1.
bool pl_ready[2];

// ---- PS I2C ----
constexpr uint32_t I2C_CR = 0x00, I2C_SR = 0x04, I2C_ADDR = 0x08, I2C_DATA = 0x0C, I2C_ISR = 0x10,
                   I2C_SIZE = 0x14, I2C_IDR = 0x28;
constexpr uint32_t I2C_CR_RW = 0x1, I2C_CR_MS = 0x2, I2C_CR_NEA = 0x4, I2C_CR_ACKEN = 0x8,
                   I2C_CR_CLRFIFO = 0x40;
constexpr uint32_t I2C_SR_RXDV = 0x20, I2C_SR_BA = 0x100;
// These bits are cleared by writing them back as ones, which is why the code below stores a status
// value into the register it was read from.
constexpr uint32_t I2C_ISR_COMP = 0x1, I2C_ISR_NACK = 0x4, I2C_ISR_TO = 0x8, I2C_ISR_ERRORS = 0x22C;
constexpr uint32_t I2C_FIFO = 16;
bool ps_ready[2];

// ---- SPI ----
constexpr uint32_t SPI_CR = 0x00, SPI_ISR = 0x04, SPI_IDR = 0x0C, SPI_ER = 0x14, SPI_TXD = 0x1C,
                   SPI_RXD = 0x20;
constexpr uint32_t SPI_CR_MSTREN = 0x1, SPI_CR_CS_MASK = 0xF << 10, SPI_CR_MANUAL_CS = 1u << 14,
                   SPI_CR_MANUAL_START_EN = 1u << 15, SPI_CR_MANUAL_START = 1u << 16;
constexpr uint32_t SPI_ISR_RX_NOT_EMPTY = 0x10;
constexpr uint32_t SPI_FIFO = 128;
bool spi_ready[2];

// ---- system monitor ----
constexpr uint32_t SM_TEMP = 0x000, SM_MAX_TEMP = 0x080, SM_MIN_TEMP = 0x090, SM_CFG1 = 0x104,
                   SM_SEQ_CH0 = 0x120, SM_SEQ_AVG0 = 0x128, SM_ALARM_CFG = 0x104;
constexpr uintptr_t AMS_ISR = 0xFFA50010u;
constexpr uint32_t AMS_ISR_PS_EOS = 0x8;
bool sysmon_ready;

// ---- TTC ----
constexpr uint32_t TTC_CLK = 0x00, TTC_CNT = 0x0C, TTC_INTERVAL = 0x24, TTC_ISR = 0x54, TTC_IER = 0x60;
constexpr uint32_t TTC_CNT_DIS = 0x1, TTC_CNT_INTERVAL = 0x2, TTC_CNT_RST = 0x10, TTC_CNT_WAVE_OFF = 0x20;
bool ttc_ready[4];

// ---- 16550 ----
constexpr uint32_t U_RBR = 0x1000, U_IER = 0x1004, U_IIR = 0x1008, U_LCR = 0x100C, U_LSR = 0x1014,
                   U_MSR = 0x1018, U_DLL = 0x1000, U_DLM = 0x1004;
constexpr uint32_t U_LSR_DR = 0x01, U_LSR_ERRORS = 0x1E, U_LSR_THRE = 0x20, U_LSR_TEMT = 0x40;
constexpr uint32_t U_FIFO = 16;
struct uart_state {
    bool ready;
    // The last format accepted by hal_uart_set_format, or the default recorded at init.
    hal_uart_format fmt;
    uint32_t options;
    hal_uart_callback cb;
    void* arg;
    // Next byte to send. The buffer belongs to the caller and is not copied, so it must stay valid
    // until the sent event.
    const uint8_t* tx;
    uint32_t tx_left;
    // Length of the send still to be reported; zero once the sent event has been delivered, so it
    // is reported once.
    uint32_t tx_total;
    // Null while no receive is armed; bytes arriving then are read and dropped.
    uint8_t* rx;
    uint32_t rx_len;
    uint32_t rx_count;
    // Line error bits gathered by the interrupt handler until hal_uart_last_errors takes them.
    uint32_t errors;
};
uart_state uarts[3];

}  // namespace

// ---- CPU ----

void hal_cpu_irq_enable()
{
    // The memory clobber stops the compiler from moving memory accesses across the point where
    // interrupts become possible.
    __asm__ volatile("cpsie i" ::: "memory");
}

void hal_cpu_set_irq_handler(hal_handler fn, void* arg)
{
    r5_irq_vector.arg = arg;
    r5_irq_vector.fn = fn;
}

void hal_cpu_nested_call(hal_handler fn, void* arg)
{
    r5_nested_call(fn, arg);
}

void hal_assert_report(const char*, int)
{
    assert_status = 1;
}

uint32_t hal_assert_status()
{
    return assert_status;
}

// ---- GIC ----

int hal_gic_lookup(uint32_t device_id)
{
    return device_id == 0 ? HAL_OK : HAL_NOT_FOUND;
}

int hal_gic_init(uint32_t device_id)
{
    if (device_id != 0)
        return HAL_NOT_FOUND;
    reg(GIC_DIST, GICD_CTLR) = 0;
    // Ids 0 to 31 are the per-core software and private interrupts and are left alone. One bit per
    // id means id / 8 gives the byte offset: 32 gives 4, 64 gives 8. Ones written here disable,
    // zeros have no effect.
    for (uint32_t id = 32; id <= HAL_GIC_MAX_ID; id += 32)
        reg(GIC_DIST, GICD_ICENABLER + id / 8) = 0xFFFFFFFFu;
    // A lower number is more urgent, and the CPU interface passes only priorities below its mask.
    // 0xA0 is below the 0xF0 written further down, so an enabled interrupt gets through until a
    // caller changes either value.
    for (uint32_t id = 32; id <= HAL_GIC_MAX_ID; ++id)
        reg8(GIC_DIST, GICD_IPRIORITYR + id) = 0xA0;
    // The distributor is switched back on only after the shared interrupts are disabled and have a
    // priority, so nothing is forwarded half configured.
    reg(GIC_DIST, GICD_CTLR) = 1;
    reg(GIC_CPU, GICC_PMR) = 0xF0;
    reg(GIC_CPU, GICC_CTLR) = 1;
    gic_ready = true;
    return HAL_OK;
}

bool hal_gic_ready()
{
    return gic_ready;
}

uint8_t hal_gic_get_targets(uint32_t id)
{
    return id <= HAL_GIC_MAX_ID ? reg8(GIC_DIST, GICD_ITARGETSR + id) : 0;
}

void hal_gic_set_targets(uint32_t id, uint8_t cpu_mask)
{
    if (id <= HAL_GIC_MAX_ID)
        reg8(GIC_DIST, GICD_ITARGETSR + id) = cpu_mask;
}

void hal_gic_set_priority_trigger(uint32_t id, uint8_t priority, uint8_t trigger)
{
    if (id > HAL_GIC_MAX_ID)
        return;
    reg8(GIC_DIST, GICD_IPRIORITYR + id) = priority;
    // Two configuration bits per id, sixteen ids per word; the upper bit of the pair selects edge
    // triggering. Id 40 uses offset 0xC08 and bit 2 << 16, or 0x20000.
    uint32_t off = GICD_ICFGR + (id / 16) * 4;
    uint32_t bit = 2u << ((id % 16) * 2);
    uint32_t cfg = reg(GIC_DIST, off);
    // The word also holds fifteen other ids, so their bits are written back as read. Nothing here
    // masks interrupts, so a handler changing the same word between the read and the write would
    // lose its change.
    reg(GIC_DIST, off) = trigger == HAL_GIC_TRIGGER_RISING ? (cfg | bit) : (cfg & ~bit);
}

void hal_gic_get_priority_trigger(uint32_t id, uint8_t* priority, uint8_t* trigger)
{
    // An id out of range leaves both outputs untouched; either pointer may be null when that value
    // is not wanted.
    if (id > HAL_GIC_MAX_ID)
        return;
    if (priority)
        *priority = reg8(GIC_DIST, GICD_IPRIORITYR + id);
    if (trigger) {
        uint32_t cfg = reg(GIC_DIST, GICD_ICFGR + (id / 16) * 4);
        *trigger = (cfg & (2u << ((id % 16) * 2))) ? HAL_GIC_TRIGGER_RISING : HAL_GIC_TRIGGER_LEVEL_HIGH;
    }
}

int hal_gic_connect(uint32_t id, hal_handler fn, void* arg)
{
    if (id > HAL_GIC_MAX_ID || fn == nullptr)
        return HAL_INVALID;
    // The argument is stored first because a non-null fn is what makes hal_gic_lookup_handler
    // treat the slot as connected. Connecting does not enable the interrupt; hal_gic_enable does.
    gic_table[id].arg = arg;
    gic_table[id].fn = fn;
    return HAL_OK;
}

// Clears the table entry only; the interrupt stays enabled in the controller until
// hal_gic_disable.
void hal_gic_disconnect(uint32_t id)
{
    if (id <= HAL_GIC_MAX_ID)
        gic_table[id].fn = nullptr;
}

// A one sets the enable and zeros are ignored, so no read is needed and other ids cannot be
// disturbed. Id 40 writes bit 8 at offset 0x104.
void hal_gic_enable(uint32_t id)
{
    if (id <= HAL_GIC_MAX_ID)
        reg(GIC_DIST, GICD_ISENABLER + (id / 32) * 4) = 1u << (id % 32);
}

void hal_gic_disable(uint32_t id)
{
    if (id <= HAL_GIC_MAX_ID)
        reg(GIC_DIST, GICD_ICENABLER + (id / 32) * 4) = 1u << (id % 32);
}

// The outputs are written only when the result is true, and both pointers must be valid then.
bool hal_gic_lookup_handler(uint32_t id, hal_handler* fn, void** arg)
{
    if (id > HAL_GIC_MAX_ID || gic_table[id].fn == nullptr)
        return false;
    *fn = gic_table[id].fn;
    *arg = gic_table[id].arg;
    return true;
}

// Reading this register has an effect: it takes the highest pending interrupt and makes it active.
// Read it once per interrupt and pass the whole value to hal_gic_end_of_interrupt.
uint32_t hal_gic_acknowledge()
{
    return reg(GIC_CPU, GICC_IAR);
}

void hal_gic_end_of_interrupt(uint32_t iar)
{
    reg(GIC_CPU, GICC_EOIR) = iar;
}

uint32_t hal_gic_running_priority()
{
    return reg(GIC_CPU, GICC_RPR) & 0xFF;
}

uint32_t hal_gic_get_priority_mask()
{
    return reg(GIC_CPU, GICC_PMR) & 0xFF;
}

void hal_gic_set_priority_mask(uint32_t pmr)
{
    reg(GIC_CPU, GICC_PMR) = pmr & 0xFF;
}

void hal_gic_set_binary_point(uint32_t bpr)
{
    reg(GIC_CPU, GICC_BPR) = bpr & 7;
}

// ---- AXI GPIO ----

int hal_gpio_init(uint32_t block)
{
    if (block != 0)
        return HAL_NOT_FOUND;
    gpio_ready = true;
    return HAL_OK;
}

bool hal_gpio_ready(uint32_t block)
{
    return block == 0 && gpio_ready;
}

uint32_t hal_gpio_read(uint32_t)
{
    return reg(AXI_GPIO, GPIO_DATA);
}

void hal_gpio_write(uint32_t, uint32_t value)
{
    reg(AXI_GPIO, GPIO_DATA) = value;
}

uint32_t hal_gpio_get_direction(uint32_t)
{
    return reg(AXI_GPIO, GPIO_TRI);
}

// In this block a set bit makes the pin an input and a clear bit drives it.
void hal_gpio_set_direction(uint32_t, uint32_t dir)
{
    reg(AXI_GPIO, GPIO_TRI) = dir;
}

// ---- I2C ----

int hal_i2c_init(hal_i2c_kind kind, uint32_t bus)
{
    if (bus >= 2)
        return HAL_NOT_FOUND;
    if (kind == HAL_I2C_PL) {
        reg(AXI_IIC[bus], IIC_SOFTR) = 0xA;
        pl_ready[bus] = true;
    } else {
        reg(PS_I2C[bus], I2C_IDR) = 0x2FF;
        // This write also zeroes the clock divider fields, so hal_i2c_set_clock has to be called
        // after init, and again after any later init.
        reg(PS_I2C[bus], I2C_CR) = I2C_CR_CLRFIFO;
        ps_ready[bus] = true;
    }
    return HAL_OK;
}

bool hal_i2c_ready(hal_i2c_kind kind, uint32_t bus)
{
    return bus < 2 && (kind == HAL_I2C_PL ? pl_ready[bus] : ps_ready[bus]);
}

int hal_i2c_self_test(hal_i2c_kind kind, uint32_t bus)
{
    if (bus >= 2)
        return HAL_FAILURE;
    if (kind == HAL_I2C_PL) {
        // After a reset the receive FIFO threshold reads back as written.
        reg(AXI_IIC[bus], IIC_RX_PIRQ) = 0x7;
        bool ok = (reg(AXI_IIC[bus], IIC_RX_PIRQ) & 0xF) == 0x7;
        // Put back to zero so the test leaves no threshold behind.
        reg(AXI_IIC[bus], IIC_RX_PIRQ) = 0;
        return ok ? HAL_OK : HAL_FAILURE;
    }
    // A controller cannot echo a value here, so the test passes when the bus is not active.
    return (reg(PS_I2C[bus], I2C_SR) & I2C_SR_BA) == 0 ? HAL_OK : HAL_FAILURE;
}

int hal_i2c_start(hal_i2c_kind kind, uint32_t bus)
{
    if (kind != HAL_I2C_PL || bus >= 2)
        return HAL_FAILURE;
    reg(AXI_IIC[bus], IIC_CR) = 0x3;   // enable, reset the transmit FIFO
    reg(AXI_IIC[bus], IIC_CR) = 0x1;
    return HAL_OK;
}

// Picks both dividers by trying all 256 pairs. For 400000 Hz, a = 0 and b = 11 give 100000000 /
// 264 = 378787, while b = 10 would exceed the limit. The slowest reachable rate is 17755 Hz, and a
// lower request is refused.
int hal_i2c_set_clock(hal_i2c_kind kind, uint32_t bus, uint32_t hz)
{
    if (kind != HAL_I2C_PS || bus >= 2 || hz == 0)
        return HAL_INVALID;
    // SCL = ref / (22 x (a + 1) x (b + 1)): the fastest rate not above hz.
    uint32_t best = 0, best_a = 0, best_b = 0;
    for (uint32_t a = 0; a < 4; ++a) {
        for (uint32_t b = 0; b < 64; ++b) {
            uint32_t rate = PS_I2C_REF_HZ / (22 * (a + 1) * (b + 1));
            // The strict comparison keeps the first pair found when several give the same rate.
            if (rate <= hz && rate > best) {
                best = rate;
                best_a = a;
                best_b = b;
            }
        }
    }
    if (best == 0)
        return HAL_INVALID;
    uint32_t cr = reg(PS_I2C[bus], I2C_CR) & ~0xFF00u;
    reg(PS_I2C[bus], I2C_CR) = cr | (best_a << 14) | (best_b << 8);
    return HAL_OK;
}

// Returns the bytes queued, which is short of len on a bus error, or -1 on a timeout. One 10 ms
// limit covers the whole transfer. Without HAL_I2C_STOP the bus stays held, so the next call
// begins with a repeated start.
int32_t hal_i2c_pl_send(uint32_t bus, uint8_t addr, const uint8_t* data, uint32_t len, uint8_t option)
{
    uintptr_t b = AXI_IIC[bus & 1];
    // Writing a set bit toggles it in this register, so writing back the value read clears it. A
    // stale error would otherwise end this transfer at once.
    reg(b, IIC_ISR) = reg(b, IIC_ISR);
    // Start and stop travel in the FIFO word beside the byte. Address 0x50 is queued as 0x1A0, and
    // a last byte of 0x12 with stop as 0x212.
    reg(b, IIC_TX) = IIC_START | (static_cast<uint32_t>(addr) << 1);
    uint32_t sent = 0;
    uint32_t start = plat_clock();
    while (sent < len) {
        if (reg(b, IIC_ISR) & IIC_ISR_TX_ERROR)
            return static_cast<int32_t>(sent);
        if (!within(start, 10000))
            return -1;
        if (reg(b, IIC_SR) & 0x10)   // transmit FIFO full
            continue;
        uint32_t v = data[sent];
        if (sent + 1 == len && option == HAL_I2C_STOP)
            v |= IIC_STOP;
        reg(b, IIC_TX) = v;
        ++sent;
    }
    // Queued is not yet sent: wait for the FIFO to drain and, after a stop, for the bus to be
    // released.
    while (!(reg(b, IIC_SR) & IIC_SR_TX_EMPTY) || (option == HAL_I2C_STOP && (reg(b, IIC_SR) & IIC_SR_BB))) {
        if (reg(b, IIC_ISR) & IIC_ISR_TX_ERROR)
            return static_cast<int32_t>(sent) - 1;
        if (!within(start, 10000))
            return -1;
    }
    return static_cast<int32_t>(sent);
}

int32_t hal_i2c_pl_recv(uint32_t bus, uint8_t addr, uint8_t* data, uint32_t len, uint8_t option)
{
    uintptr_t b = AXI_IIC[bus & 1];
    reg(b, IIC_ISR) = reg(b, IIC_ISR);
    // The address goes in with the read bit, followed by the number of bytes to fetch. Four bytes
    // from 0x50 with stop are queued as 0x1A1 and 0x204.
    reg(b, IIC_TX) = IIC_START | (static_cast<uint32_t>(addr) << 1) | 1u;
    reg(b, IIC_TX) = (option == HAL_I2C_STOP ? IIC_STOP : 0u) | (len & 0xFF);
    uint32_t got = 0;
    uint32_t start = plat_clock();
    while (got < len) {
        if (reg(b, IIC_ISR) & IIC_ISR_TX_ERROR)
            return static_cast<int32_t>(got);
        if (!within(start, 10000))
            return -1;
        if (!(reg(b, IIC_SR) & IIC_SR_RX_EMPTY))
            data[got++] = static_cast<uint8_t>(reg(b, IIC_RX));
    }
    return static_cast<int32_t>(got);
}

namespace {
// Takes the caller's start time so that the data phase and this wait share one 10 ms limit. Errors
// are tested before completion, so a transfer showing both counts as failed.
int ps_wait_complete(uintptr_t b, uint32_t start)
{
    for (;;) {
        uint32_t isr = reg(b, I2C_ISR);
        if (isr & (I2C_ISR_NACK | I2C_ISR_TO | I2C_ISR_ERRORS)) {
            reg(b, I2C_ISR) = isr;
            return HAL_FAILURE;
        }
        if (isr & I2C_ISR_COMP) {
            reg(b, I2C_ISR) = isr;
            return HAL_OK;
        }
        if (!within(start, 10000))
            return HAL_FAILURE;
    }
}
}  // namespace

int hal_i2c_ps_send(uint32_t bus, uint8_t addr, const uint8_t* data, uint32_t len)
{
    uintptr_t b = PS_I2C[bus & 1];
    uint32_t start = plat_clock();
    // The 0xFF00 mask preserves the dividers chosen by hal_i2c_set_clock; the remaining bits are
    // set anew, which also drops the read direction left by a receive.
    reg(b, I2C_CR) = (reg(b, I2C_CR) & 0xFF00u) | I2C_CR_MS | I2C_CR_NEA | I2C_CR_ACKEN | I2C_CR_CLRFIFO;
    // Clears old status, including an error that an earlier transfer returned on without clearing.
    reg(b, I2C_ISR) = reg(b, I2C_ISR);
    uint32_t i = 0;
    for (; i < len && i < I2C_FIFO; ++i)
        reg(b, I2C_DATA) = data[i];
    // Writing the address starts the transfer, so the first bytes, up to 16, are already in the
    // FIFO. Twenty bytes leave four for the loop below.
    reg(b, I2C_ADDR) = addr;
    while (i < len) {
        if (reg(b, I2C_SIZE) < I2C_FIFO - 1)
            reg(b, I2C_DATA) = data[i++];
        if (reg(b, I2C_ISR) & (I2C_ISR_NACK | I2C_ISR_ERRORS))
            return HAL_FAILURE;
        if (!within(start, 10000))
            return HAL_FAILURE;
    }
    return ps_wait_complete(b, start);
}

int hal_i2c_ps_recv(uint32_t bus, uint8_t addr, uint8_t* data, uint32_t len)
{
    uintptr_t b = PS_I2C[bus & 1];
    uint32_t start = plat_clock();
    reg(b, I2C_CR) = (reg(b, I2C_CR) & 0xFF00u) | I2C_CR_MS | I2C_CR_NEA | I2C_CR_ACKEN | I2C_CR_CLRFIFO
                     | I2C_CR_RW;
    reg(b, I2C_ISR) = reg(b, I2C_ISR);
    // The length has to be in place before the address write starts the transfer.
    reg(b, I2C_SIZE) = len;
    reg(b, I2C_ADDR) = addr;
    uint32_t got = 0;
    while (got < len) {
        // Received data is looked at first, so bytes already in the FIFO are stored before an
        // error or the time limit ends the call.
        if (reg(b, I2C_SR) & I2C_SR_RXDV)
            data[got++] = static_cast<uint8_t>(reg(b, I2C_DATA));
        else if (reg(b, I2C_ISR) & (I2C_ISR_NACK | I2C_ISR_ERRORS))
            return HAL_FAILURE;
        else if (!within(start, 10000))
            return HAL_FAILURE;
    }
    return ps_wait_complete(b, start);
}

bool hal_i2c_ps_bus_busy(uint32_t bus)
{
    return (reg(PS_I2C[bus & 1], I2C_SR) & I2C_SR_BA) != 0;
}

// ---- SPI ----

int hal_spi_init(uint32_t bus)
{
    if (bus >= 2)
        return HAL_NOT_FOUND;
    reg(PS_SPI[bus], SPI_ER) = 0;
    reg(PS_SPI[bus], SPI_IDR) = 0x7F;
    spi_ready[bus] = true;
    return HAL_OK;
}

bool hal_spi_ready(uint32_t bus)
{
    return bus < 2 && spi_ready[bus];
}

int hal_spi_self_test(uint32_t bus)
{
    if (bus >= 2)
        return HAL_FAILURE;
    // The delay register reads back what was written.
    reg(PS_SPI[bus], 0x18) = 0x5A5A5A5Au;
    bool ok = reg(PS_SPI[bus], 0x18) == 0x5A5A5A5Au;
    reg(PS_SPI[bus], 0x18) = 0;
    return ok ? HAL_OK : HAL_FAILURE;
}

int hal_spi_set_options(uint32_t bus, uint32_t options)
{
    if (bus >= 2)
        return HAL_FAILURE;
    // The control word is rebuilt from the options, and only the prescaler field is carried over
    // below. Options and prescaler can therefore be set in either order.
    uint32_t cr = SPI_CR_CS_MASK;   // no slave selected
    if (options & HAL_SPI_OPT_MASTER)
        cr |= SPI_CR_MSTREN;
    if (options & HAL_SPI_OPT_FORCE_SS)
        cr |= SPI_CR_MANUAL_CS;
    if (options & HAL_SPI_OPT_MANUAL_START)
        cr |= SPI_CR_MANUAL_START_EN;
    reg(PS_SPI[bus], SPI_CR) = cr | (reg(PS_SPI[bus], SPI_CR) & (7u << 3));
    return HAL_OK;
}

int hal_spi_set_prescaler(uint32_t bus, uint8_t code)
{
    if (bus >= 2 || code < 1 || code > 7)
        return HAL_FAILURE;
    uint32_t cr = reg(PS_SPI[bus], SPI_CR) & ~(7u << 3);
    reg(PS_SPI[bus], SPI_CR) = cr | (static_cast<uint32_t>(code) << 3);
    return HAL_OK;
}

// Full duplex: each byte sent brings one back. A length of 300 runs as chunks of 128, 128 and 44
// under a single 10 ms limit. send must hold len bytes; recv may be null.
int hal_spi_transfer(uint32_t bus, const uint8_t* send, uint8_t* recv, uint32_t len)
{
    uintptr_t b = PS_SPI[bus & 1];
    uint32_t start = plat_clock();
    reg(b, SPI_ER) = 1;
    reg(b, SPI_CR) = (reg(b, SPI_CR) & ~SPI_CR_CS_MASK) | (0xEu << 10);   // slave 0
    uint32_t done = 0;
    int rc = HAL_OK;
    while (done < len && rc == HAL_OK) {
        uint32_t chunk = len - done < SPI_FIFO ? len - done : SPI_FIFO;
        for (uint32_t i = 0; i < chunk; ++i)
            reg(b, SPI_TXD) = send[done + i];
        reg(b, SPI_CR) = reg(b, SPI_CR) | SPI_CR_MANUAL_START;
        for (uint32_t i = 0; i < chunk;) {
            if (reg(b, SPI_ISR) & SPI_ISR_RX_NOT_EMPTY) {
                // The byte is read even when recv is null, because unread bytes would stay in the
                // FIFO and be taken for replies to the next chunk.
                uint8_t v = static_cast<uint8_t>(reg(b, SPI_RXD));
                if (recv)
                    recv[done + i] = v;
                ++i;
            } else if (!within(start, 10000)) {
                rc = HAL_FAILURE;
                break;
            }
        }
        done += chunk;
    }
    // Reached after a timeout too, so the slave is deselected and the controller disabled on both
    // outcomes.
    reg(b, SPI_CR) = reg(b, SPI_CR) | SPI_CR_CS_MASK;
    reg(b, SPI_ER) = 0;
    return rc;
}

// ---- system monitor ----

int hal_sysmon_lookup()
{
    return HAL_OK;
}

int hal_sysmon_init()
{
    sysmon_ready = true;
    return HAL_OK;
}

bool hal_sysmon_ready()
{
    return sysmon_ready;
}

// Stops sequencing before the channels are changed; hal_sysmon_start_continuous starts it again.
int hal_sysmon_configure(uint32_t avg_samples, uint32_t channel_mask)
{
    uint32_t cfg1 = reg(SYSMON_PS, SM_CFG1);
    cfg1 = (cfg1 & ~0xF000u) | 0x0F;                  // safe mode, alarms off
    reg(SYSMON_PS, SM_ALARM_CFG) = cfg1;
    // Rounds down to a supported averaging step: 100 samples select code 2, the step for 64, and
    // anything under 16 selects code 0.
    uint32_t avg = avg_samples >= 256 ? 3 : avg_samples >= 64 ? 2 : avg_samples >= 16 ? 1 : 0;
    reg(SYSMON_PS, 0x100) = (reg(SYSMON_PS, 0x100) & ~0x3000u) | (avg << 12);
    reg(SYSMON_PS, SM_SEQ_AVG0) = channel_mask;
    reg(SYSMON_PS, SM_SEQ_CH0) = channel_mask;
    return HAL_OK;
}

// Writing ones clears the flags. Done before starting a sequence, it keeps
// hal_sysmon_end_of_sequence from seeing an earlier end.
void hal_sysmon_clear_status()
{
    *reinterpret_cast<volatile uint32_t*>(AMS_ISR) = 0xFFFFFFFFu;
}

void hal_sysmon_start_continuous()
{
    reg(SYSMON_PS, SM_CFG1) = (reg(SYSMON_PS, SM_CFG1) & ~0xF000u) | 0x2000u;
}

bool hal_sysmon_end_of_sequence()
{
    // Set by the first call and not restarted, so the 100 ms limit runs from that call. A true
    // result can mean either a finished sequence or an expired limit.
    static uint32_t start;
    static bool started;
    if (!started) {
        start = plat_clock();
        started = true;
    }
    // A monitor that never ends a sequence must not stop the boot.
    return (*reinterpret_cast<volatile uint32_t*>(AMS_ISR) & AMS_ISR_PS_EOS) != 0 || !within(start, 100000);
}

uint16_t hal_sysmon_raw(hal_sysmon_channel ch)
{
    uint32_t off = ch == HAL_SYSMON_TEMP ? SM_TEMP : ch == HAL_SYSMON_TEMP_MIN ? SM_MIN_TEMP : SM_MAX_TEMP;
    return static_cast<uint16_t>(reg(SYSMON_PS, off));
}

// ---- TTC ----

int hal_ttc_init(uint32_t dev)
{
    if (dev >= 4)
        return HAL_NOT_FOUND;
    reg(TTC[dev], TTC_CNT) = TTC_CNT_DIS | TTC_CNT_RST;
    reg(TTC[dev], TTC_CLK) = 0;
    reg(TTC[dev], TTC_IER) = 0;
    // Without this read, an interrupt flagged before init would still be pending when interrupts
    // are enabled.
    uint32_t stale = reg(TTC[dev], TTC_ISR);   // clears on read
    (void)stale;
    ttc_ready[dev] = true;
    return HAL_OK;
}

bool hal_ttc_ready(uint32_t dev)
{
    return dev < 4 && ttc_ready[dev];
}

void hal_ttc_start(uint32_t dev)
{
    reg(TTC[dev & 3], TTC_CNT) = reg(TTC[dev & 3], TTC_CNT) & ~TTC_CNT_DIS;
}

void hal_ttc_stop(uint32_t dev)
{
    reg(TTC[dev & 3], TTC_CNT) = reg(TTC[dev & 3], TTC_CNT) | TTC_CNT_DIS;
}

// The interval is the reference clock divided by hz, rounded down: 1000 Hz gives 100000 ticks.
int hal_ttc_set_rate(uint32_t dev, uint32_t hz)
{
    if (dev >= 4 || hz == 0)
        return HAL_INVALID;
    uint32_t interval = TTC_REF_HZ / hz;
    reg(TTC[dev], TTC_CLK) = 0;
    reg(TTC[dev], TTC_INTERVAL) = interval;
    // The disable bit is kept, so a running timer keeps running and a stopped one waits for
    // hal_ttc_start. The reset bit restarts the count from zero under the new interval.
    reg(TTC[dev], TTC_CNT) = (reg(TTC[dev], TTC_CNT) & TTC_CNT_DIS) | TTC_CNT_INTERVAL | TTC_CNT_WAVE_OFF
                             | TTC_CNT_RST;
    return HAL_OK;
}

// Reading clears the flags, so a handler must keep the value if it needs it more than once.
uint32_t hal_ttc_read_status(uint32_t dev)
{
    return reg(TTC[dev & 3], TTC_ISR);
}

void hal_ttc_enable_interrupts(uint32_t dev, uint32_t mask)
{
    reg(TTC[dev & 3], TTC_IER) = reg(TTC[dev & 3], TTC_IER) | mask;
}

// ---- 16550 UART ----

namespace {

uart_state* uart(uint32_t dev)
{
    return dev < 3 ? &uarts[dev] : nullptr;
}

// Writes up to 16 bytes without checking for room, so it may be called only when the transmitter
// has reported its FIFO empty.
void uart_fill_fifo(uint32_t dev, uart_state& u)
{
    for (uint32_t n = 0; n < U_FIFO && u.tx_left > 0; ++n) {
        reg(AXI_UART[dev], U_RBR) = *u.tx++;
        --u.tx_left;
    }
}

void uart_apply_interrupts(uint32_t dev, const uart_state& u)
{
    // Receive data, transmitter empty and line status when data interrupts are on.
    reg(AXI_UART[dev], U_IER) = (u.options & HAL_UART_OPT_DATA_INTR) ? 0x7u : 0u;
}

}  // namespace

int hal_uart_init(uint32_t dev)
{
    uart_state* u = uart(dev);
    if (u == nullptr)
        return HAL_NOT_FOUND;
    *u = uart_state{};
    reg(AXI_UART[dev], U_IER) = 0;
    // Only the record is filled in here; hal_uart_set_format writes the line registers.
    u->fmt = {9600, 8, 0, 1};
    u->ready = true;
    return HAL_OK;
}

bool hal_uart_ready(uint32_t dev)
{
    uart_state* u = uart(dev);
    return u && u->ready;
}

int hal_uart_set_format(uint32_t dev, const hal_uart_format* f)
{
    uart_state* u = uart(dev);
    if (u == nullptr || f == nullptr || f->baud == 0 || f->data_bits < 5 || f->data_bits > 8)
        return HAL_INVALID;
    // Adding half the denominator rounds to nearest. For 115200 baud, 100921600 / 1843200 gives
    // 54; for 9600 the result is 651, stored as 0x8B low and 0x02 high.
    uint32_t divisor = (AXI_UART_REF_HZ + 8 * f->baud) / (16 * f->baud);
    if (divisor == 0 || divisor > 0xFFFF)
        return HAL_INVALID;
    uintptr_t b = AXI_UART[dev];
    uint32_t lcr = (f->data_bits - 5) | (f->stop_bits == 2 ? 0x4u : 0u) | (f->parity ? 0x8u : 0u);
    reg(b, U_LCR) = lcr | 0x80;
    reg(b, U_DLL) = divisor & 0xFF;
    reg(b, U_DLM) = divisor >> 8;
    // Bit 7 must be cleared again before the interrupt enables are rewritten, since that register
    // shares its offset with the high divisor byte.
    reg(b, U_LCR) = lcr;
    uart_apply_interrupts(dev, *u);
    u->fmt = *f;
    return HAL_OK;
}

void hal_uart_get_format(uint32_t dev, hal_uart_format* f)
{
    uart_state* u = uart(dev);
    if (u && f)
        *f = u->fmt;
}

int hal_uart_set_options(uint32_t dev, uint32_t options)
{
    uart_state* u = uart(dev);
    if (u == nullptr)
        return HAL_FAILURE;
    uint32_t fcr = 0;
    if (options & HAL_UART_OPT_FIFO_ENABLE)
        fcr |= 0x1;
    // Bit 0 must be set for the reset bits to take effect, so asking for a reset also enables the
    // FIFOs.
    if (options & HAL_UART_OPT_RESET_RX_FIFO)
        fcr |= 0x3;
    if (options & HAL_UART_OPT_RESET_TX_FIFO)
        fcr |= 0x5;
    reg(AXI_UART[dev], U_IIR) = fcr;
    u->options = options;
    uart_apply_interrupts(dev, *u);
    return HAL_OK;
}

uint32_t hal_uart_get_options(uint32_t dev)
{
    uart_state* u = uart(dev);
    return u ? u->options : 0;
}

void hal_uart_set_callback(uint32_t dev, hal_uart_callback cb, void* arg)
{
    if (uart_state* u = uart(dev)) {
        u->arg = arg;
        u->cb = cb;
    }
}

// Returns at once with len accepted. With data interrupts on, 40 bytes go out as 16 here, then 16
// and 8 from the interrupt handler, and the next empty interrupt reports 40. A new call replaces a
// send still in progress.
uint32_t hal_uart_send(uint32_t dev, const uint8_t* data, uint32_t len)
{
    uart_state* u = uart(dev);
    if (u == nullptr || data == nullptr || len == 0)
        return 0;
    u->tx = data;
    u->tx_left = len;
    u->tx_total = len;
    if (reg(AXI_UART[dev], U_LSR) & U_LSR_THRE)
        uart_fill_fifo(dev, *u);
    return len;
}

// Arms the buffer and returns 0; the count arrives later through the callback. The buffer must
// stay valid until then.
uint32_t hal_uart_recv(uint32_t dev, uint8_t* buf, uint32_t len)
{
    uart_state* u = uart(dev);
    if (u == nullptr || buf == nullptr)
        return 0;
    u->rx = buf;
    u->rx_len = len;
    u->rx_count = 0;
    return 0;
}

// Tests the shift register as well as the FIFO, so it turns false only when the last bit has left.
bool hal_uart_is_sending(uint32_t dev)
{
    return (reg(AXI_UART[dev % 3], U_LSR) & U_LSR_TEMT) == 0;
}

uint32_t hal_uart_last_errors(uint32_t dev)
{
    uart_state* u = uart(dev);
    if (u == nullptr)
        return 0;
    uint32_t e = u->errors;
    u->errors = 0;
    return e;
}

// The device number itself travels as the pointer, and hal_uart_interrupt converts it back; it
// must not be dereferenced.
void* hal_uart_instance(uint32_t dev)
{
    return reinterpret_cast<void*>(static_cast<uintptr_t>(dev));
}

void hal_uart_interrupt(void* arg)
{
    uint32_t dev = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
    uart_state* u = uart(dev);
    if (u == nullptr || u->cb == nullptr)
        return;
    uintptr_t b = AXI_UART[dev];
    // Several causes can be pending together, so they are served one by one until bit 0 reads as
    // set.
    for (;;) {
        uint32_t iir = reg(b, U_IIR) & 0x0F;
        if (iir & 0x1)
            break;   // nothing pending
        switch (iir) {
        case 0x6: {  // line status
            // Reading line status also clears the error condition, so the bits are saved before
            // the callback runs.
            uint32_t lsr = reg(b, U_LSR);
            u->errors |= lsr & U_LSR_ERRORS;
            u->cb(u->arg, HAL_UART_EVENT_RECV_ERROR, lsr & U_LSR_ERRORS);
            break;
        }
        case 0x4:    // receive data
        case 0xC: {  // character time-out
            while ((reg(b, U_LSR) & U_LSR_DR) && u->rx != nullptr && u->rx_count < u->rx_len)
                u->rx[u->rx_count++] = static_cast<uint8_t>(reg(b, U_RBR));
            if (u->rx != nullptr && (u->rx_count == u->rx_len || iir == 0xC) && u->rx_count > 0) {
                uint32_t n = u->rx_count;
                // Disarmed before the callback, so the callback can call hal_uart_recv for the
                // next buffer. If it does not, bytes left in the FIFO are dropped on later passes
                // of the loop.
                u->rx = nullptr;
                u->cb(u->arg, n == u->rx_len ? HAL_UART_EVENT_RECV_DATA : HAL_UART_EVENT_RECV_TIMEOUT, n);
            } else if (u->rx == nullptr) {
                // The read removes the byte; left in place, it would keep the interrupt pending
                // and this loop running.
                uint32_t dropped = reg(b, U_RBR);   // nowhere to put it
                (void)dropped;
            }
            break;
        }
        case 0x2:    // transmitter holding register empty
            if (u->tx_left > 0) {
                uart_fill_fifo(dev, *u);
            } else if (u->tx_total > 0) {
                uint32_t n = u->tx_total;
                // Cleared before the callback so that a send started inside it is not wiped out
                // afterwards.
                u->tx_total = 0;
                u->cb(u->arg, HAL_UART_EVENT_SENT_DATA, n);
            }
            break;
        default: {   // modem status
            // Reading modem status clears its interrupt.
            uint32_t msr = reg(b, U_MSR);
            u->cb(u->arg, HAL_UART_EVENT_MODEM, msr);
            break;
        }
        }
    }
}

// ---- FPGA register window ----

uint32_t hal_fpga_load(uint32_t address)
{
    // The address is an absolute bus address, not an offset, and is not checked here; it must be
    // aligned to four bytes.
    return *reinterpret_cast<volatile uint32_t*>(static_cast<uintptr_t>(address));
}

void hal_fpga_store(uint32_t address, uint32_t value)
{
    *reinterpret_cast<volatile uint32_t*>(static_cast<uintptr_t>(address)) = value;
}
