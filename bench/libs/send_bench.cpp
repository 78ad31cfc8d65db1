// sendErrorEvent (a fresh socket, dial and close per message) to a live
// listener, against one long-lived publish socket sending the same frames.
#include "bench_root.h"
#include "vqe_common/bus.h"
#include "vqe_common/camera_root.h"
#include "vqe_common/logger.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <nng/protocol/pubsub0/pub.h>
#include <thread>

using namespace vqe_common;

namespace {

// Polls every 200 microseconds until the counter reaches expected, and returns false once
// timeout_ms has passed. After the measured runs main ignores the result, so lost messages show up
// only in the printed received counts.
bool waitFor(const std::atomic<int>& counter, int expected, int timeout_ms)
{
    const auto start = std::chrono::steady_clock::now();
    while (counter.load() < expected) {
        if (secondsSince(start) * 1000 > timeout_ms)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    const bool smoke = argc > 1 && strcmp(argv[1], "--smoke") == 0;
    const int messages = smoke ? 50 : 2000;
    BenchRoot root;
    setLogLevel(LOG_LEVEL_WARN);

    // The live listener: the library's listen socket with a deep queue and
    // a thread that takes frames as fast as they come.
    nng_socket listen_socket = openListenSocket(kErrorChannel, ListenAccess::OwnerOnly);
    // 8192 entries leave room for a whole run of 2000 messages even if the receiver falls behind.
    nng_socket_set_int(listen_socket, NNG_OPT_RECVBUF, 8192);
    // The timeout makes nng_recv return at least every 50 ms, so the receiver sees running turn
    // false. Without it the thread could block for good and the join at the end would hang.
    nng_socket_set_ms(listen_socket, NNG_OPT_RECVTIMEO, 50);
    std::atomic<int> received{0};
    std::atomic<bool> running{true};
    std::thread receiver([&] {
        while (running.load()) {
            char* body = nullptr;
            size_t size = 0;
            // With NNG_FLAG_ALLOC nng allocates the body and hands it over; it must go back
            // through nng_free with the same size, once it has been decoded.
            if (nng_recv(listen_socket, &body, &size, NNG_FLAG_ALLOC) == 0) {
                VqeBaseMsg envelope;
                decodeFrame(body, size, envelope);
                nng_free(body, size);
                if (envelope.id() == BASE_MSG_REPORT_ERROR_EVENT)
                    ++received;
            }
        }
    });

    VqeErrorEventMsg event;
    event.set_appid(APPID_VIDEO);
    event.set_event(ERROR_EVENT_LOG);
    event.set_errorstr("videobuf_record:412");

    // The listener is up once one event gets through.
    setLogLevel(LOG_LEVEL_OFF);
    const auto up = std::chrono::steady_clock::now();
    // Early sends may fail while the listener is starting, so logging is off during the retries,
    // which end after 5 seconds.
    while (sendErrorEvent(event) != 0) {
        if (secondsSince(up) > 5) {
            fprintf(stderr, "listener did not come up\n");
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    setLogLevel(LOG_LEVEL_WARN);
    // The probe event must be counted before the counter is reset, or it would be added to the
    // baseline's count.
    if (!waitFor(received, 1, 5000))
        return 1;

    // Baseline: one socket, dialled once, the same frames.
    received = 0;
    nng_socket publisher;
    nng_pub0_open(&publisher);
    nng_socket_set_int(publisher, NNG_OPT_SENDBUF, 8192);
    // Without the non-blocking flag the dial returns only once connected. A publish socket drops
    // what it sends while no subscriber is attached, so the first frames depend on this.
    if (nng_dial(publisher, rootedAddress(kErrorChannel).c_str(), nullptr, 0) != 0)
        return 1;
    VqeBaseMsg envelope;
    envelope.set_id(BASE_MSG_REPORT_ERROR_EVENT);
    envelope.mutable_msg()->PackFrom(event);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < messages; ++i) {
        envelope.set_timestamp(i + 1);
        const std::string frame = encodeFrame(envelope);
        // Without NNG_FLAG_ALLOC nng copies the data, so the frame may be destroyed at the end of
        // each turn.
        nng_send(publisher, const_cast<char*>(frame.data()), frame.size(), 0);
    }
    // The time is taken before waiting for delivery: it is the sender's cost, and the receiver's
    // progress is reported separately as a count.
    const double baseline = secondsSince(start);
    waitFor(received, messages, 5000);
    const int baseline_received = received.load();
    // Closed only after the wait, since closing may discard frames still queued.
    nng_close(publisher);

    received = 0;
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < messages; ++i)
        sendErrorEvent(event);
    const double subject = secondsSince(start);
    waitFor(received, messages, 5000);
    const int subject_received = received.load();
    running = false;
    // The receiver still uses the listen socket until it is joined, so the socket is closed
    // afterwards.
    receiver.join();
    nng_close(listen_socket);

    printf("sendErrorEvent: %d messages to a live listener\n", messages);
    printf("  long-lived socket baseline: %8.0f msg/s (%d received)\n", messages / baseline, baseline_received);
    printf("  sendErrorEvent:             %8.0f msg/s (%d received)\n", messages / subject, subject_received);
    printf("  time ratio sendErrorEvent/baseline: %.1f\n", subject / baseline);
    return 0;
}
