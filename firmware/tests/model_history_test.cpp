// The host models keep a bounded history of what they saw: a simulated
// camera runs for hours (the sensor alone takes about 30 transfers a frame),
// so each history holds the most recent entries only, the newest last, and
// enough of them for a test that clears it and then looks.
#include "board_fixture.h"
#include "host/clock_models.h"
#include "host/lens_models.h"
#include "host/model_history.h"

namespace {

// One test runs every row of a table through the same steps: attach a model, append far more
// entries than its history may hold, check the size and the newest entry, then detach. A row is a
// set of plain functions, so what they share lives in the models and not in the row. The append
// index i is the link between them: append(i) sends a value derived from i, and newest_is(i)
// derives it again to recognise the entry. APPENDS exceeds three times the limit, so a bounded
// history must have discarded old entries well before the end.
constexpr uint32_t APPENDS = 3 * MODEL_HISTORY_LIMIT + 7;

// Reverses the bit order by moving bit i to bit 7 - i, so 0x30 becomes 0x0C and 2 becomes 0x40.
// Applying it twice gives the byte back.
uint8_t lsb_first(uint8_t b)
{
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i)
        if (b & (1u << i))
            r = static_cast<uint8_t>(r | (0x80u >> i));
    return r;
}

// Lambdas without captures convert to these pointers. attach and append return void because the
// ASSERT macros inside them can only leave a void function.
struct history_case {
    const char* model;
    void (*attach)();
    void (*append)(uint32_t i);   // makes the model record one or two entries
    size_t (*size)();
    bool (*newest_is)(uint32_t i);  // the last entries are those of append(i)
    // May be null for a model that has nothing to detach.
    void (*detach)();
};

// Sends the register number followed by its value in one transfer. A failed ASSERT leaves only
// this helper, so the test loop checks for fatal failures itself.
void i2c_ps_write(uint8_t addr, uint8_t reg, uint8_t value)
{
    const uint8_t data[2] = {reg, value};
    ASSERT_EQ(hal_i2c_ps_send(0, addr, data, 2), HAL_OK);
}

