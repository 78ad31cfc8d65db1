/*
 * Turns stored settings records into structs and back, one fixed byte offset at a time, so padding
 * the compiler puts into a struct never reaches the stored bytes. Each record pairs an encode with
 * a decode that repeat the same literal offsets, and both first compare the buffer length with
 * kSize and return false if it is short. Neither looks at the magic or version values; they travel
 * like ordinary fields, so a caller that wants them checked compares them itself. The detail
 * helpers carry arrays and floats for the records. The table at the end ties file names to sizes
 * taken from the records, and the name lookup works at compile time too.
 */
#pragma once
// The firmware's settings records and small persistent records as Linux
// stores them: plain structs whose fields follow the stored layout (reserved
// bytes included, so that a record read and written back keeps every byte),
// with field-by-field little-endian encode and decode. Shared by the
// firmware, the recorder's settings store and sim/.

#include "wire/bytes.h"

namespace wire {

// Stored little-endian this gives 55 aa aa 55, which reads the same in both directions, so a match
// says nothing about byte order. The settings records have room for this word in their first four
// bytes and for the end marker in their last four. A default-constructed record holds zero in both
// places, and encode does not fill them in.
constexpr uint32_t SETTINGS_MAGIC_BEGIN = 0x55aaaa55u;
constexpr uint32_t SETTINGS_MAGIC_END = 0x66bbbb66u;
// In core_settings the version sits third, at offset 8; in the other settings records it is the
// word just before magic_end, for example at 16 of 24 bytes in critical_settings. The two small
// records with a 16-bit magic have no version field.
constexpr uint32_t SETTINGS_VERSION = 44;
// Magic of the "runtime" and "rbuf_count" records.
constexpr uint16_t RUNTIME_MAGIC = 0xDCCD;

namespace detail {
// Takes the 32 bits as an integer first and then copies them into the float. The copy avoids
// reading an integer through a float pointer, which the aliasing rules forbid, and it converts no
// value: 0x40000000 becomes 2.0f, not 1073741824.0f.
inline float get_f32(const uint8_t* p)
{
    uint32_t u = get_u32(p);
    float f;
    __builtin_memcpy(&f, &u, sizeof f);
    return f;
}
// Reverse of get_f32: the bit pattern is stored, not a rounded or scaled number, so negative zero
// and NaN payloads are written as they are held in memory.
inline void put_f32(uint8_t* p, float f)
{
    uint32_t u;
    __builtin_memcpy(&u, &f, sizeof u);
    put_u32(p, u);
}
// N is deduced from the field, so the number of bytes read follows the declaration. Enlarging an
// array therefore also moves the end of what is read, and the literal offsets after it in encode
// and decode must move with it.
template <typename T, size_t N>
inline void get_u8s(T (&a)[N], const uint8_t* p)
{
    for (size_t i = 0; i < N; ++i)
        a[i] = static_cast<T>(p[i]);
}
template <typename T, size_t N>
inline void put_u8s(uint8_t* p, const T (&a)[N])
{
    for (size_t i = 0; i < N; ++i)
        p[i] = static_cast<uint8_t>(a[i]);
}
// Steps two bytes per element. The cast lets the same loop fill signed fields: stored bytes 00 80
// give 0x8000, which becomes -32768 in an int16_t.
template <typename T, size_t N>
inline void get_u16s(T (&a)[N], const uint8_t* p)
{
    for (size_t i = 0; i < N; ++i)
        a[i] = static_cast<T>(get_u16(p + 2 * i));
}
// Negative elements go out in two's complement, since the conversion to uint16_t is modulo 65536:
// -2 becomes 0xfffe and is stored as fe ff.
template <typename T, size_t N>
inline void put_u16s(uint8_t* p, const T (&a)[N])
{
    for (size_t i = 0; i < N; ++i)
        put_u16(p + 2 * i, static_cast<uint16_t>(a[i]));
}
template <typename T, size_t N>
inline void get_u32s(T (&a)[N], const uint8_t* p)
{
    for (size_t i = 0; i < N; ++i)
        a[i] = static_cast<T>(get_u32(p + 4 * i));
}
// Also serves int32_t arrays such as the colour matrices; -1 is stored as four ff bytes and
// get_u32s casts it back to -1.
template <typename T, size_t N>
inline void put_u32s(uint8_t* p, const T (&a)[N])
{
    for (size_t i = 0; i < N; ++i)
        put_u32(p + 4 * i, static_cast<uint32_t>(a[i]));
}
} // namespace detail

// "core_settings": consoles, addresses, name (72 bytes).
struct core_settings {
    // Seven words take 28 bytes, six single bytes reach 34, the 33-byte name reaches 67, one
    // reserved byte reaches 68, and the end marker closes the record at 72. A change to one size
    // has to keep this sum and the offsets below in step.
    static constexpr size_t kSize = 72;
    static constexpr uint32_t kFlagPrompt = 0x80;   // "=>" after every line
    static constexpr size_t kNameSize = 33;         // 32 characters and the NUL

