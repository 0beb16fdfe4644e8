#include "perf_streams.h"

#include "channel_io.h"
#include "stream_hash.h"

#include <sorv.h>

#include <algorithm>
#include <vector>

namespace perf {

namespace {

constexpr size_t kReadBuffer = 256u << 10;
constexpr int32_t kReadSliceMs = 200;

} // namespace

uint64_t stream_seed(uint64_t data_seed, uint32_t index, bool server_to_client) {
    return tools::pattern_word(data_seed, (uint64_t{index} << 1) | (server_to_client ? 1 : 0));
}

uint64_t stream_share(uint64_t amount, uint32_t channels, uint32_t index) {
    return amount / channels + (index < amount % channels ? 1 : 0);
}

StreamResult send_stream(int32_t id, int32_t sid, uint64_t seed, uint64_t amount, size_t piece,
                         std::atomic<uint64_t> &moved) {
    StreamResult result;
    tools::StreamHash hash;
    std::vector<uint8_t> buf(piece);
    while (result.bytes < amount) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(piece, amount - result.bytes));
        std::span<uint8_t> chunk(buf.data(), n);
        tools::pattern_fill(seed, result.bytes, chunk);
        tools::hash_update(hash, chunk);
        int32_t rc = tools::channel_write_all(id, sid, chunk, piece, nullptr);
        if (rc < 0) {
            result.error = rc;
            break;
        }
        result.bytes += n;
        moved.fetch_add(n, std::memory_order_relaxed);
    }
    if (result.error == 0) result.error = tools::channel_wait_acked(id, sid, nullptr);
    result.window = tools::channel_window(id);
    result.hash = tools::hash_value(hash);
    return result;
}

StreamResult receive_stream(int32_t id, int32_t sid, uint64_t amount, std::atomic<uint64_t> &moved) {
    StreamResult result;
    tools::StreamHash hash;
    std::vector<uint8_t> buf(kReadBuffer);
    while (result.bytes < amount) {
        int32_t n = Sorv_Read(id, buf.data(), static_cast<int32_t>(buf.size()), kReadSliceMs);
        if (n > 0) {
            tools::hash_update(hash, std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
            result.bytes += static_cast<uint64_t>(n);
            moved.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
            continue;
        }
        if (n == SORV_ERR_TIMEOUT) {
            int32_t session = Mesk_Check_Session_Status(sid);
            if (session >= 0) continue;
            n = session;
        }
        result.error = n;
        break;
    }
    result.hash = tools::hash_value(hash);
    return result;
}

} // namespace perf
