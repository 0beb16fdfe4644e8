// One sorvcat run: open the session and the channels, copy both ways, end.
#ifndef SORV_CAT_SESSION_H
#define SORV_CAT_SESSION_H

#include "channel_io.h"
#include "impairment.h"
#include "udp_session.h"

#include <string>
#include <unistd.h>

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
    int input_fd = STDIN_FILENO;   // copied to the channel (unless !read_stdin)
    int output_fd = STDOUT_FILENO; // what arrives
};

// The exit status: 0 when the transfer completed, 1 on failure.
int run(const Config &config);

// The run after the session is open, the library initialised: opens the
// data and control channels on sid and copies both ways until the ending.
// The session is closed on return (a no-op for an in-process pair). Same
// exit status as run.
int run_session(const Config &config, int32_t sid);

} // namespace cat

#endif