    uint32_t magic_begin = 0;
    uint32_t flags = 0;
    uint32_t version = 0;
    uint32_t rs232_baud = 0;
    uint32_t rs485_baud = 0;
    uint32_t rs485_address = 0;
    uint32_t rs485_bc_address = 0;
    uint8_t bc_master = 0;          // 1: this camera answers broadcast lines
    uint8_t rs485_termination = 0;
    uint8_t calibration_profile = 0;
    uint8_t debug_level = 0;
    uint8_t quote_char = 0;
    uint8_t auto_save = 0;
    char device_name[kNameSize] = {};
    // Fills offset 67, so that magic_end starts at 68, a multiple of four.
    uint8_t reserved = 0;
    uint32_t magic_end = 0;

    bool encode(mut_bytes out) const
    {
        // The length is tested before the first write, so a refused call leaves the buffer as it
        // was. A larger buffer is accepted, and the bytes from kSize on are not touched.
        if (out.size < kSize)
            return false;
        uint8_t* p = out.data;
        put_u32(p + 0, magic_begin);
        put_u32(p + 4, flags);
        put_u32(p + 8, version);
        put_u32(p + 12, rs232_baud);
        put_u32(p + 16, rs485_baud);
        put_u32(p + 20, rs485_address);
        put_u32(p + 24, rs485_bc_address);
        p[28] = bc_master;
        p[29] = rs485_termination;
        p[30] = calibration_profile;
        p[31] = debug_level;
        p[32] = quote_char;
        p[33] = auto_save;
        // Writes all 33 bytes, not just the text up to the NUL. A string copy would drop whatever
        // follows the terminator, and the record would no longer come back byte for byte.
        detail::put_u8s(p + 34, device_name);
        p[67] = reserved;
        put_u32(p + 68, magic_end);
        return true;
    }
    bool decode(const_bytes in)
    {
        // A failed decode returns before any assignment, so the struct keeps its earlier values.
        // Input longer than kSize is accepted and the rest ignored; a caller that needs the exact
        // file size has to compare it separately.
        if (in.size < kSize)
            return false;
        const uint8_t* p = in.data;
        magic_begin = get_u32(p + 0);
        flags = get_u32(p + 4);
        version = get_u32(p + 8);
        rs232_baud = get_u32(p + 12);
        rs485_baud = get_u32(p + 16);
        rs485_address = get_u32(p + 20);
        rs485_bc_address = get_u32(p + 24);
        bc_master = p[28];
        rs485_termination = p[29];
        calibration_profile = p[30];
        debug_level = p[31];
        quote_char = p[32];
        auto_save = p[33];
        detail::get_u8s(device_name, p + 34);
        reserved = p[67];
        magic_end = get_u32(p + 68);
        return true;
    }
};

// "critical_settings": video mode and recording buffers (24 bytes).
struct critical_settings {
    // The bytes add up as 4 for the marker, 4 single bytes, 2 for record_buffers, 2 reserved, then
    // three words: 12 + 12 = 24.
    static constexpr size_t kSize = 24;

    uint32_t magic_begin = 0;
    uint8_t video_mode = 0;
    uint8_t lm_interlaced = 0;      // live monitor in the interlaced form
    uint8_t fps_index = 0;
    uint8_t reserved0 = 0;
    uint16_t record_buffers = 0;
    // Occupies offsets 10 and 11, between the 16-bit record_buffers and frames_per_buffer at 12.
    // It is carried through decode and encode like the other fields.
    uint8_t reserved1[2] = {};
    uint32_t frames_per_buffer = 0;
    uint32_t version = 0;
    uint32_t magic_end = 0;

