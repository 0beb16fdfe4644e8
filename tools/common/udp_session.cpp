#include "udp_session.h"

#include "progress.h"

#include <mesk_standin.h>

#include <chrono>
#include <thread>

namespace tools {

namespace {

// Mesk_Udp_Accept waits in slices so that "no limit" needs no special value.
constexpr uint32_t kAcceptSliceMs = 1000;
constexpr auto kClosePoll = std::chrono::milliseconds(20);

int32_t set_liveness(const UdpEndpoint &endpoint) {
    return endpoint.liveness_ms ? Mesk_Udp_Set_Liveness(endpoint.liveness_ms) : 0;
}

} // namespace

int32_t udp_listen(const UdpEndpoint &endpoint, UdpListener &out) {
    int32_t rc = set_liveness(endpoint);
    if (rc < 0) return rc;
    rc = Mesk_Udp_Listen(endpoint.bind.c_str(), endpoint.port, &out.handle);
    if (rc < 0) return rc;
    int32_t port = Mesk_Udp_Listener_Port(out.handle);
    if (port < 0) return port;
    out.port = static_cast<uint16_t>(port);
    return 0;
}

int32_t udp_accept(UdpListener &listener, uint32_t timeout_ms, int32_t &sid) {
    if (timeout_ms) return Mesk_Udp_Accept(listener.handle, timeout_ms, &sid);
    for (;;) {
        int32_t rc = Mesk_Udp_Accept(listener.handle, kAcceptSliceMs, &sid);
        if (rc != MESK_ERR_TIMEOUT) return rc;
    }
}

void udp_stop_listening(UdpListener &listener) {
    if (listener.handle >= 0) Mesk_Udp_Close_Listener(listener.handle);
    listener.handle = -1;
}

int32_t udp_connect(const UdpEndpoint &endpoint, const std::string &host, uint16_t port,
                    uint32_t timeout_ms, int32_t &sid) {
    int32_t rc = set_liveness(endpoint);
    if (rc < 0) return rc;
    return Mesk_Udp_Connect(host.c_str(), port, timeout_ms, &sid);
}

void udp_close(int32_t sid) { Mesk_Session_Close(sid); }

void udp_close_after_peer(int32_t sid, uint32_t bound_ms) {
    uint64_t deadline = monotonic_us() + uint64_t{bound_ms} * 1000;
    while (Mesk_Check_Session_Status(sid) >= 0 && monotonic_us() < deadline)
        std::this_thread::sleep_for(kClosePoll);
    udp_close(sid);
}

} // namespace tools
