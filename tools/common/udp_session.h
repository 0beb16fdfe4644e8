// Opening and closing UDP sessions of the stand-in for the tools, and the
// close that lets the peer finish first.
#ifndef SORV_TOOLS_UDP_SESSION_H
#define SORV_TOOLS_UDP_SESSION_H

#include "args.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tools {

struct UdpEndpoint {
    std::string bind = "127.0.0.1"; // listening address
    uint16_t port = 0;              // listening port; 0 picks a free one
    uint32_t liveness_ms = 0;       // silence that breaks a session; 0 = the stand-in's default
    std::string key_file;           // the pre-shared key of protected sessions
    bool insecure = false;          // --insecure: an unprotected session, asked for
};

// --key-file FILE and --insecure, which every tool that opens UDP sessions takes.
extern const OptionDef kUdpKeyOptions[2];
// Reads them into endpoint; false with a message when both are given.
bool udp_key_from_args(const Args &args, UdpEndpoint &endpoint, std::string &error);
// The same options again, for a second process of the tool.
void udp_key_to_args(const UdpEndpoint &endpoint, std::vector<std::string> &args);

struct UdpListener {
    int32_t handle = -1;
    uint16_t port = 0; // the port actually bound
};

// Listens on endpoint.bind:endpoint.port. 0 or a MESK_ERR_* code; without a
// key or --insecure, MESK_ERR_NO_KEY after a note on standard error of how
// to make a key.
int32_t udp_listen(const UdpEndpoint &endpoint, UdpListener &out);
// Waits for one session (timeout_ms 0: without limit). 0 or a code.
int32_t udp_accept(UdpListener &listener, uint32_t timeout_ms, int32_t &sid);
// Closes the listener and with it every session it accepted.
void udp_stop_listening(UdpListener &listener);
// Opens a session to host:port. 0 or a code.
int32_t udp_connect(const UdpEndpoint &endpoint, const std::string &host, uint16_t port,
                    uint32_t timeout_ms, int32_t &sid);
// Closes the session at once; the peer's becomes broken.
void udp_close(int32_t sid);
// Waits until the peer has closed the session (or it broke, or bound_ms
// passed), then closes it: the side that finishes first leaves the peer
// time to drain what the session delivered.
void udp_close_after_peer(int32_t sid, uint32_t bound_ms);

} // namespace tools

#endif
