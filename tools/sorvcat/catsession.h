// One sorvcat run: open the session and the channel, copy both ways, end.
#ifndef SORV_CAT_SESSION_H
#define SORV_CAT_SESSION_H

#include "channel_io.h"
#include "impairment.h"
#include "udp_session.h"

#include <string>

namespace cat {

struct Config {
    bool listen = false;
    tools::UdpEndpoint endpoint; // bind address; port when listening
    std::string host;            // connecting: the peer
    uint16_t peer_port = 0;
    uint8_t session_channel = 0;
    uint32_t payload = 0; // 0: the library's default
    tools::ChannelSettings settings;
    MeskImpairment impairment{};
    bool read_stdin = true;
    bool progress = false;
    uint32_t timeout_ms = 0;
    bool timeout_given = false;
};

// The exit status: 0 when the transfer completed, 1 on failure.
int run(const Config &config);

} // namespace cat

#endif
