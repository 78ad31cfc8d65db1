// Wire records from arbitrary bytes: byte 0 picks a record, the rest is its
// payload. Every decoder refuses exactly the inputs shorter than its record,
// never reads past the input, and a decoded record encodes back to the
// bytes it came from (text records: when the peer's terminator is there).

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "wire/wire.h"

namespace {

using namespace wire;

// The payload in a buffer of exactly its size, so a read past its end is
// seen by the address sanitizer.
struct exact_copy {
    std::vector<uint8_t> bytes;
    exact_copy(const uint8_t *d, size_t n) : bytes(d, d + n) {}
    const_bytes view() const { return const_bytes(bytes.data(), bytes.size()); }
};

void check(bool ok)
{
    if (!ok)
        abort();
}

// Whole record: decode, then encode into a buffer of kSize; the bytes must
// come back. `terminated`: the last byte is forced to NUL on decode.
template <typename R>
void round_trip_fixed(const_bytes in, bool terminated = false)
{
    R r;
    bool ok = r.decode(in);
    check(ok == (in.size >= R::kSize));
    if (!ok)
        return;
    std::vector<uint8_t> out(R::kSize, 0xa5);
    check(r.encode(mut_bytes(out.data(), out.size())));
    if (terminated) {
        check(out[R::kSize - 1] == 0);
        if (in.data[R::kSize - 1] != 0)
            return;
    }
    check(memcmp(out.data(), in.data, R::kSize) == 0);
    // Too small an output is refused, and nothing is written.
    std::vector<uint8_t> small(R::kSize - 1, 0x5a);
    check(!r.encode(mut_bytes(small.data(), small.size())));
    for (uint8_t b : small)
        check(b == 0x5a);
}

void config_request(config_req_form form, const_bytes in)
{
    rpmsg_config_req r;
    bool ok = r.decode(form, in);
    check(ok == (in.size >= rpmsg_config_req::head_size(form)));
    if (!ok)
        return;
    const size_t head = rpmsg_config_req::head_size(form);
    check(r.name_len <= in.size - head);
    check(r.name == reinterpret_cast<const char *>(in.data + head));
    std::vector<uint8_t> out(kMaxPayload + 8, 0);
    size_t n = r.encode(mut_bytes(out.data(), out.size()));
    if (head + r.name_len + 1 > kMaxPayload) {
        check(n == 0);
        return;
    }
    check(n == head + r.name_len + 1);
    // Reserved bytes go out as zero and only the persistent bit is kept.
    check(out[0] == (in.data[0] & rpmsg_config_req::kPersistent));
    check(out[1] == 0 && out[2] == 0 && out[3] == 0);
    check(memcmp(out.data() + 4, in.data + 4, head - 4 + r.name_len) == 0);
    check(out[head + r.name_len] == 0);
}

void display(const_bytes in)
{
    display_record r;
    bool ok = r.decode(in);
    check(ok == (in.size >= display_record::kMinSize));
    if (!ok)
        return;
    check(r.text_len <= in.size - 1);
    std::vector<uint8_t> out(kMaxPayload, 0);
    size_t n = r.encode(mut_bytes(out.data(), out.size()));
    if (r.text_len > display_record::kMaxText) {
        check(n == 0);
        return;
    }
    check(n == r.text_len + 2);
    check(memcmp(out.data(), in.data, r.text_len + 1) == 0 && out[r.text_len + 1] == 0);
}

void message(const_bytes in)
{
    message_view m;
    bool ok = m.decode(in);
    check(ok == (in.size >= kHeaderSize && in.size <= kMaxMessage));
    if (!ok)
        return;
    check(m.payload.size == in.size - kHeaderSize);
    std::vector<uint8_t> out(in.size, 0);
    check(encode_message(mut_bytes(out.data(), out.size()), m.header, m.payload) == in.size);
    check(memcmp(out.data(), in.data, in.size) == 0);
    const catalogue_entry *e = find_entry(m.header.id());
    if (e != nullptr)
        check(size_ok(*e, in.size) == (e->exact ? in.size == e->min_size
                                                : in.size >= e->min_size && in.size <= e->max_size));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t which = data[0];
    exact_copy copy(data + 1, size - 1);
    const const_bytes in = copy.view();
    switch (which % 24) {
    case 0: round_trip_fixed<vbuf_config>(in); break;
    case 1: round_trip_fixed<videobuf_record_params>(in); break;
    case 2: round_trip_fixed<videobuf_record_state>(in); break;
    case 3: round_trip_fixed<videobuf_play_params>(in); break;
    case 4: round_trip_fixed<play_seek_word>(in); break;
    case 5: round_trip_fixed<rpmsg_play_info>(in); break;
    case 6: round_trip_fixed<videobuf_mark_params>(in); break;
    case 7: round_trip_fixed<videobuf_fileinfo>(in); break;
    case 8: round_trip_fixed<u32_payload>(in); break;
    case 9: round_trip_fixed<u16_payload>(in); break;
    case 10: round_trip_fixed<u64_payload>(in); break;
    case 11: round_trip_fixed<switch_byte>(in); break;
    case 12: round_trip_fixed<system_id>(in); break;
    case 13: round_trip_fixed<version_text>(in, true); break;
    case 14: round_trip_fixed<ssd_health>(in); break;
    case 15: round_trip_fixed<rpmsg_test_xfer>(in); break;
    case 16: round_trip_fixed<ipv4_text>(in, true); break;
    case 17: round_trip_fixed<buffer_config>(in); break;
    case 18: round_trip_fixed<CameraEEPROMLayout>(in); break;
    case 19: config_request(config_req_form::name, in); break;
    case 20: config_request(config_req_form::offset, in); break;
    case 21: config_request(config_req_form::size, in); break;
    case 22: display(in); break;
    case 23: message(in); break;
    }
    return 0;
}
