// The session probe shared by the blocking lifecycle and read waits: a
// waiting call asks the session library about once a second whether the
// session still exists, so a vanished peer ends the wait.
#pragma once

#include <cstdint>
#include <cstring>

#include "mesk_session.h"

namespace sorv {

inline constexpr uint32_t kSessionCheckIntervalMs = 1000;

// What Mesk_Session_Check_Ex says of the session: negative (its code) when
// the session is gone, else 0. The information record it fills is not used.
inline int32_t session_check_code(int32_t sid) noexcept {
    alignas(8) unsigned char info[MESK_SESSION_INFO_SIZE] = {};
    const uint32_t size = MESK_SESSION_INFO_SIZE;
    std::memcpy(info, &size, sizeof size);
    const int32_t r = Mesk_Session_Check_Ex(sid, info);
    return r < 0 ? r : 0;
}

inline bool session_gone(int32_t sid) noexcept { return session_check_code(sid) < 0; }

}  // namespace sorv
