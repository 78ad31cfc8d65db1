// The link to Linux against linkpeer: bind, requests and answers, console 2,
// losing and regaining Linux, and the link's own decided behaviours.
#include "link_fixture.h"

#include <cstring>

#include "link/resource_table.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each firmware request has exactly one answer before the next request.
void expect_one_answer_per_request(const std::vector<linkpeer::Record>& recs)
{
    // Holds 1 while a firmware request awaits its answer and 0 otherwise. Records that are neither
    // a firmware request nor a Linux answer match no branch, and a request still open at the end
    // of the record is not reported.
    int open = 0;
    for (const auto& r : recs) {
        if (r.from_firmware && r.request) {
            EXPECT_EQ(open, 0) << "request " << r.name << " while one is unanswered";
            open = 1;
        } else if (!r.from_firmware && !r.request) {
            EXPECT_EQ(open, 1) << "answer " << r.name << " without a request";
            open = 0;
        }
    }
}

// The expected image starts as 256 zero bytes and only the non-zero fields are put in, so the
// comparison also pins each remaining byte to zero.
TEST(LinkResourceTable, BytesAsRemoteprocReadsThem)
{
    int size = 0;
    const uint8_t* t = static_cast<const uint8_t*>(get_resource_table(0, &size));
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(size, 256);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(t) % 256, 0u);
    Bytes expect(256, 0);
    auto put = [&](size_t off, uint32_t v) { wire::put_u32(expect.data() + off, v); };
    put(0, 1);
    put(4, 1);
    // The word at 16 is the offset of the entry, which is why the entry's own fields start at 48.
    put(16, 48);
    put(48, 3);
    put(52, 7);
    put(60, 1);
    // The vring count is a one-byte field, hence no put_u32. It matches the two 20-byte vring
    // descriptors that follow, at 76 and at 76 + 20 = 96.
    expect[73] = 2;
    put(76, 0xffffffff);
    put(80, 4096);
    put(84, 256);
    put(88, 1);
    put(96, 0xffffffff);
    put(100, 4096);
    put(104, 256);
    put(108, 2);
    EXPECT_EQ(Bytes(t, t + 256), expect);
    EXPECT_EQ(get_resource_table(1, &size), nullptr);
}

// bring_up is left out on purpose: the request meets a link that no Linux has bound yet.
TEST_F(LinkTest, RequestBeforeAnyBindIsRefusedUnbound)
{
    EXPECT_EQ(rproc_send_command(&g_rproc, wire::RPMSG_PING, 0, nullptr, 0, nullptr, 0), -2007);
    // No kick shows that the refusal comes before Linux is notified, not after a failed send.
    EXPECT_EQ(host_link_kicks(), 0u);
}

TEST_F(LinkTest, BringUpWaitsForLinkOpen)
{
    // The peer connects but holds back the open, so init_rproc_device below blocks in its bind
    // wait. The open therefore has to come from a second thread.
    ASSERT_EQ(peer_->connect_unopened(), 0);
    std::atomic<bool> opened{false};
    std::thread linux_side([&] {
        // The firmware has enabled its IPI channel: it is in the bind wait.
        ASSERT_TRUE(wait_for([] { return !(host_link_ipi_register(IPI_IMR_OFFSET) & RPROC_IPI_CHANNEL_MASK); }));
        // Checked before the open is sent: the firmware must not send anything while the link is
        // unbound.
        EXPECT_EQ(firmware_message_count(), 0u);
        opened = true;
        EXPECT_EQ(peer_->open_channel(), 0);
    });
    EXPECT_EQ(init_rproc_device(), 0);
    linux_side.join();
    EXPECT_TRUE(opened);
    EXPECT_EQ(rproc_dev.flags & RPROC_FLAG_LINK_OPEN, RPROC_FLAG_LINK_OPEN);
    EXPECT_EQ(console_itf_get_file(CONSOLE_WEBSOCKET)->dev, &device_ws);

    EXPECT_EQ(sys_access_rproc_copy_log(), 0);
    // The peer keeps its record on its own thread, so the test waits for three entries, the open,
    // the request and what follows it, before it indexes into them.
    ASSERT_TRUE(peer_->wait_until([](const linkpeer::Peer& p) { return p.records().size() >= 3; }, 5000));
    const auto recs = peer_->records();
    EXPECT_EQ(recs[0].name, "RPMSG_LINK_OPEN");
    EXPECT_EQ(recs[1].name, "RPMSG_COPY_LOG");
    EXPECT_EQ(peer_->problem_count(), 0u);
}

