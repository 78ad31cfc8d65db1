// Light through the host lens models' irises, and auto exposure closing
// the loop through the motor-drive controller: the scene is lit by what
// the controller's iris motor really lets through, computed from the
// model's own registers, not from the firmware's tables.
#include "ae_fixture.h"

#include <vector>

#include "board/board.h"
#include "board/sys_access.h"
#include "device/device.h"
#include "host/lens_models.h"
#include "lens/lens_driver.h"

using namespace ae_test;

namespace {

constexpr uint16_t AXIS_MAP = 0x0708;
constexpr uint16_t INVERT = 0x070C;
constexpr uint16_t IRIS_POSITION = 0x0620;   // motor 3: raw 1000..3000
constexpr uint16_t IRIS_SPEED = 0x0650;
constexpr uint16_t IRIS_TABLE = 0x0800;

// An f/16..f/1.4 lens: f-numbers x10 and positions, narrowest first.
constexpr uint16_t FNUMBERS[9] = {160, 110, 80, 56, 40, 28, 20, 14, 0};
constexpr uint16_t POSITIONS[9] = {90, 80, 70, 60, 50, 40, 30, 20, 0};

TEST(LensLight, FnumberToLight)
{
    struct row {
        double fnumber_x10;
        uint32_t light;
    } rows[] = {{160, 125}, {80, 500}, {56.5685, 1000}, {56, 1020}, {40, 2000}, {14, 16327}, {0, 1000}, {-5, 1000}};
    for (const row& r : rows)
        EXPECT_EQ(lens_model_light(r.fnumber_x10), r.light) << r.fnumber_x10;
}

class LensModelLight : public BoardTest {
protected:
    void TearDown() override
    {
        b4_lens_model_detach();
        md_lens_model_detach();
        BoardTest::TearDown();
    }
    static void md_table()
    {
        for (uint16_t k = 0; k < 9; ++k) {
            md_lens_model_set_reg(static_cast<uint16_t>(IRIS_TABLE + 4 * k), FNUMBERS[k]);
            md_lens_model_set_reg(static_cast<uint16_t>(IRIS_TABLE + 4 * k + 2), POSITIONS[k]);
        }
    }
};

TEST_F(LensModelLight, B4IrisValueAlongTheLensesOwnTable)
{
    b4_lens_model_attach();
    struct row {
        uint16_t value;
        uint32_t light;
        const char* what;
    } rows[] = {
        {32750, 125, "f/16"},
        {44540, 1020, "f/5.6"},
        {B4_LENS_MODEL_IRIS_F56, 1020, "the host binary's start"},
        {59605, 12500, "f/1.6"},
        {65535, 12500, "open beyond the table stays at f/1.6"},
        {34715, 182, "half way from f/16 to f/11: half a stop"},
        {28820, 59, "short of f/16 it closes on at the same rate"},
        {0, 0, "closed"},
    };
    for (const row& r : rows) {
        b4_lens_model_set_value(0x33, r.value);
        EXPECT_EQ(b4_lens_model_light(), r.light) << r.what;
    }
}

TEST_F(LensModelLight, MotorDriveIrisMotorAgainstTheControllersTable)
{
    md_lens_model_attach();
    EXPECT_EQ(md_lens_model_light(), LENS_MODEL_NO_IRIS_LIGHT) << "no iris table";
    md_table();
    struct row {
        uint16_t raw;
        bool inverted;
        uint32_t light;
        const char* what;
    } rows[] = {
        {1000, false, 16327, "position 0: wider than the last entry, f/1.4"},
        {1400, false, 16327, "position 20: f/1.4"},
        {2000, false, 2000, "position 50: f/4"},
        {2800, false, 125, "position 90: f/16"},
        {2300, false, 714, "position 65: half way from f/8 to f/5.6 in stops"},
        {3000, false, 59, "position 100: closing on past f/16 at the first step's rate"},
        {1200, true, 125, "inverted: position 90"},
        {2000, true, 2000, "inverted: position 50"},
    };
    for (const row& r : rows) {
        md_lens_model_set_reg(INVERT, r.inverted ? 0x4 : 0);
        md_lens_model_set_reg(IRIS_POSITION, r.raw);
        EXPECT_EQ(md_lens_model_light(), r.light) << r.what;
    }
    // The iris nibble of the axis map picks the motor; none: no iris.
    md_lens_model_set_reg(AXIS_MAP, 0x4012);
    EXPECT_EQ(md_lens_model_light(), LENS_MODEL_NO_IRIS_LIGHT);
}

// Moves through the real register path, so the model times them.
TEST_F(LensModelLight, MotorDriveIrisLightFollowsTheMove)
{
    led_expander_model_attach();
    ASSERT_EQ(board_init(), 0);
    ASSERT_EQ(revision_hw(), 2u);
    md_lens_model_attach();
    md_table();
    md_lens_model_set_reg(IRIS_POSITION, 1400);   // f/1.4
    md_lens_model_set_reg(IRIS_SPEED, 0);         // one raw step a millisecond
    ASSERT_EQ(lens_driver_write(IRIS_POSITION, 2800), 0);   // to f/16 in about 1.4 s
    EXPECT_EQ(md_lens_model_reg(IRIS_POSITION), 2800) << "the register takes the target at once";
    const uint32_t start = md_lens_model_light();
    EXPECT_GT(start, 10000u);
    advance_ms(700);
    const uint32_t half = md_lens_model_light();
    EXPECT_LT(half, start);
    EXPECT_GT(half, 700u);
    EXPECT_LT(half, 3000u);
    // Stopped half way, it stays there.
    ASSERT_EQ(lens_driver_write(0x0606, 1), 0);   // stop motor 2: not the iris
    advance_ms(100);
    const uint32_t later = md_lens_model_light();
    EXPECT_LT(later, half);
    ASSERT_EQ(lens_driver_write(0x060A, 1), 0);   // stop motor 3
    const uint32_t stopped = md_lens_model_light();
    advance_ms(2000);
    EXPECT_EQ(md_lens_model_light(), stopped);
    EXPECT_GT(stopped, 125u);
    led_expander_model_detach();
}

// Auto exposure with the iris under its control, through the lens facade,
// the real motor-drive driver and the controller model on the PL I2C bus.
class AeMotorDriveLens : public AeTest {
protected:
    fake_device link;
    lens_driver_state rec{};

