// The settings records as bytes: sizes, field offsets and round trips that
// keep every byte, reserved bytes and float bit patterns included.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "wire/settings.h"

using namespace wire;
using Bytes = std::vector<uint8_t>;

namespace {

// Repeatable pseudo-random bytes: the same seed gives the same record in each run, so a failure
// can be reproduced. The unsigned arithmetic wraps by definition. Bits 16 to 23 are taken because
// the lowest bits of such a generator repeat after very short periods.
Bytes noise(size_t n, uint32_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        b[i] = static_cast<uint8_t>(seed >> 16);
    }
    return b;
}

template <typename R>
Bytes round_trip(const Bytes& in)
{
    R r;
    EXPECT_TRUE(r.decode(const_bytes(in.data(), in.size())));
    // Prefilled with ee so that a byte encode forgets to write keeps this value and differs from
    // the input, unless the noise happens to hold ee there; several seeds make that unlikely.
    Bytes out(R::kSize, 0xee);
    EXPECT_TRUE(r.encode(mut_bytes(out.data(), out.size())));
    return out;
}

template <typename R>
void expect_round_trips()
{
    // Catches lost bytes and lost signs, but not an offset that is wrong in the same way in encode
    // and decode. FieldsSitAtTheirOffsets covers selected fields against literal positions for
    // that reason.
    for (uint32_t seed : {1u, 2u, 77u}) {
        const Bytes in = noise(R::kSize, seed);
        EXPECT_EQ(round_trip<R>(in), in) << seed;
    }
    // Too few bytes in, too little room out.
    R r;
    // One byte short is the closest failing case, so a length test that is off by one would be
    // noticed here.
    Bytes small(R::kSize - 1);
    EXPECT_FALSE(r.decode(const_bytes(small.data(), small.size())));
    EXPECT_FALSE(r.encode(mut_bytes(small.data(), small.size())));
}

} // namespace

TEST(SettingsRecords, EveryRecordRoundTripsByteForByte)
{
    expect_round_trips<core_settings>();
    expect_round_trips<critical_settings>();
    expect_round_trips<system_settings>();
    expect_round_trips<chain_settings>();
    expect_round_trips<lens_settings>();
    expect_round_trips<runtime_record>();
    expect_round_trips<rbuf_count_record>();
}

TEST(SettingsRecords, FloatsKeepTheirBitsNaNIncluded)
{
    Bytes in = noise(chain_settings::kSize, 5);
    const uint32_t nan_bits = 0x7fa00001;   // a signalling NaN with a payload
    // The offsets are those of the three lsc floats and lut_fast_gamma. The inner loop stores the
    // pattern little-endian, giving 01 00 a0 7f at each of them.
    for (size_t off : {2124u, 2128u, 2132u, 2280u})
        for (int i = 0; i < 4; ++i)
            in[off + i] = static_cast<uint8_t>(nan_bits >> (8 * i));
    chain_settings h;
    ASSERT_TRUE(h.decode(const_bytes(in.data(), in.size())));
    EXPECT_TRUE(std::isnan(h.lsc_strength));
    // Compares bytes and not floats, since a NaN is unequal even to itself. Arithmetic on the way
    // could also set the quiet bit and turn 7fa00001 into 7fe00001, which this comparison would
    // show.
    EXPECT_EQ(round_trip<chain_settings>(in), in);
}

namespace {
// The bytes of a record with one field set.
template <typename R, typename F>
Bytes with(F set)
{
    // Starts from the defaults, which are zero in every record here, so the only nonzero bytes of
    // the result come from the field that set changes.
    R r;
    set(r);
    Bytes b(R::kSize);
    r.encode(mut_bytes(b.data(), b.size()));
    return b;
}
} // namespace