    bool encode(mut_bytes out) const
    {
        if (out.size < kSize)
            return false;
        uint8_t* p = out.data;
        put_u32(p + 0, magic_begin);
        p[4] = video_mode;
        p[5] = lm_interlaced;
        p[6] = fps_index;
        p[7] = reserved0;
        put_u16(p + 8, record_buffers);
        // Reserved bytes are written from the struct and not as zeros, so values found in them by
        // decode survive a read, change and write back.
        detail::put_u8s(p + 10, reserved1);
        put_u32(p + 12, frames_per_buffer);
        put_u32(p + 16, version);
        put_u32(p + 20, magic_end);
        return true;
    }
    bool decode(const_bytes in)
    {
        if (in.size < kSize)
            return false;
        const uint8_t* p = in.data;
        magic_begin = get_u32(p + 0);
        video_mode = p[4];
        lm_interlaced = p[5];
        fps_index = p[6];
        reserved0 = p[7];
        record_buffers = get_u16(p + 8);
        detail::get_u8s(reserved1, p + 10);
        frames_per_buffer = get_u32(p + 12);
        version = get_u32(p + 16);
        magic_end = get_u32(p + 20);
        return true;
    }
};

// "system_settings": audio, genlock, sensor, auto exposure, recorder modes
// (180 bytes). ae_* are the arguments of the auto-exposure command.
struct system_settings {
    // The offsets in encode and decode are literals, so nothing ties them to this size at compile
    // time. Inserting a field means moving every later offset in both methods and adjusting kSize,
    // or using up reserved bytes of the same width.
    static constexpr size_t kSize = 180;
    static constexpr size_t kZones = 25;

    uint32_t magic_begin = 0;
    uint8_t flip = 0;
    uint8_t audio_enable = 0;
    uint8_t reserved0[2] = {};
    // Twelve fraction bits make 4096 the value for a gain of 1.0, and 2048 the value for 0.5.
    uint32_t audio_gain = 0;        // 4.12 fixed point
    uint8_t mic_bias = 0;
    uint8_t chains_linked = 0;
    int8_t bayer = 0;
    uint8_t reserved1 = 0;
    // Eleven words cover offsets 16 to 59, which puts genlock_mode at 60.
    uint32_t reserved_words[11] = {};
    uint8_t genlock_mode = 0;       // 0 off, 1 lock to reference, 2 master
    uint8_t reserved2 = 0;
    int16_t genlock_offset_v = 0;
    int16_t genlock_offset_h = 0;
    uint8_t genlock_term = 0;
    uint8_t reserved3 = 0;
    uint16_t genlock_lol_filter = 0; // ms
    uint8_t reserved4[2] = {};
    uint32_t exposure = 0;          // us
    // In thousandths: 1000 stands for a gain of 1.0 and 2500 for 2.5.
    uint32_t gain = 0;              // x1000
    uint32_t aperture = 0;
    uint32_t ae_enable = 0;
    uint8_t ae_custom_weights = 0;
    uint8_t reserved5[3] = {};
    uint32_t ae_interval = 0;
    uint32_t ae_setpoint = 0;
    uint32_t min_exposure = 0;
    uint32_t ae_gain_limit = 0;
    // One byte for each zone, at offsets 108 to 132. As 25 is not a multiple of four, the three
    // reserved bytes that follow bring ae_tolerance to 136.
    uint8_t ae_zone_weight[kZones] = {};
    uint8_t reserved6[3] = {};
    uint32_t ae_tolerance = 0;
    uint32_t ae_gain_weight = 0;
    uint32_t ae_time_weight = 0;
    uint32_t ae_iris_weight = 0;
    uint32_t ae_max_time = 0;       // us
    uint32_t ae_speed = 0;
    uint8_t rec_mode = 0;
    uint8_t play_mode = 0;
    uint8_t stop_mode = 0;
    uint8_t dpc_enable = 0;
    uint8_t dpc_median = 0;
    int8_t log_mode = 0;
    int16_t pq_max_brightness = 0;
    int16_t slog3_master_gain = 0;
    uint8_t color_space = 0;        // 0 BT.709, 1 BT.2020
    uint8_t reserved7 = 0;
    uint32_t version = 0;
    uint32_t magic_end = 0;

