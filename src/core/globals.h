// Process-wide library state and settings.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/shared_field.h"
#include "sorv.h"

namespace sorv {

enum : int32_t { kInitNone = 0, kInitDone = 1, kInitDeinitializing = 3 };

inline constexpr int32_t kDefaultMaxChannels = 128;
inline constexpr int32_t kMaxChannels = SORV_MAX_CHANNEL_NUMBER;
// Session channels of a session: 0..31.
inline constexpr uint8_t kSessionChannels = 32;
inline constexpr int32_t kDefaultMaxPacketData = 990;
inline constexpr int32_t kMinPacketData = 100;
inline constexpr int32_t kMaxPacketData = 1280;
inline constexpr int32_t kApiVersion = 0x3030004;
inline constexpr const char kApiVersionString[] = "3.3.0.4-0-g18351dc_openssl_Windows";
inline constexpr int32_t kLogModule = 3;

// Access value for the private status query and urgent writes; a build
// setting (SORV_PRIVATE_ACCESS_VALUE) compiled in.
#ifndef SORV_PRIVATE_ACCESS_VALUE
#error "SORV_PRIVATE_ACCESS_VALUE must be defined by the build"
#endif
inline constexpr uint32_t kPrivateAccessValue = uint32_t(SORV_PRIVATE_ACCESS_VALUE);
// Access value handed to the session library with every callback registration.
inline constexpr uint32_t kCallbackAccessValue = 0x534F5256u;

extern Shared<int32_t> g_init_state;
extern Shared<int32_t> g_max_channels;
extern Shared<int32_t> g_max_packet_data;
extern Shared<uint8_t> g_no_timeout;
extern Shared<uint32_t> g_channels_created;
extern Shared<int32_t> g_next_conn_id;
extern Shared<int32_t> g_last_slot;

// True while the library is initialised (also while de-initialisation runs).
inline bool library_initialised() noexcept { return g_init_state.load() != kInitNone; }

// Threads inside a blocking exported function. Sorv_DeInitialize refuses new
// entries once it has begun and waits for this to drop to zero before it
// frees the table, so that no thread touches a freed table.
struct ApiEntry {
    ApiEntry() noexcept;   // counts the caller in when the library is initialised and not de-initialising
    ~ApiEntry();
    ApiEntry(const ApiEntry &) = delete;
    ApiEntry &operator=(const ApiEntry &) = delete;
    bool admitted;         // false: not initialised or de-initialising; the caller must fail
};
extern std::atomic<int32_t> g_api_entries;

}  // namespace sorv