    void SetUp() override
    {
        AeTest::SetUp();
        lens_driver_reset();
        led_expander_model_attach();
        ASSERT_EQ(board_init(), 0);
        ASSERT_EQ(revision_hw(), 2u);
        ASSERT_EQ(sys_access_register_device(SYS_DEV_RPROC, &link.dev), 0);
        md_lens_model_attach();
        md_lens_model_set_homing_ms(50);
        ASSERT_EQ(lens_driver_setup_device(&rec), 0);
        device* dev = lens_driver_device();
        ASSERT_EQ(do_dev_ioctl(dev, DEV_IOCTL_GET_SETTINGS, &rec, sizeof rec), 0);
        ASSERT_EQ(rec.iris_motor, 3);
        memcpy(rec.iris_fnumbers, FNUMBERS, sizeof FNUMBERS);
        memcpy(rec.iris_positions, POSITIONS, sizeof POSITIONS);
        rec.iris_table_first = 0;
        rec.iris_table_last = 7;
        rec.iris.speed = 50;
        ASSERT_EQ(do_dev_ioctl(dev, DEV_IOCTL_SET_SETTINGS, &rec, sizeof rec), 0);
        ASSERT_EQ(do_dev_ioctl(dev, LENS_IOCTL_INIT, nullptr, 0), 0);
        uint32_t homed = 0;
        ASSERT_EQ(do_dev_ioctl(dev, LENS_IOCTL_INITIALIZED, &homed, sizeof homed), 0);
        ASSERT_NE(homed & 0x4, 0u) << "iris motor homed";
        g_lens_driver_state = rec;
        ASSERT_EQ(prepare_fstop_table(&g_aexp), 0);
        ASSERT_TRUE(aexp_iris_active());
    }
    void TearDown() override
    {
        md_lens_model_detach();
        led_expander_model_detach();
        g_lens_driver_state = lens_driver_state{};
        AeTest::TearDown();
        lens_driver_reset();
    }

    // A frame lit through the iris as the controller's motor stands now,
    // with the sensor's settings of `delay` frames ago.
    uint32_t lens_frame()
    {
        const uint32_t light = md_lens_model_light();
        const sensor_pair p = light_frame(light);
        if (getenv("AE_TRACE") != nullptr)
            printf("frame %zu: gain %u time %u light %u raw %u mean %u target %u aperture %u\n", history.size(),
                   p.gain, p.time, light, md_lens_model_reg(IRIS_POSITION), g_aexp.mean, g_aexp.target,
                   g_aexp.aperture);
        advance_ms(20);   // 50 frames per second
        return light;
    }
};

TEST_F(AeMotorDriveLens, BrightSceneClosesTheIrisAndTheMeanEntersTheBand)
{
    g_aexp.iris_weight = 1000;
    g_aexp.interval = 1;
    g_aexp.mode = 2;   // measure the iris speeds at the first evaluation
    scene = scene_uniform(4000);
    const uint32_t open = md_lens_model_light();
    EXPECT_EQ(open, 16327u) << "homed wide open";
    std::vector<uint32_t> light;
    std::vector<uint32_t> deviation_seen;
    for (int k = 0; k < 500; ++k) {
        light.push_back(lens_frame());
        deviation_seen.push_back(deviation());
    }
    EXPECT_EQ(g_aexp.mode, 1u) << "calibrated";
    for (float v : g_aexp.iris_speed)
        EXPECT_GT(v, 0.0f);
    // Closed down from wide open, and never outside the table's f/16..f/1.4.
    EXPECT_LT(light.back(), open / 8);
    for (uint32_t l : light) {
        EXPECT_GE(l, 125u);
        EXPECT_LE(l, open);
    }
    // The mean enters the band once the iris has closed and stays in or near
    // it: the split trades time against iris now and then (it has no
    // hysteresis with the iris under auto exposure), the gain follows the
    // iris only through its average, and the lens lets a few per cent less
    // through between its table's points than the firmware's straight-line
    // table reckons, which sits at the edge of the 5 % band.
    size_t first_in = deviation_seen.size();
    for (size_t k = 0; k < deviation_seen.size() && first_in == deviation_seen.size(); ++k)
        if (deviation_seen[k] <= g_aexp.tolerance && light[k] < open / 8)
            first_in = k;
    EXPECT_LT(first_in, 200u);
    size_t in = 0;
    for (size_t k = first_in; k < deviation_seen.size(); ++k) {
        in += deviation_seen[k] <= g_aexp.tolerance ? 1 : 0;
        EXPECT_LE(deviation_seen[k], 250u) << "frame " << k;
    }
    EXPECT_GE(in * 10, (deviation_seen.size() - first_in) * 8) << "in the band for 80 % of the frames";
    for (const sensor_pair& p : sent) {
        EXPECT_GE(p.gain, AE_GAIN_MIN);
        EXPECT_LE(p.gain, g_aexp.gain_limit);
    }
}

}  // namespace