    bool encode(mut_bytes out) const
    {
        if (out.size < kSize)
            return false;
        uint8_t* p = out.data;
        put_u32(p + 0, magic_begin);
        p[4] = flip;
        p[5] = audio_enable;
        detail::put_u8s(p + 6, reserved0);
        put_u32(p + 8, audio_gain);
        p[12] = mic_bias;
        p[13] = chains_linked;
        // The cast keeps the bit pattern, so -1 is stored as ff; decode casts back through int8_t
        // to recover the sign.
        p[14] = static_cast<uint8_t>(bayer);
        p[15] = reserved1;
        detail::put_u32s(p + 16, reserved_words);
        p[60] = genlock_mode;
        p[61] = reserved2;
        put_i16(p + 62, genlock_offset_v);
        put_i16(p + 64, genlock_offset_h);
        p[66] = genlock_term;
        p[67] = reserved3;
        put_u16(p + 68, genlock_lol_filter);
        detail::put_u8s(p + 70, reserved4);
        put_u32(p + 72, exposure);
        put_u32(p + 76, gain);
        put_u32(p + 80, aperture);
        put_u32(p + 84, ae_enable);
        p[88] = ae_custom_weights;
        detail::put_u8s(p + 89, reserved5);
        put_u32(p + 92, ae_interval);
        put_u32(p + 96, ae_setpoint);
        put_u32(p + 100, min_exposure);
        put_u32(p + 104, ae_gain_limit);
        detail::put_u8s(p + 108, ae_zone_weight);
        // Starts at 133 because 108 + 25 = 133, and ends right before the word at 136. With a
        // different kZones, this offset and the length of reserved6 would have to change together.
        detail::put_u8s(p + 133, reserved6);
        put_u32(p + 136, ae_tolerance);
        put_u32(p + 140, ae_gain_weight);
        put_u32(p + 144, ae_time_weight);
        put_u32(p + 148, ae_iris_weight);
        put_u32(p + 152, ae_max_time);
        put_u32(p + 156, ae_speed);
        p[160] = rec_mode;
        p[161] = play_mode;
        p[162] = stop_mode;
        p[163] = dpc_enable;
        p[164] = dpc_median;
        p[165] = static_cast<uint8_t>(log_mode);
        put_i16(p + 166, pq_max_brightness);
        put_i16(p + 168, slog3_master_gain);
        p[170] = color_space;
        p[171] = reserved7;
        put_u32(p + 172, version);
        put_u32(p + 176, magic_end);
        return true;
    }
    bool decode(const_bytes in)
    {
        if (in.size < kSize)
            return false;
        const uint8_t* p = in.data;
        magic_begin = get_u32(p + 0);
        flip = p[4];
        audio_enable = p[5];
        detail::get_u8s(reserved0, p + 6);
        audio_gain = get_u32(p + 8);
        mic_bias = p[12];
        chains_linked = p[13];
        // Without the cast to int8_t the intent would be hidden: the stored byte is unsigned, and
        // ff has to come back as -1, not as 255.
        bayer = static_cast<int8_t>(p[14]);
        reserved1 = p[15];
        detail::get_u32s(reserved_words, p + 16);
        genlock_mode = p[60];
        reserved2 = p[61];
        genlock_offset_v = get_i16(p + 62);
        genlock_offset_h = get_i16(p + 64);
        genlock_term = p[66];
        reserved3 = p[67];
        genlock_lol_filter = get_u16(p + 68);
        detail::get_u8s(reserved4, p + 70);
        exposure = get_u32(p + 72);
        gain = get_u32(p + 76);
        aperture = get_u32(p + 80);
        ae_enable = get_u32(p + 84);
        ae_custom_weights = p[88];
        detail::get_u8s(reserved5, p + 89);
        ae_interval = get_u32(p + 92);
        ae_setpoint = get_u32(p + 96);
        min_exposure = get_u32(p + 100);
        ae_gain_limit = get_u32(p + 104);
        detail::get_u8s(ae_zone_weight, p + 108);
        detail::get_u8s(reserved6, p + 133);
        ae_tolerance = get_u32(p + 136);
        ae_gain_weight = get_u32(p + 140);
        ae_time_weight = get_u32(p + 144);
        ae_iris_weight = get_u32(p + 148);
        ae_max_time = get_u32(p + 152);
        ae_speed = get_u32(p + 156);
        rec_mode = p[160];
        play_mode = p[161];
        stop_mode = p[162];
        dpc_enable = p[163];
        dpc_median = p[164];
        log_mode = static_cast<int8_t>(p[165]);
        pq_max_brightness = get_i16(p + 166);
        slog3_master_gain = get_i16(p + 168);
        color_space = p[170];
        reserved7 = p[171];
        version = get_u32(p + 172);
        magic_end = get_u32(p + 176);
        return true;
    }
};

// One LUT sample curve (100 bytes): up to 24 points of a natural spline.
struct lut_sample_curve {
    // Two 16-bit words and two arrays of 24 16-bit values: 4 + 48 + 48 = 100. chain_settings
    // relies on this size in its curve offsets.
    static constexpr size_t kSize = 100;
    static constexpr size_t kPoints = 24;

    // Does not affect how much is stored. Both arrays are always written and read in full, so
    // points past count keep their values too.
    uint16_t count = 0;
    uint16_t reserved = 0;
    uint16_t x[kPoints] = {};
    uint16_t y[kPoints] = {};

