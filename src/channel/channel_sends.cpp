// The direct sends: one datagram written at once on the channel's session
// channel (control packets, directly sent acknowledgements), or a reply
// queued for the sender thread, so replies never leave from the session
// library's receive thread.
#include "channel/channel_sends.h"

#include "channel/channel_wake.h"
#include "channel/reply_queue.h"
#include "wire/packet.h"

namespace sorv {
namespace {

int32_t write_datagram(const ChannelRecord &ch, const uint8_t *bytes, size_t size) noexcept {
    return Mesk_Session_Write(ch.sid, reinterpret_cast<const char *>(bytes), int32_t(size), ch.session_channel);
}

// A HELLO carries the sender's own conn_id.
HeaderBytes hello_header(const ChannelRecord &ch) noexcept { return header_make(PktType::Hello, ch.local_conn_id); }

// Queues a header for the sender thread to write at its next wake.
void queue_header(ChannelRecord &ch, const HeaderBytes &h) noexcept {
    ReplyNode *node = reply_queue_take(&ch.reply_queue);
    if (!node) return;  // the packet is dropped
    node->reply = h;
    reply_queue_push(&ch.reply_queue, node);
    wake_sender(ch);
}

}  // namespace

int32_t send_control(const ChannelRecord &ch, PktType type) noexcept {
    const HeaderBytes h = header_make(type, ch.peer_conn_id);
    return write_datagram(ch, h.data(), h.size());
}

int32_t send_hello(const ChannelRecord &ch) noexcept {
    const HeaderBytes h = hello_header(ch);
    return write_datagram(ch, h.data(), h.size());
}

int32_t send_reset(const ChannelRecord &ch) noexcept { return send_control(ch, PktType::Reset); }

int32_t send_counted_ack(ChannelRecord &ch, const uint8_t *bytes, size_t size) noexcept {
    const int32_t r = write_datagram(ch, bytes, size);
    if (r > 0) count_ack(ch.stats.acks_sent, bytes);
    return r;
}

void queue_reply(ChannelRecord &ch, const uint8_t *request) noexcept {
    queue_header(ch, reply_build(request, ch.peer_conn_id));
}

void queue_hello(ChannelRecord &ch) noexcept { queue_header(ch, hello_header(ch)); }

}  // namespace sorv