const history_case CASES[] = {
    {"sensor transfers",
     [] {
         sensor_model_attach();
         ASSERT_EQ(hal_spi_init(1), HAL_OK);
     },
     [](uint32_t i) {
         // The three bytes are chip, register and data, each bit-reversed for the wire; the
         // model's entry shows them in normal order again.
         const uint8_t send[3] = {lsb_first(2), lsb_first(0x30), lsb_first(static_cast<uint8_t>(i))};
         uint8_t recv[3];
         ASSERT_EQ(hal_spi_transfer(1, send, recv, 3), HAL_OK);
     },
     [] { return sensor_model_transfers().size(); },
     [](uint32_t i) {
         const sensor_transfer& t = sensor_model_transfers().back();
         return t.chip == 2 && t.reg == 0x30 && t.data == std::vector<uint8_t>{static_cast<uint8_t>(i)};
     },
     sensor_model_detach},
    {"sensor power timeline", sensor_model_attach,
     [](uint32_t i) { hal_fpga_store(SENSOR_MODEL_ITF + 0x108, i); },
     [] { return sensor_model_power_timeline().size(); },
     [](uint32_t i) {
         const sensor_power_entry& e = sensor_model_power_timeline().back();
         // The whole 32-bit i is compared here, while the rows that send one byte compare only its
         // low 8 bits.
         return e.what == sensor_power_event::pre_power && e.value == i;
     },
     sensor_model_detach},
    {"status-LED expander writes",
     [] {
         led_expander_model_attach();
         ASSERT_EQ(hal_i2c_init(HAL_I2C_PS, 0), HAL_OK);
     },
     [](uint32_t i) {
         // This device gets a bare data byte with no register number in front.
         const uint8_t v = static_cast<uint8_t>(i);
         ASSERT_EQ(hal_i2c_ps_send(0, 0x24, &v, 1), HAL_OK);
     },
     [] { return led_expander_model_writes().size(); },
     [](uint32_t i) { return led_expander_model_writes().back().value == static_cast<uint8_t>(i); },
     led_expander_model_detach},
    {"genlock PLL accesses",
     [] {
         genlock_pll_model_attach();
         ASSERT_EQ(hal_i2c_init(HAL_I2C_PS, 0), HAL_OK);
     },
     [](uint32_t i) { i2c_ps_write(0x68, 0x20, static_cast<uint8_t>(i)); },
     [] { return genlock_pll_model_log().size(); },
     [](uint32_t i) {
         const clock_access& a = genlock_pll_model_log().back();
         // Entries carry a write flag, so the check also makes sure that the newest access is not
         // a read.
         return a.write && a.reg == 0x20 && a.value == static_cast<uint8_t>(i);
     },
     genlock_pll_model_detach},
    {"clock generator accesses",
     [] {
         video_pll_model_attach();
         ASSERT_EQ(hal_i2c_init(HAL_I2C_PS, 0), HAL_OK);
     },
     [](uint32_t i) { i2c_ps_write(0x70, 0x20, static_cast<uint8_t>(i)); },
     [] { return video_pll_model_log().size(); },
     [](uint32_t i) {
         const clock_access& a = video_pll_model_log().back();
         return a.write && a.reg == 0x20 && a.value == static_cast<uint8_t>(i);
     },
     video_pll_model_detach},
    {"audio codec writes",
     [] {
         codec_model_attach();
         ASSERT_EQ(hal_i2c_init(HAL_I2C_PS, 0), HAL_OK);
     },
     [](uint32_t i) { i2c_ps_write(0x18, 0x05, static_cast<uint8_t>(i)); },
     [] { return codec_model_writes().size(); },
     [](uint32_t i) {
         const codec_write& w = codec_model_writes().back();
         return w.reg == 0x05 && w.value == static_cast<uint8_t>(i);
     },
     codec_model_detach},
    {"motor-drive lens writes",
     [] {
         md_lens_model_attach();
         ASSERT_EQ(hal_i2c_init(HAL_I2C_PL, 0), HAL_OK);
         ASSERT_EQ(hal_i2c_start(HAL_I2C_PL, 0), HAL_OK);
     },
     [](uint32_t i) {
         // A speed register of motor 1, in its own 16-bit words.
         const uint8_t data[4] = {0x06, 0x40, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
         // Success here is the number of bytes sent, not HAL_OK as on the other bus.
         ASSERT_EQ(hal_i2c_pl_send(0, 0x22, data, 4, HAL_I2C_STOP), 4);
     },
     [] { return md_lens_model_writes().size(); },
     [](uint32_t i) {
         const md_write_entry& w = md_lens_model_writes().back();
         // Register and value are both sent high byte first: 0x06, 0x40 reads as 0x0640, and i =
         // 0x0123 goes out as 0x01, 0x23.
         return w.reg == 0x0640 && w.value == static_cast<uint16_t>(i);
     },
     md_lens_model_detach},
    {"B4 lens frames",
     [] {
         b4_lens_model_attach();
         ASSERT_EQ(hal_uart_init(2), HAL_OK);
         const hal_uart_format f{76800, 8, 0, 1};
         ASSERT_EQ(hal_uart_set_format(2, &f), HAL_OK);
         uart_model_instant_sends(true);
     },
     [](uint32_t i) {
         // A frame of no data with a checksum of its own: the lens takes it
         // as a request whatever it answers.
         const uint8_t code = static_cast<uint8_t>(0x01 + i % 2);
         // The checksum brings the sum of the frame to 0x100, whose low byte is 0: code 0x01 gets
         // 0xFF and code 0x02 gets 0xFE.
         const uint8_t frame[3] = {0x00, code, static_cast<uint8_t>(0x100 - code)};
         hal_uart_send(2, frame, 3);
         // Raised interrupts are delivered only at interrupt points, so this gives any that the
         // send caused a chance to run before the history is examined.
         plat_interrupt_point();
     },
     [] { return b4_lens_model_frames().size(); },
     [](uint32_t i) {
         const uint8_t code = static_cast<uint8_t>(0x01 + i % 2);
         const std::vector<uint8_t> frame{0x00, code, static_cast<uint8_t>(0x100 - code)};
         const auto& frames = b4_lens_model_frames();
         // The lens may have answered, so the request can be the last frame or the one before it.
         // With fewer than two frames the subtraction wraps, the loop does not run and the result
         // is false.
         for (size_t k = frames.size() - 2; k < frames.size(); ++k)
             if (!frames[k].from_lens)
                 return frames[k].bytes == frame;
         return false;
     },
     b4_lens_model_detach},
    {"GPIO pin timeline",
     [] {
         gpio_model_set_present(true);
         ASSERT_EQ(hal_gpio_init(0), HAL_OK);
         hal_gpio_set_direction(0, 0);
     },
     [](uint32_t i) { hal_gpio_write(0, (i & 1) ? 0x10u : 0u); },
     [] { return gpio_model_timeline().size(); },
     [](uint32_t i) {
         const gpio_event& e = gpio_model_timeline().back();
         // The write mask 0x10 is bit 4, hence pin 4; its level follows the lowest bit of i, so
         // successive appends alternate it.
         return e.pin == 4 && e.value == (i & 1);
     },
     nullptr},
};

class ModelHistory : public BoardTest {};

TEST_F(ModelHistory, EachHistoryKeepsItsNewestEntriesWithinTheLimit)
{
    for (const history_case& c : CASES) {
        SCOPED_TRACE(c.model);
        c.attach();
        size_t most = 0;
        // A failed ASSERT in attach or append returns only from that lambda, so the loop has to
        // look for it; otherwise it would go on with a broken model.
        for (uint32_t i = 0; i < APPENDS && !HasFatalFailure(); ++i) {
            c.append(i);
            // The size is sampled after every append, so a history that overshoots and is trimmed
            // later is still caught.
            most = std::max(most, c.size());
        }
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_LE(most, MODEL_HISTORY_LIMIT);
        // Half the limit is enough, which lets a model drop old entries in batches instead of one
        // at a time.
        EXPECT_GE(c.size(), MODEL_HISTORY_LIMIT / 2) << "tests need the recent past";
        EXPECT_TRUE(c.newest_is(APPENDS - 1));
        if (c.detach != nullptr)
            c.detach();
    }
}

} // namespace