    // Takes a bare pointer and checks no length: the caller must have 100 writable bytes at p.
    // chain_settings::encode meets this by testing its whole buffer before it reaches the curves.
    // The y values start at 52, which is 4 + 2 * 24.
    void encode_at(uint8_t* p) const
    {
        put_u16(p + 0, count);
        put_u16(p + 2, reserved);
        detail::put_u16s(p + 4, x);
        detail::put_u16s(p + 52, y);
    }
    // Needs 100 readable bytes at p, which chain_settings::decode ensures with its own length
    // test. The x and y values are copied as stored, with no sorting or range check.
    void decode_at(const uint8_t* p)
    {
        count = get_u16(p + 0);
        reserved = get_u16(p + 2);
        detail::get_u16s(x, p + 4);
        detail::get_u16s(y, p + 52);
    }
};

// One half of "chain_settings": the image settings of one processing chain
// (2320 bytes).
struct chain_settings {
    // Size of one half only; the stored file holds two. To handle half 1, pass encode or decode a
    // span that starts 2320 bytes into the file buffer.
    static constexpr size_t kSize = 2320;
    static constexpr size_t kPresets = 5;
    static constexpr size_t kCurves = 4;    // red, green, blue, master
    static constexpr size_t kSegments = 32;

    uint32_t magic_begin = 0;
    int16_t black_red = 0;
    int16_t black_green = 0;
    int16_t black_blue = 0;
    uint16_t flare_red = 0;
    uint16_t flare_green = 0;
    uint16_t flare_blue = 0;
    uint16_t wb_gain_red = 0;       // 256 = 1.0
    uint16_t wb_gain_green = 0;
    uint16_t wb_gain_blue = 0;
    int16_t rgb_black_red = 0;
    int16_t rgb_black_green = 0;
    int16_t rgb_black_blue = 0;
    uint8_t filter_enable = 0;
    uint8_t filter_detail = 0;
    uint8_t filter_denoise = 0;
    uint8_t reserved0 = 0;
    int16_t color_profile = 0;      // -1: a matrix entered by the user
    uint8_t reserved1[2] = {};
    // Twelve fraction bits, so 4096 is 1.0. Row-major order puts row r, column c at index 3 * r +
    // c; the middle element of the diagonal is index 4, stored at 36 + 4 * 4 = 52.
    int32_t ccm[9] = {};            // Q12, row-major
    // Stored next to ccm as separate data: encode does not compute it, so code that changes ccm
    // has to update this matrix as well if the two are to agree.
    int32_t ccm_inverse[9] = {};
    int16_t ccm_offset[3] = {};
    uint8_t contrast = 0;
    int8_t brightness = 0;
    uint8_t saturation = 0;
    int8_t hue = 0;
    // First index is the preset, second the component. The block takes 5 * 4 * 100 = 2000 bytes,
    // from offset 118 to 2117.
    lut_sample_curve curves[kPresets][kCurves] = {};
    uint8_t awb_enable = 0;
    uint8_t awb_speed = 0;
    uint8_t lsc_enable = 0;
    // The curves end at 2118 and three flag bytes follow, so these three bring the floats to
    // offset 2124, a multiple of four.
    uint8_t reserved2[3] = {};
    float lsc_strength = 0.0f;
    float lsc_offset = 0.0f;
    float lsc_slope = 0.0f;
    uint8_t mcc_enable = 0;
    uint8_t mcc_opmode = 0;
    uint16_t mcc_saturation[kSegments] = {};
    int16_t mcc_hue[kSegments] = {};
    uint8_t reserved3[2] = {};
    uint32_t mcc_blink_period = 0;  // ms
    uint8_t knee_enable = 0;
    uint8_t knee_point = 0;
    uint8_t knee_slope = 0;
    uint8_t reserved4 = 0;
    uint8_t lut_enable = 0;
    uint8_t lut_mode = 0;           // 0 sample curves, 1 fast gamma, 2 fixed curve
    uint8_t lut_preset = 0;
    uint8_t reserved5 = 0;
    float lut_fast_gamma = 0.0f;
    uint8_t lut_fixed_mode = 0;
    uint8_t saved_lut_mode = 0;
    uint8_t saved_fixed_mode = 0;
    uint8_t reserved6 = 0;
    int16_t saved_sdi_range = 0;
    int16_t sdi_range = 0;          // 0 legal, 1 full
    int16_t color_conv[9] = {};     // RGB to YCbCr, Q12
    int8_t sdi_white = 0;
    int8_t sdi_black = 0;
    uint32_t version = 0;
    uint32_t magic_end = 0;

    // Offset of the curve of preset p, component k inside a half.
    static constexpr size_t curve_offset(size_t p, size_t k) { return 118 + 400 * p + 100 * k; }

