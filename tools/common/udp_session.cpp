/*
 * Opens, accepts and closes UDP sessions through the Mesk calls, and moves the key options between
 * a command line and a UdpEndpoint. Listening and connecting both start in prepare(), so a missing
 * or unreadable key ends either one before it reaches the network call. A listener's handle is -1
 * while it isn't open, and stopping it puts that value back.
 */
#include "udp_session.h"

#include "key_file.h"
#include "progress.h"

#include <mesk_standin.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace tools {

namespace {

// Mesk_Udp_Accept waits in slices so that "no limit" needs no special value.
constexpr uint32_t kAcceptSliceMs = 1000;
constexpr auto kClosePoll = std::chrono::milliseconds(20);

int32_t set_liveness(const UdpEndpoint &endpoint) {
    // With 0 no call is made, so a value set earlier is not reset here.
    return endpoint.liveness_ms ? Mesk_Udp_Set_Liveness(endpoint.liveness_ms) : 0;
}

// The stand-in's settings for the endpoint: its key, or unprotected when
// asked for. MESK_ERR_NO_KEY (explained on standard error) otherwise.
int32_t settings_of(const UdpEndpoint &endpoint, MeskUdpSettings &out) {
    // The callers pass an uninitialised struct, so it is cleared before single fields are set.
    out = MeskUdpSettings{};
    // Tested before the key, so an unprotected endpoint never has its key file read.
    if (endpoint.insecure) {
        out.protection = MESK_UDP_UNPROTECTED;
        return 0;
    }
    if (endpoint.key_file.empty()) {
        std::fprintf(stderr, "a UDP session needs a key: make one with 'sorvcat --make-key FILE', copy FILE to "
                             "both hosts and pass --key-file FILE on both (or --insecure for an unprotected "
                             "session that anyone on the path can read and forge)\n");
        return MESK_ERR_NO_KEY;
    }
    std::string error;
    if (!read_key_file(endpoint.key_file, out.key, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return MESK_ERR_NO_KEY;
    }
    out.protection = MESK_UDP_PROTECTED;
    return 0;
}

// Liveness and settings, the start of both a listen and a connect.
int32_t prepare(const UdpEndpoint &endpoint, MeskUdpSettings &settings) {
    int32_t rc = set_liveness(endpoint);
    return rc < 0 ? rc : settings_of(endpoint, settings);
}

} // namespace

const OptionDef kUdpKeyOptions[2] = {
    {"key-file", 0, "FILE", "pre-shared key of the UDP session, the same file on both hosts (sorvcat --make-key); '-env', or no option with SORV_UDP_KEY set, reads it from SORV_UDP_KEY"},
    {"insecure", 0, "", "open the UDP session without protection: readable and forgeable on the path"},
};

bool udp_key_from_args(const Args &args, UdpEndpoint &endpoint, std::string &error) {
    // Without the option, a key_file already in endpoint stays; insecure is overwritten either
    // way.
    if (auto file = args.value("key-file")) endpoint.key_file = *file;
    endpoint.insecure = args.has("insecure");
    // A key in the environment serves when none is named, so that scripts
    // that start the tools need no option of their own.
    if (endpoint.key_file.empty() && !endpoint.insecure && std::getenv("SORV_UDP_KEY")) endpoint.key_file = kEnvName;
    // The environment was consulted only without --insecure, so SORV_UDP_KEY beside --insecure is
    // ignored, not reported as a conflict.
    if (endpoint.insecure && !endpoint.key_file.empty()) {
        error = "--key-file and --insecure exclude each other";
        return false;
    }
    return true;
}

void udp_key_to_args(const UdpEndpoint &endpoint, std::vector<std::string> &args) {
    if (endpoint.insecure) args.push_back("--insecure");
    if (endpoint.key_file.empty()) return;
    args.push_back("--key-file");
    // Hands on the name, not the key: for kEnvName the second process must find the variable in
    // its own environment.
    args.push_back(endpoint.key_file);
}

int32_t udp_listen(const UdpEndpoint &endpoint, UdpListener &out) {
    MeskUdpSettings settings;
    int32_t rc = prepare(endpoint, settings);
    if (rc < 0) return rc;
    rc = Mesk_Udp_Listen_Ex(endpoint.bind.c_str(), endpoint.port, &settings, &out.handle);
    if (rc < 0) return rc;
    // Port 0 lets the system choose, so the bound port is read back. If that fails, out.handle is
    // already set and the caller still has to call udp_stop_listening().
    int32_t port = Mesk_Udp_Listener_Port(out.handle);
    if (port < 0) return port;
    out.port = static_cast<uint16_t>(port);
    return 0;
}

int32_t udp_accept(UdpListener &listener, uint32_t timeout_ms, int32_t &sid) {
    if (timeout_ms) return Mesk_Udp_Accept(listener.handle, timeout_ms, &sid);
    for (;;) {
        int32_t rc = Mesk_Udp_Accept(listener.handle, kAcceptSliceMs, &sid);
        // Only a timeout starts another slice; a session or any other code ends the wait.
        if (rc != MESK_ERR_TIMEOUT) return rc;
    }
}

void udp_stop_listening(UdpListener &listener) {
    if (listener.handle >= 0) Mesk_Udp_Close_Listener(listener.handle);
    // Makes a second call do nothing.
    listener.handle = -1;
}

int32_t udp_connect(const UdpEndpoint &endpoint, const std::string &host, uint16_t port,
                    uint32_t timeout_ms, int32_t &sid) {
    MeskUdpSettings settings;
    int32_t rc = prepare(endpoint, settings);
    if (rc < 0) return rc;
    return Mesk_Udp_Connect_Ex(host.c_str(), port, timeout_ms, &settings, &sid);
}

void udp_close(int32_t sid) { Mesk_Session_Close(sid); }

void udp_close_after_peer(int32_t sid, uint32_t bound_ms) {
    // Widened before multiplying: 5,000,000 ms is 5,000,000,000 us, more than 32 bits hold.
    uint64_t deadline = monotonic_us() + uint64_t{bound_ms} * 1000;
    // The bound is checked between sleeps, so it can be overrun by about one kClosePoll: with 50
    // ms, the checks at 0, 20 and 40 sleep and the one at 60 closes.
    while (Mesk_Check_Session_Status(sid) >= 0 && monotonic_us() < deadline)
        std::this_thread::sleep_for(kClosePoll);
    udp_close(sid);
}

} // namespace tools