TEST(SettingsRecords, FieldsSitAtTheirOffsets)
{
    // Each case gives the encoded record and the bytes expected at one offset; the rest of the
    // record is expected to be zero.
    struct Case {
        const char* what;
        Bytes actual;
        size_t offset;
        Bytes expected;
    };
    const Case cases[] = {
        {"core RS485 address", with<core_settings>([](core_settings& c) { c.rs485_address = 7; }), 20, {7, 0, 0, 0}},
        {"core calibration", with<core_settings>([](core_settings& c) { c.calibration_profile = 1; }), 30, {1}},
        {"core name end", with<core_settings>([](core_settings& c) { c.device_name[32] = 'z'; }), 66, {'z'}},
        {"core end marker", with<core_settings>([](core_settings& c) { c.magic_end = SETTINGS_MAGIC_END; }), 68,
         {0x66, 0xbb, 0xbb, 0x66}},
        {"critical frames", with<critical_settings>([](critical_settings& c) { c.frames_per_buffer = 0x04030201; }),
         12, {1, 2, 3, 4}},
        {"system genlock v", with<system_settings>([](system_settings& s) { s.genlock_offset_v = -2; }), 62,
         {0xfe, 0xff}},
        {"system zone 25", with<system_settings>([](system_settings& s) { s.ae_zone_weight[24] = 9; }), 132, {9}},
        {"system colour space", with<system_settings>([](system_settings& s) { s.color_space = 1; }), 170, {1}},
        {"chain offsets",
         with<chain_settings>([](chain_settings& h) {
             h.ccm_offset[0] = 1;
             h.ccm_offset[1] = 2;
             h.ccm_offset[2] = 3;
         }),
         108, {1, 0, 2, 0, 3, 0}},
        {"chain preset 4 master y[23]", with<chain_settings>([](chain_settings& h) { h.curves[4][3].y[23] = 0x1234; }),
         2018 + 52 + 46, {0x34, 0x12}},
        {"chain awb_enable", with<chain_settings>([](chain_settings& h) { h.awb_enable = 1; }), 2118, {1}},
        {"chain mcc hue 31", with<chain_settings>([](chain_settings& h) { h.mcc_hue[31] = -32768; }), 2202 + 62,
         {0x00, 0x80}},
        {"chain fast gamma", with<chain_settings>([](chain_settings& h) { h.lut_fast_gamma = 2.222f; }), 2280,
         {0x3f, 0x35, 0x0e, 0x40}},
        {"chain SDI black", with<chain_settings>([](chain_settings& h) { h.sdi_black = -60; }), 2311, {0xc4}},
        {"lens filter", with<lens_settings>([](lens_settings& l) { l.filter = 44; }), 10, {44, 0}},
        {"runtime lifetime max", with<runtime_record>([](runtime_record& r) { r.max_temp_life = -5; }), 7, {0xfb}},
        {"rbuf frames", with<rbuf_count_record>([](rbuf_count_record& r) { r.frames = 12000; }), 2,
         {0xe0, 0x2e, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Builds the whole expected record instead of looking only at the field, so a value that
        // also spills into neighbouring bytes fails. Offset plus length must stay within the
        // record, because memcpy does not check: the last y value ends at 2018 + 52 + 46 + 2 =
        // 2118.
        Bytes expected(c.actual.size(), 0);
        std::memcpy(&expected[c.offset], c.expected.data(), c.expected.size());
        EXPECT_EQ(c.actual, expected);
    }
}

TEST(SettingsRecords, TheFileTable)
{
    struct Row {
        const char* name;
        uint32_t size;
        bool persistent;
    };
    // Sizes are written as plain numbers on purpose of comparison: taking them from kSize would
    // let a changed record size pass unnoticed.
    const Row rows[] = {
        {"core_settings", 72, false},  {"critical_settings", 24, false}, {"system_settings", 180, false},
        {"chain_settings", 4640, false}, {"lens_settings", 20, false},  {"runtime", 10, true},
        {"rbuf_count", 6, true},       {"dpc_table_0", 8196, true},     {"dpc_table_3", 8196, true},
    };
    for (const Row& r : rows) {
        const settings_file* f = find_settings_file(r.name);
        // Has to be an ASSERT, as the lines after it dereference the pointer.
        ASSERT_NE(f, nullptr) << r.name;
        EXPECT_EQ(f->size, r.size) << r.name;
        EXPECT_EQ(f->persistent, r.persistent) << r.name;
    }
    // The tables stop at number 3, so 4 is the first name past the end. The next line checks that
    // a known name with a suffix is not accepted as a match.
    EXPECT_EQ(find_settings_file("dpc_table_4"), nullptr);
    EXPECT_EQ(find_settings_file("core_settings.tmp"), nullptr);
    EXPECT_EQ(find_settings_file(nullptr), nullptr);
    // Ties the enum to the table order; inserting an entry before this one in only one of the two
    // places makes it fail.
    EXPECT_STREQ(kSettingsFiles[FILE_RBUF_COUNT].name, "rbuf_count");
}