    bool encode(mut_bytes out) const
    {
        if (out.size < kSize)
            return false;
        uint8_t* p = out.data;
        put_u32(p + 0, magic_begin);
        put_i16(p + 4, black_red);
        put_i16(p + 6, black_green);
        put_i16(p + 8, black_blue);
        put_u16(p + 10, flare_red);
        put_u16(p + 12, flare_green);
        put_u16(p + 14, flare_blue);
        put_u16(p + 16, wb_gain_red);
        put_u16(p + 18, wb_gain_green);
        put_u16(p + 20, wb_gain_blue);
        put_i16(p + 22, rgb_black_red);
        put_i16(p + 24, rgb_black_green);
        put_i16(p + 26, rgb_black_blue);
        p[28] = filter_enable;
        p[29] = filter_detail;
        p[30] = filter_denoise;
        p[31] = reserved0;
        put_i16(p + 32, color_profile);
        detail::put_u8s(p + 34, reserved1);
        detail::put_u32s(p + 36, ccm);
        detail::put_u32s(p + 72, ccm_inverse);
        // Signed values go through the unsigned helper; its cast keeps the bits. Three of them
        // fill 108 to 113, which leaves 114 for contrast.
        detail::put_u16s(p + 108, ccm_offset);
        p[114] = contrast;
        p[115] = static_cast<uint8_t>(brightness);
        p[116] = saturation;
        p[117] = static_cast<uint8_t>(hue);
        // A preset advances by 400 bytes, four curves of 100, and a component by 100. The last
        // curve, preset 4 and component 3, starts at 118 + 1600 + 300 = 2018 and ends at 2118,
        // exactly where awb_enable is written next. More presets or curves would overwrite the
        // fields after the block unless their offsets moved.
        for (size_t pr = 0; pr < kPresets; ++pr)
            for (size_t k = 0; k < kCurves; ++k)
                curves[pr][k].encode_at(p + curve_offset(pr, k));
        p[2118] = awb_enable;
        p[2119] = awb_speed;
        p[2120] = lsc_enable;
        detail::put_u8s(p + 2121, reserved2);
        detail::put_f32(p + 2124, lsc_strength);
        detail::put_f32(p + 2128, lsc_offset);
        detail::put_f32(p + 2132, lsc_slope);
        p[2136] = mcc_enable;
        p[2137] = mcc_opmode;
        // Thirty-two values of two bytes take 64 bytes, so the hue array starts at 2202 and ends
        // at 2266.
        detail::put_u16s(p + 2138, mcc_saturation);
        detail::put_u16s(p + 2202, mcc_hue);
        detail::put_u8s(p + 2266, reserved3);
        put_u32(p + 2268, mcc_blink_period);
        p[2272] = knee_enable;
        p[2273] = knee_point;
        p[2274] = knee_slope;
        p[2275] = reserved4;
        p[2276] = lut_enable;
        p[2277] = lut_mode;
        p[2278] = lut_preset;
        p[2279] = reserved5;
        detail::put_f32(p + 2280, lut_fast_gamma);
        p[2284] = lut_fixed_mode;
        p[2285] = saved_lut_mode;
        p[2286] = saved_fixed_mode;
        p[2287] = reserved6;
        put_i16(p + 2288, saved_sdi_range);
        put_i16(p + 2290, sdi_range);
        // Nine coefficients take 18 bytes, from 2292 to 2309, which leaves 2310 and 2311 for the
        // two signed SDI bytes.
        detail::put_u16s(p + 2292, color_conv);
        p[2310] = static_cast<uint8_t>(sdi_white);
        p[2311] = static_cast<uint8_t>(sdi_black);
        put_u32(p + 2312, version);
        put_u32(p + 2316, magic_end);
        return true;
    }
    bool decode(const_bytes in)
    {
        if (in.size < kSize)
            return false;
        const uint8_t* p = in.data;
        magic_begin = get_u32(p + 0);
        black_red = get_i16(p + 4);
        black_green = get_i16(p + 6);
        black_blue = get_i16(p + 8);
        flare_red = get_u16(p + 10);
        flare_green = get_u16(p + 12);
        flare_blue = get_u16(p + 14);
        wb_gain_red = get_u16(p + 16);
        wb_gain_green = get_u16(p + 18);
        wb_gain_blue = get_u16(p + 20);
        rgb_black_red = get_i16(p + 22);
        rgb_black_green = get_i16(p + 24);
        rgb_black_blue = get_i16(p + 26);
        filter_enable = p[28];
        filter_detail = p[29];
        filter_denoise = p[30];
        reserved0 = p[31];
        color_profile = get_i16(p + 32);
        detail::get_u8s(reserved1, p + 34);
        detail::get_u32s(ccm, p + 36);
        detail::get_u32s(ccm_inverse, p + 72);
        detail::get_u16s(ccm_offset, p + 108);
        contrast = p[114];
        brightness = static_cast<int8_t>(p[115]);
        saturation = p[116];
        hue = static_cast<int8_t>(p[117]);
        // Must use the same curve_offset as encode. The length test above covers these unchecked
        // reads, since the last one ends at 2118, well inside 2320.
        for (size_t pr = 0; pr < kPresets; ++pr)
            for (size_t k = 0; k < kCurves; ++k)
                curves[pr][k].decode_at(p + curve_offset(pr, k));
        awb_enable = p[2118];
        awb_speed = p[2119];
        lsc_enable = p[2120];
        detail::get_u8s(reserved2, p + 2121);
        // Read through the bit copy, so a stored NaN arrives as a NaN and is not rejected; code
        // that calculates with these floats has to expect that.
        lsc_strength = detail::get_f32(p + 2124);
        lsc_offset = detail::get_f32(p + 2128);
        lsc_slope = detail::get_f32(p + 2132);
        mcc_enable = p[2136];
        mcc_opmode = p[2137];
        detail::get_u16s(mcc_saturation, p + 2138);
        detail::get_u16s(mcc_hue, p + 2202);
        detail::get_u8s(reserved3, p + 2266);
        mcc_blink_period = get_u32(p + 2268);
        knee_enable = p[2272];
        knee_point = p[2273];
        knee_slope = p[2274];
        reserved4 = p[2275];
        lut_enable = p[2276];
        lut_mode = p[2277];
        lut_preset = p[2278];
        reserved5 = p[2279];
        lut_fast_gamma = detail::get_f32(p + 2280);
        lut_fixed_mode = p[2284];
        saved_lut_mode = p[2285];
        saved_fixed_mode = p[2286];
        reserved6 = p[2287];
        saved_sdi_range = get_i16(p + 2288);
        sdi_range = get_i16(p + 2290);
        detail::get_u16s(color_conv, p + 2292);
        sdi_white = static_cast<int8_t>(p[2310]);
        sdi_black = static_cast<int8_t>(p[2311]);
        version = get_u32(p + 2312);
        magic_end = get_u32(p + 2316);
        return true;
    }
};

// "chain_settings" as stored: half 0 (live chain), then half 1 (playback).
constexpr size_t CHAIN_SETTINGS_FILE_SIZE = 2 * chain_settings::kSize;

// "lens_settings": the stored lens positions (20 bytes).
struct lens_settings {
    // Marker 4, four 16-bit positions 8, version 4 and end marker 4 make 20 bytes.
    static constexpr size_t kSize = 20;