TEST_F(LinkTest, AnswersOfTheWrongFormAreRefused)
{
    bring_up();
    // One bad answer: the script line that makes the peer spoil it, the request that provokes it
    // with its answer capacity, and the exact trace expected on console 1.
    struct Case {
        const char* rule;
        uint16_t id;
        uint32_t capacity;
        const char* lines;
    };
    // Each case spoils one property and leaves the others as expected, so the trace shows which
    // check fired. In the oversize case the capacity is 12 and the answer carries 13 bytes; in the
    // last case direction, id and length agree and only the extra status line tells why it was
    // refused.
    const Case cases[] = {
        {"wrongdir RPMSG_COPY_LOG", wire::RPMSG_COPY_LOG, 0,
         "Message received from remote has wrong format\nExpected direction: 0, received: 1\n"
         "Expected command ID: 95, received: 95\nExpected length: 0, received: 0\n"},
        {"wrongid RPMSG_COPY_LOG RPMSG_PING", wire::RPMSG_COPY_LOG, 0,
         "Message received from remote has wrong format\nExpected direction: 0, received: 0\n"
         "Expected command ID: 95, received: 80\nExpected length: 0, received: 0\n"},
        {"oversize RPMSG_MAC_ADDRESS", wire::RPMSG_MAC_ADDRESS, 12,
         "Message received from remote has wrong format\nExpected direction: 0, received: 0\n"
         "Expected command ID: 81, received: 81\nExpected length: 12, received: 13\n"},
        // Statuses are errno values; a negative one would read as the link's own -19 here.
        {"status RPMSG_COPY_LOG -19", wire::RPMSG_COPY_LOG, 0,
         "Message received from remote has wrong format\nExpected direction: 0, received: 0\n"
         "Expected command ID: 95, received: 95\nExpected length: 0, received: 0\n"
         "Expected status: 0 or above, received: -19\n"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(peer_->run_script_line(c.rule), "");
        uint8_t buf[16];
        // The fill pattern lets the check of buf[0] below prove that a refused answer leaves the
        // caller's buffer untouched.
        std::memset(buf, 0xee, sizeof buf);
        // Drops the traces of the bring-up and of earlier cases, because the comparison below is
        // for equality.
        con[1].written.clear();
        EXPECT_EQ(rproc_send_command(&g_rproc, c.id, 0, nullptr, 0, buf, c.capacity), -14) << c.rule;
        EXPECT_EQ(con[1].written, c.lines) << c.rule;
        EXPECT_EQ(buf[0], 0xee) << c.rule;
        // The rule is lifted first, so that the plain request below gets an ordinary answer and
        // shows that a refused one left nothing behind.
        ASSERT_EQ(peer_->run_script_line("reset all"), "");
        // The link still works.
        EXPECT_EQ(sys_access_rproc_copy_log(), 0) << c.rule;
    }
}

TEST_F(LinkTest, LinuxStatusAndShorterAnswers)
{
    bring_up();
    ASSERT_EQ(peer_->run_script_line("status RPMSG_COPY_LOG 2"), "");
    // A positive status from Linux is handed through as the return value, unlike the negative one
    // above, which is refused with -14.
    EXPECT_EQ(sys_access_rproc_copy_log(), 2);

    ASSERT_EQ(peer_->run_script_line("payload RPMSG_MAC_ADDRESS 010203"), "");
    uint8_t buf[12];
    std::memset(buf, 0xee, sizeof buf);
    // Starts at a value the answer cannot produce, so the 3 below must have been written by the
    // exchange.
    uint32_t got = 99;
    EXPECT_EQ(rproc_exchange(&g_rproc, wire::RPMSG_MAC_ADDRESS, 0, nullptr, 0, buf, sizeof buf, &got), 0);
    EXPECT_EQ(got, 3u);
    // An answer shorter than the buffer is accepted: three bytes are copied and the fourth keeps
    // its fill, so callers must go by the received length and not expect zero padding.
    EXPECT_EQ(Bytes(buf, buf + 4), Bytes({1, 2, 3, 0xee}));
    expect_one_answer_per_request(peer_->records());
}

TEST_F(LinkTest, RequestArgumentsAreChecked)
{
    bring_up();
    // Taken before the bad calls, to show that they are refused without a message going out.
    const size_t before = firmware_message_count();
    // One byte over the limit. The same buffer is used again below at exactly kMaxPayload, which
    // must pass and fill a message of kMaxMessage bytes.
    uint8_t big[wire::kMaxPayload + 1] = {};
    EXPECT_EQ(rproc_send_command(&g_rproc, wire::RPMSG_LOG, 0, big, sizeof big, nullptr, 0), -22);
    // A null payload is allowed only with length 0; here the length is 3.
    EXPECT_EQ(rproc_send_command(&g_rproc, wire::RPMSG_LOG, 0, nullptr, 3, nullptr, 0), -22);
    EXPECT_EQ(firmware_message_count(), before);
    EXPECT_EQ(rproc_send_command(&g_rproc, wire::RPMSG_LOG, 0, big, wire::kMaxPayload, nullptr, 0), 0);
    EXPECT_EQ(last_from_firmware().bytes.size(), wire::kMaxMessage);
}

TEST_F(LinkTest, WebsocketLineRunsOnConsole2AndRepliesCarryItsTag)
{
    bring_up();
    ASSERT_EQ(peer_->run_script_line("wstag 3 help"), "");
    // The command runs from the main loop, so passes have to be pumped until the closing OK has
    // reached the peer.
    ASSERT_TRUE(pump_until([&] { return peer_->ws_text().find("OK\r\n") != std::string::npos; }));
    const std::string text = peer_->ws_text();
    EXPECT_EQ(text.substr(text.size() - 4), "OK\r\n");
    EXPECT_NE(text.find("help"), std::string::npos);
    for (uint16_t tag : peer_->ws_tags())
        EXPECT_EQ(tag, 3);
    const auto recs = peer_->records();
    EXPECT_EQ(recs[0].name, "RPMSG_LINK_OPEN");
    expect_one_answer_per_request(recs);
    EXPECT_EQ(peer_->problem_count(), 0u);
}

// A websocket line holding a NUL is refused whole: one FAIL, nothing of it
// runs (a query or a command cut at the NUL would answer OK).
TEST_F(LinkTest, WebsocketLineHoldingANulIsRefusedWhole)
{
    bring_up();
    // The lines with a NUL are built with an explicit length, since a plain literal would end at
    // the first NUL: "volatile", NUL, " 7" and CR make 8 + 1 + 2 + 1 = 12. The first line sets the
    // value to 0 and the last one queries it, so an answer of 0 proves that the 7 was not applied.
    const std::string lines[] = {
        "volatile 0\r",
        std::string("volatile\0 7\r", 12),
        std::string("\0version\r", 9),
        std::string("ver\0\0sion\r", 10),
        "volatile\r",
    };
    for (const auto& line : lines)
        ASSERT_EQ(peer_->send_ws_request(line, 4), 0);
    // One OK, three FAILs for the lines holding a NUL, then the query's answer. The loop below
    // waits for this length only; the exact text is compared afterwards.
    const std::string expect = "\r\nOK\r\n\r\nFAIL\r\n\r\nFAIL\r\n\r\nFAIL\r\n\r\nvolatile 0\r\nOK\r\n";
    EXPECT_TRUE(pump_until([&] { return peer_->ws_text().size() >= expect.size(); }));
    EXPECT_EQ(peer_->ws_text(), expect);
}

TEST_F(LinkTest, WebsocketOutputGoesWholeInPiecesOf488)
{
    bring_up();
    // Set by hand, because no line from Linux has come in here to supply a tag.
    ws_ctx.tag = 2;
    const std::string plain(600, 'x');
    EXPECT_EQ(ws_write(&device_ws, plain.data(), static_cast<uint32_t>(plain.size()), 0), 0);
    // Each LF goes out as CR LF, so 300 of them become 600 bytes. A piece of 488 holds 244 whole
    // pairs and the remaining 56 pairs make 112 bytes.
    std::string lines(300, '\n');
    EXPECT_EQ(ws_write(&device_ws, lines.data(), static_cast<uint32_t>(lines.size()), 0), 0);

    std::vector<size_t> sizes;
    std::string got;
    for (const auto& r : peer_->records())
        if (r.from_firmware && r.id == wire::RPMSG_WS_REPLY) {
            EXPECT_EQ(r.tag, 2);
            // The text starts behind 8 bytes of message header.
            sizes.push_back(r.bytes.size() - 8);
            const std::string piece(r.bytes.begin() + 8, r.bytes.end());
            // A CR LF pair never straddles two pieces.
            if (piece[0] == '\r' || piece[0] == '\n') {
                // A pair split between two pieces would make the second one start with a bare LF
                // and fail here.
                EXPECT_EQ(piece.substr(0, 2), "\r\n");
            }
            got += piece;
        }
    // Two writes of 600 bytes on the wire, each cut into 488 + 112. The second write starts a
    // piece of its own and is not joined to the short end of the first.
    EXPECT_EQ(sizes, (std::vector<size_t>{488, 112, 488, 112}));
    std::string crlf;
    for (int i = 0; i < 300; ++i)
        crlf += "\r\n";
    EXPECT_EQ(got, plain + crlf);
    EXPECT_EQ(traces().find("truncating"), std::string::npos);
}

TEST_F(LinkTest, WebsocketOutputStopsAtTheFirstFailedPiece)
{
    bring_up();
    ASSERT_EQ(peer_->run_script_line("status RPMSG_WS_REPLY 5"), "");
    // 1000 bytes would need three pieces, 488 + 488 + 24. Linux refuses the first with status 5
    // and the other two are not sent, yet ws_write still returns 0, so its caller does not learn
    // of the loss.
    const std::string plain(1000, 'y');
    EXPECT_EQ(ws_write(&device_ws, plain.data(), static_cast<uint32_t>(plain.size()), 0), 0);
    EXPECT_EQ(peer_->requests_seen(wire::RPMSG_WS_REPLY), 1u);
}

TEST_F(LinkTest, WsDeviceErrors)
{
    bring_up();
    const char text[] = "x";
    // The broken variants are copies, so their flags and context pointer can be changed without
    // touching the registered device.
    device no_ctx = device_ws;
    no_ctx.priv = nullptr;
    device closed = device_ws;
    closed.flags &= ~DEV_FLAG_OPEN;
    EXPECT_EQ(ws_write(nullptr, text, 1, 0), -22);
    EXPECT_EQ(ws_write(&no_ctx, text, 1, 0), -22);
    EXPECT_EQ(ws_write(&device_ws, nullptr, 1, 0), -22);
    EXPECT_EQ(ws_write(&device_ws, text, 0, 0), -22);
    // A closed device answers -14, which keeps it apart from the -22 for bad arguments.
    EXPECT_EQ(ws_write(&closed, text, 1, 0), -14);

    uint32_t on = 1, off = 0;
    EXPECT_EQ(ws_ioctl(nullptr, 0, nullptr, 0), -22);
    EXPECT_EQ(ws_ioctl(&no_ctx, 0, nullptr, 0), -22);
    EXPECT_EQ(ws_ioctl(&device_ws, 7, nullptr, 0), -22);
    EXPECT_EQ(ws_ioctl(&device_ws, 2, nullptr, 0), 0);
    EXPECT_EQ(ws_ioctl(&device_ws, CONSOLE_IOCTL_SET_CRLF, &off, 4), 0);
    EXPECT_EQ(ws_ctx.crlf, 0u);
    // A length other than the 4 bytes of the value is ignored and not reported: the call returns 0
    // but crlf stays 0.
    EXPECT_EQ(ws_ioctl(&device_ws, CONSOLE_IOCTL_SET_CRLF, &on, 2), 0);
    EXPECT_EQ(ws_ctx.crlf, 0u);
    EXPECT_EQ(ws_ioctl(&device_ws, CONSOLE_IOCTL_SET_CRLF, &on, 4), 0);
    EXPECT_EQ(ws_ctx.crlf, 1u);
    // Request 1 on a device that is already closed succeeds and changes nothing; request 0 below
    // sets the open flag again.
    EXPECT_EQ(ws_ioctl(&closed, 1, nullptr, 0), 0);
    EXPECT_EQ(closed.flags & DEV_FLAG_OPEN, 0u);
    EXPECT_EQ(ws_ioctl(&closed, 0, nullptr, 0), 0);
    EXPECT_EQ(closed.flags & DEV_FLAG_OPEN, DEV_FLAG_OPEN);
}

TEST_F(LinkTest, IdlePollReturnsAtOnce)
{
    bring_up();
    const size_t before = firmware_message_count();
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(sys_access_rproc_poll(), 0);
    // Polling with nothing queued must not cause traffic to Linux.
    EXPECT_EQ(firmware_message_count(), before);
}

TEST_F(LinkTest, InterruptsAreServedWhileARequestWaits)
{
    bring_up();
    // A UART's receive interrupt, raised by a host thread during the wait.
    static memory_console* rs232;
    // Static, as is the console pointer, because the handler is a lambda without captures and can
    // reach nothing local. Both are assigned again below, since a static initialiser runs only
    // once per process.
    static std::atomic<int> taken;
    rs232 = &con[0];
    taken = 0;
    ASSERT_EQ(xil_intc_register_interrupt(IRQ_LINE_UART_RS232, [](void*) {
                  rs232->receive("help\r");
                  ++taken;
              }, nullptr, IRQ_PRIO_UART, XIL_INTC_RISING_EDGE), 0);
    ASSERT_EQ(xil_intc_enable_interrupt(IRQ_LINE_UART_RS232), 0);
    // Keeps the request waiting until the other thread sends an answer by hand, which gives the
    // interrupt a sure window to arrive in.
    ASSERT_EQ(peer_->run_script_line("noanswer RPMSG_COPY_LOG"), "");

    // The order is the proof: the request has reached Linux, the interrupt is raised, its handler
    // has run, and only then is the answer sent. If interrupts were held off during the wait,
    // taken would stay 0 and the inner wait would time out.
    std::thread linux_side([&] {
        ASSERT_TRUE(peer_->wait_requests(wire::RPMSG_COPY_LOG, 1, 5000));
        host_irq_raise(IRQ_LINE_UART_RS232);
        ASSERT_TRUE(wait_for([] { return taken.load() == 1; }));
        EXPECT_EQ(peer_->send_stray_answer(wire::RPMSG_COPY_LOG), 0);
    });
    EXPECT_EQ(sys_access_rproc_copy_log(), 0);
    linux_side.join();
    EXPECT_EQ(taken.load(), 1);
    // The handler only delivered the line. It stays pending because no main loop pass has run
    // since.
    EXPECT_EQ(console_itf_get_file(0)->pending, 1u);
}

TEST_F(LinkTest, StaleAnswersAreDroppedNotTakenByTheNextRequest)
{
    bring_up();
    ASSERT_EQ(peer_->run_script_line("duplicate RPMSG_COPY_LOG"), "");
    EXPECT_EQ(sys_access_rproc_copy_log(), 0);
    // The second copy came with the first or comes later: either way it is
    // dropped, not left for the next request to take.
    ASSERT_TRUE(pump_until([&] {
        return con[1].written.find("Dropped message from remote: id 95, no request waiting\n") != std::string::npos;
    }));
    uint8_t id[12];
    // Had the extra answer been kept, this request would meet id 95 where it expects its own and
    // be refused. The last byte of the payload shows that the right answer was taken whole.
    ASSERT_EQ(peer_->run_script_line("payload RPMSG_MAC_ADDRESS 0102030405060708090a0b0c"), "");
    EXPECT_EQ(rproc_send_command(&g_rproc, wire::RPMSG_MAC_ADDRESS, 0, nullptr, 0, id, sizeof id), 0);
    EXPECT_EQ(id[11], 0x0c);

    // A stray answer while nothing waits.
    ASSERT_EQ(peer_->send_stray_answer(wire::RPMSG_PING), 0);
    ASSERT_TRUE(pump_until([&] { return con[1].written.find("id 80") != std::string::npos; }));
    EXPECT_EQ(sys_access_rproc_copy_log(), 0);
}

TEST_F(LinkTest, LosingLinuxDuringARequestAndBindingAgain)
{
    bring_up();
    // Without an answer the request is certain to be still waiting when the peer hangs up.
    ASSERT_EQ(peer_->run_script_line("noanswer RPMSG_COPY_LOG"), "");
    std::thread linux_side([&] {
        ASSERT_TRUE(peer_->wait_requests(wire::RPMSG_COPY_LOG, 1, 5000));
        peer_->hang_up();
    });
    // Loss during the wait ends the request with the same -2007 as a request on a link not yet
    // bound.
    EXPECT_EQ(sys_access_rproc_copy_log(), -2007);
    linux_side.join();
    EXPECT_NE(con[1].written.find("Unexpectedly lost connection to remote processor\n"), std::string::npos);
    // Until the link is rebuilt every request answers unbound.
    EXPECT_EQ(sys_access_rproc_copy_log(), -2007);

    // The firmware takes one peer at a time, so the new one may connect only after the old
    // connection is gone.
    ASSERT_TRUE(wait_for([] { return !host_link_peer_connected(); }));
    auto second = make_peer();
    ASSERT_EQ(second->connect(), 0);
    // The main loop's poll rebuilds the link and waits for the new bind.
    EXPECT_EQ(sys_access_rproc_poll(), 0);
    EXPECT_EQ(console_itf_get_file(CONSOLE_WEBSOCKET)->dev, &device_ws);
    EXPECT_EQ(sys_access_rproc_copy_log(), 0);
    ASSERT_EQ(second->run_script_line("wstag 1 help"), "");
    ASSERT_TRUE(pump_until([&] { return second->ws_text().find("OK\r\n") != std::string::npos; }));
    second->hang_up();
}

TEST_F(LinkTest, TextRightBehindTheOpenReachesConsole2)
{
    // Both wait in the queue when the bring-up takes its first notification.
    ASSERT_EQ(peer_->connect(), 0);
    ASSERT_EQ(peer_->send_ws_request("help\r"), 0);
    // Two entries, the open and the text, are queued before the firmware starts its bring-up.
    // Without this wait the text could arrive later and the case would not be tested.
    ASSERT_TRUE(wait_for([] { return host_link_queued() == 2; }));
    ASSERT_EQ(init_rproc_device(), 0);
    ASSERT_TRUE(pump_until([&] { return peer_->ws_text().find("OK\r\n") != std::string::npos; }));

    // And so on a rebuilt link.
    peer_->hang_up();
    ASSERT_TRUE(wait_for([] { return !host_link_peer_connected(); }));
    auto second = make_peer();
    ASSERT_EQ(second->connect(), 0);
    ASSERT_EQ(second->send_ws_request("help\r"), 0);
    // Three entries this time: the hang-up of the first peer, then the open and the text of the
    // second. The main loop has to work through the loss and the new bind before it reaches the
    // text.
    ASSERT_TRUE(wait_for([] { return host_link_queued() == 3; }));
    ASSERT_TRUE(pump_until([&] { return second->ws_text().find("OK\r\n") != std::string::npos; }));
    second->hang_up();
}

TEST_F(LinkTest, TextBeforeConsole2IsBackIsDropped)
{
    bring_up();
    peer_->hang_up();
    ASSERT_TRUE(wait_for([] { return !host_link_peer_connected(); }));
    auto second = make_peer();
    // Its first message binds the rebuilt link before console 2 is attached
    // again: the text has no console to go to.
    ASSERT_EQ(second->connect_unopened(), 0);
    ASSERT_EQ(second->send_ws_request("help\r"), 0);
    // Both conditions are needed: console 2 still has its device from the first bring-up until the
    // loss is noticed, so the attachment alone would hold too early.
    ASSERT_TRUE(pump_until([&] { return con[1].written.find("Unexpectedly lost") != std::string::npos &&
                                        console_itf_get_file(CONSOLE_WEBSOCKET)->dev == &device_ws; }));
    // Nothing pending shows that the text was dropped and not kept for the console once it was
    // back.
    EXPECT_EQ(console_itf_get_file(CONSOLE_WEBSOCKET)->pending, 0u);
    EXPECT_EQ(sys_access_rproc_copy_log(), 0);
    second->hang_up();
}

TEST_F(LinkTest, RebindingManyTimesKeepsOneInterruptLine)
{
    bring_up();
    for (int i = 0; i < 18; ++i) {
        peer_->hang_up();
        // The firmware takes one peer at a time: the old one must be gone.
        ASSERT_TRUE(wait_for([] { return !host_link_peer_connected(); }));
        peer_ = make_peer();
        ASSERT_EQ(peer_->connect(), 0);
        // The flag and the lost mark are tested first, so a request goes out only on a link that
        // looks bound. If the hang-up has not been noticed yet, the request fails and a further
        // pass rebuilds the link.
        ASSERT_TRUE(pump_until([&] { return rproc_dev.flags & RPROC_FLAG_LINK_OPEN && !g_rproc.lost &&
                                            sys_access_rproc_copy_log() == 0; }))
            << "round " << i;
    }
}

TEST_F(LinkTest, FailedBringUpLeavesTheSlotEmpty)
{
    // With the host side of the link shut down, creating the virtio device fails and the bring-up
    // has to back out.
    host_link_shutdown();
    con[1].written.clear();
    EXPECT_NE(init_rproc_device(), 0);
    EXPECT_EQ(con[1].written, "failed remoteproc_create_virtio\nFailed to create rpmsg virtio device.\n");
    EXPECT_FALSE(sys_access_available(SYS_DEV_RPROC));
    EXPECT_EQ(console_itf_get_file(CONSOLE_WEBSOCKET)->dev, nullptr);
    // With no device in the slot the answer is -19, as opposed to -2007 for a device whose link is
    // unbound.
    EXPECT_EQ(sys_access_rproc_copy_log(), -19);
    EXPECT_EQ(sys_access_rproc_poll(), -19);
}

TEST_F(LinkTest, LinkCloseEndsTheFirmwareWithStatus0)
{
    // The fast style forks without starting the test program anew, so the child inherits the link
    // with the close already queued.
    GTEST_FLAG_SET(death_test_style, "fast");
    bring_up();
    ASSERT_EQ(peer_->send_link_close(), 0);
    // Queued before the fork, so the child sees it without the reader.
    ASSERT_TRUE(wait_for([] { return host_link_ipi_register(IPI_ISR_OFFSET) & RPROC_IPI_CHANNEL_MASK; }));
    // No thread may be inside the allocator when the child is forked (its
    // exit-time leak check would wait for it): the peer's threads end and
    // the reader has queued the hang-up behind the close.
    peer_->hang_up();
    // Two entries, the close and the hang-up behind it. The close comes first, so the child ends
    // on it before it would handle the loss of the peer.
    ASSERT_TRUE(wait_for([] { return host_link_queued() == 2; }));
    // The loop has no way out of its own, so the child can exit with status 0 only from within the
    // poll. The parent's firmware state is untouched, and TearDown runs there as usual.
    EXPECT_EXIT(
        {
            for (;;)
                sys_access_rproc_poll();
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
