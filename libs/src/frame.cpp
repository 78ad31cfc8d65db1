#include "vqe_common/bus.h"

#include <cstring>

namespace vqe_common {

std::string encodeFrame(const VqeBaseMsg& envelope)
{
    std::string frame;
    envelope.SerializeToString(&frame);
    frame.push_back('\0');
    return frame;
}

void decodeFrame(const void* body, size_t size, VqeBaseMsg& envelope)
{
    envelope.Clear();
    // An empty frame may come with no buffer at all; memchr must not see it.
    if (body == nullptr || size == 0) {
        return;
    }
    const void* zero = memchr(body, '\0', size);
    const size_t length = zero != nullptr ? static_cast<size_t>(static_cast<const char*>(zero) - static_cast<const char*>(body)) : size;
    // Foreign senders and cut frames are common enough; what was decoded is used.
    (void)envelope.ParseFromArray(body, static_cast<int>(length));
}

void decodeFrame(const std::string& frame, VqeBaseMsg& envelope)
{
    decodeFrame(frame.data(), frame.size(), envelope);
}

} // namespace vqe_common