    uint32_t magic_begin = 0;
    uint16_t iris = 0;
    uint16_t zoom = 0;
    uint16_t focus = 0;
    uint16_t filter = 0;
    uint32_t version = 0;
    uint32_t magic_end = 0;

    bool encode(mut_bytes out) const
    {
        if (out.size < kSize)
            return false;
        put_u32(out.data + 0, magic_begin);
        put_u16(out.data + 4, iris);
        put_u16(out.data + 6, zoom);
        put_u16(out.data + 8, focus);
        put_u16(out.data + 10, filter);
        put_u32(out.data + 12, version);
        put_u32(out.data + 16, magic_end);
        return true;
    }
    bool decode(const_bytes in)
    {
        if (in.size < kSize)
            return false;
        magic_begin = get_u32(in.data + 0);
        iris = get_u16(in.data + 4);
        zoom = get_u16(in.data + 6);
        focus = get_u16(in.data + 8);
        filter = get_u16(in.data + 10);
        version = get_u32(in.data + 12);
        magic_end = get_u32(in.data + 16);
        return true;
    }
};

// "runtime": operating time and temperature history (10 bytes, packed).
struct runtime_record {
    // The packed record has its 32-bit runtime at offset 2, while the struct in memory normally
    // has padding before that field. Copying the struct as raw memory would therefore give a
    // different layout; go through encode and decode.
    static constexpr size_t kSize = 10;

    uint16_t magic = 0;
    uint32_t runtime = 0;           // seconds
    int8_t max_temp_reset = 0;      // resettable maximum, degrees Celsius
    int8_t max_temp_life = 0;       // lifetime maximum
    uint16_t overtemp_count = 0;

