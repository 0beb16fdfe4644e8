// A Windows build made without libsodium (Debian carries none for MinGW;
// tools/build-libsodium-mingw.sh builds one) has no protection layer: it
// takes unprotected settings only and refuses a key with
// MESK_ERR_UNSUPPORTED, so that nothing runs unprotected by surprise.
// Every other call is unreachable there, as no endpoint or session has
// protection state.
#include "udp_protect.h"

namespace mesk {

bool protect_available() { return false; }
int32_t protect_setup(UdpEndpoint &, const MeskUdpSettings &) { return MESK_ERR_UNSUPPORTED; }
void protect_on_handshake(UdpEndpoint &, WireKind, std::span<const char>, const PeerAddr &) {}
bool protect_stateless_hello(UdpEndpoint &, WireKind, std::span<const char>, const PeerAddr &) { return false; }
void protect_client_start(UdpEndpoint &) {}
void protect_batch_begin(UdpEndpoint &) {}
void protect_batch_add(UdpEndpoint &, Link &, std::span<char>) {}
void protect_batch_publish(UdpEndpoint &) {}
void protect_batch_end(UdpEndpoint &) {}
bool protect_open_busy(UdpEndpoint &, const char *) { return false; }
void protect_receive_end(UdpEndpoint &) {}
int protect_receive_tick(UdpEndpoint &) { return -1; }
bool protect_open(UdpEndpoint &, Link &, std::span<char>, std::span<char> *) { return false; }
void send_slot_seal(SendSlot &slot, uint64_t) { slot.seal = nullptr; }
bool send_slot_number(SendSlot &slot, uint64_t, OpenJob &) {
    slot.seal = nullptr;
    return false;
}
bool send_job_seal(OpenJob &) { return false; }
void send_job_wipe(OpenJob &) {}
void protect_session_ended(UdpEndpoint &, const UdpSessionState &) {}

} // namespace mesk