    bool encode(mut_bytes out) const
    {
        if (out.size < kSize)
            return false;
        put_u16(out.data + 0, magic);
        put_u32(out.data + 2, runtime);
        // Temperatures are two's complement bytes: -5 is stored as fb, and the cast in decode
        // turns it back into -5.
        out.data[6] = static_cast<uint8_t>(max_temp_reset);
        out.data[7] = static_cast<uint8_t>(max_temp_life);
        put_u16(out.data + 8, overtemp_count);
        return true;
    }
    bool decode(const_bytes in)
    {
        if (in.size < kSize)
            return false;
        magic = get_u16(in.data + 0);
        runtime = get_u32(in.data + 2);
        max_temp_reset = static_cast<int8_t>(in.data[6]);
        max_temp_life = static_cast<int8_t>(in.data[7]);
        overtemp_count = get_u16(in.data + 8);
        return true;
    }
};

// "rbuf_count": frames of the recording buffers (6 bytes, packed).
struct rbuf_count_record {
    // Two bytes of magic and four of frames. As in runtime_record, sizeof of the struct is
    // normally larger than this, so buffers must be sized with kSize.
    static constexpr size_t kSize = 6;

    uint16_t magic = 0;
    uint32_t frames = 0;

    bool encode(mut_bytes out) const
    {
        if (out.size < kSize)
            return false;
        put_u16(out.data + 0, magic);
        put_u32(out.data + 2, frames);
        return true;
    }
    bool decode(const_bytes in)
    {
        if (in.size < kSize)
            return false;
        magic = get_u16(in.data + 0);
        frames = get_u32(in.data + 2);
        return true;
    }
};

// The files the firmware keeps on Linux: name as sent, size, and whether
// they live in the persistent directory (else the product directory).
struct settings_file {
    const char* name;
    uint32_t size;          // exact size; for the defect-pixel tables the largest
    bool persistent;
    bool exact;             // false: the file may be shorter
};

// The order must match settings_file_index, which is used to index this array; a new entry needs
// its enumerator at the same position. Sizes come from the records, so a changed kSize shows up
// here by itself. The four defect-pixel tables have no record struct in this header, and their
// size is an upper limit because exact is false.
constexpr settings_file kSettingsFiles[] = {
    {"core_settings", core_settings::kSize, false, true},
    {"critical_settings", critical_settings::kSize, false, true},
    {"system_settings", system_settings::kSize, false, true},
    {"chain_settings", CHAIN_SETTINGS_FILE_SIZE, false, true},
    {"lens_settings", lens_settings::kSize, false, true},
    {"runtime", runtime_record::kSize, true, true},
    {"rbuf_count", rbuf_count_record::kSize, true, true},
    {"dpc_table_0", 8196, true, false},
    {"dpc_table_1", 8196, true, false},
    {"dpc_table_2", 8196, true, false},
    {"dpc_table_3", 8196, true, false},
};
constexpr size_t kSettingsFileCount = sizeof(kSettingsFiles) / sizeof(kSettingsFiles[0]);

// Indexes into kSettingsFiles.
enum settings_file_index : size_t {
    // An unscoped enum, so the names convert to size_t and index the array directly. Counting from
    // 0, FILE_RBUF_COUNT is 6.
    FILE_CORE = 0, FILE_CRITICAL, FILE_SYSTEM, FILE_CHAIN, FILE_LENS, FILE_RUNTIME, FILE_RBUF_COUNT,
    // First of four consecutive entries: table n is at FILE_DPC_TABLE_0 + n for n from 0 to 3,
    // that is 7 to 10.
    FILE_DPC_TABLE_0,
};

// Written out by hand because strcmp is not usable in constant expressions, and the static_asserts
// below run this at compile time. Neither pointer may be null.
constexpr bool same_name(const char* a, const char* b)
{
    // Testing a for its end is enough: if b ends first, the characters differ and the loop stops,
    // so neither string is read past its NUL.
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    // Equal here means both strings ended together. For "runtime" and "runtime2" the loop stops
    // with NUL against '2', so a mere prefix does not match.
    return *a == *b;
}

// The entry of a file name; null when the firmware keeps no such file.
constexpr const settings_file* find_settings_file(const char* name)
{
    if (name == nullptr)
        return nullptr;
    // The loop variable has to be a reference: the address returned is that of the table entry
    // itself and stays valid, whereas the address of a copy would dangle. Names are unique in the
    // table, so the first match is the only one.
    for (const settings_file& f : kSettingsFiles)
        if (same_name(f.name, name))
            return &f;
    return nullptr;
}

// Besides checking the size, this fails to compile if the entry is renamed or removed, because a
// null pointer cannot be dereferenced in a constant expression.
static_assert(find_settings_file("chain_settings")->size == 4640, "two chain halves");
static_assert(find_settings_file("runtime")->persistent, "runtime is persistent");

} // namespace wire
