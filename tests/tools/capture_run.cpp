// A short lossy transfer over loopback UDP with the capture tap on, for the
// dissector's test (capture_test.py): both sessions in this process, 5% loss
// each way, one channel on session channel 3 moving BYTES one way, checked by
// hash. Also sends the listener one crafted datagram (a SACK whose range
// runs backwards, with a token no session has) for the dissector to mark.
//
// usage: capture_run FILE.pcapng BYTES
// Prints one JSON line: each side's channel statistics taken just before the
// tap stopped ("before") and just after ("after"), and the tap's counters.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mesk_standin.h"
#include "sorv.h"

namespace {

constexpr uint8_t kChannel = 3;
constexpr uint32_t kTimeoutMs = 10000;

[[noreturn]] void die(const char *what, int32_t code) {
    std::fprintf(stderr, "capture_run: %s: %d\n", what, code);
    std::exit(1);
}

void check(const char *what, int32_t rc) {
    if (rc < 0) die(what, rc);
}

uint64_t fnv(const std::vector<uint8_t> &b) {
    uint64_t h = 1469598103934665603ull;
    for (uint8_t c : b) h = (h ^ c) * 1099511628211ull;
    return h;
}

SorvChannelStats stats_of(int32_t ch) {
    SorvChannelStats st{};
    st.size = sizeof st;
    check("Sorv_Get_Channel_Stats", Sorv_Get_Channel_Stats(ch, &st));
    return st;
}

std::string stats_json(const SorvChannelStats &s) {
    const SorvAckCounts &a = s.acks_sent;
    char out[512];
    std::snprintf(out, sizeof out,
                  "{\"data_packets_sent\":%llu,\"data_packets_retransmitted\":%llu,\"acks_sent\":{\"data_ack\":%llu,"
                  "\"cum_ack\":%llu,\"sack\":%llu,\"urgent_ack\":%llu,\"fin_ack\":%llu,\"hello_ack\":%llu,"
                  "\"abort_ack\":%llu}}",
                  (unsigned long long)s.data_packets_sent, (unsigned long long)s.data_packets_retransmitted,
                  (unsigned long long)a.data_ack, (unsigned long long)a.cum_ack, (unsigned long long)a.sack,
                  (unsigned long long)a.urgent_ack, (unsigned long long)a.fin_ack,
                  (unsigned long long)a.hello_ack, (unsigned long long)a.abort_ack);
    return out;
}

// A DATA datagram of an unknown session carrying a SACK whose one range
// starts after it ends; the listener drops it as stray.
void send_crafted(uint16_t port) {
    uint8_t d[9 + 92] = {};
    d[0] = 0x42; // token 0x42
    d[8] = kChannel; // kind DATA (0) << 5 | channel
    uint8_t *p = d + 9;
    const uint8_t magic[4] = {0x5A, 0x97, 0xC2, 0xF1};
    std::memcpy(p, magic, 4);
    p[4] = 69; // SACK
    p[5] = 5;
    p[6] = 72; // length
    p[17] = 1; // conn_id
    p[20 + 4] = 1; // range count
    p[20 + 8] = 9; // start 9
    p[20 + 16] = 4; // end 4
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (sendto(s, d, sizeof d, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) != sizeof d) die("sendto", -1);
    close(s);
}

void impair(int32_t sid, uint64_t seed) {
    MeskImpairment imp{};
    imp.loss_ppm = 50000;
    imp.seed = seed;
    check("Mesk_Session_Set_Impairment", Mesk_Session_Set_Impairment(sid, &imp));
}

// Waits until the peer has acknowledged every byte written (bounded).
void await_acked(int32_t ch, uint64_t bytes) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (stats_of(ch).bytes_acked < bytes) {
        if (std::chrono::steady_clock::now() > deadline) die("acknowledgement", -1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) die("usage: capture_run FILE.pcapng BYTES", -1);
    const size_t bytes = std::strtoul(argv[2], nullptr, 10);
    check("Mesk_Capture_Start", Mesk_Capture_Start(argv[1]));
    check("Sorv_Initialize", Sorv_Initialize());
    int32_t listener = -1, client = -1, server = -1;
    // Unprotected, so that the crafted datagram below reaches the tap as it
    // is (a protected session shows only what opens).
    MeskUdpSettings settings{};
    settings.protection = MESK_UDP_UNPROTECTED;
    check("Mesk_Udp_Listen_Ex", Mesk_Udp_Listen_Ex("127.0.0.1", 0, &settings, &listener));
    const auto port = static_cast<uint16_t>(Mesk_Udp_Listener_Port(listener));
    check("Mesk_Udp_Connect_Ex", Mesk_Udp_Connect_Ex("127.0.0.1", port, kTimeoutMs, &settings, &client));
    check("Mesk_Udp_Accept", Mesk_Udp_Accept(listener, kTimeoutMs, &server));
    impair(client, 19);
    impair(server, 20);
    int32_t server_ch = -1;
    std::thread accept_side([&] { server_ch = Sorv_Create(server, kTimeoutMs, kChannel); });
    const int32_t client_ch = Sorv_Create(client, kTimeoutMs, kChannel);
    accept_side.join();
    check("Sorv_Create (client)", client_ch);
    check("Sorv_Create (server)", server_ch);
    send_crafted(port);

    std::vector<uint8_t> sent(bytes), got;
    for (size_t i = 0; i < bytes; ++i) sent[i] = uint8_t(i * 7 + (i >> 11));
    std::thread reader([&] {
        std::vector<uint8_t> buf(65536);
        while (got.size() < bytes) {
            const int32_t n = Sorv_Read(server_ch, buf.data(), int32_t(buf.size()), kTimeoutMs);
            check("Sorv_Read", n);
            got.insert(got.end(), buf.begin(), buf.begin() + n);
        }
    });
    check("Sorv_Write", Sorv_Write(client_ch, sent.data(), int32_t(bytes)));
    reader.join();
    await_acked(client_ch, bytes);
    if (fnv(got) != fnv(sent)) die("hash", -1);

    const SorvChannelStats c1 = stats_of(client_ch), s1 = stats_of(server_ch);
    MeskCaptureStats cs{};
    check("Mesk_Capture_Stop", Mesk_Capture_Stop(&cs));
    const SorvChannelStats c2 = stats_of(client_ch), s2 = stats_of(server_ch);
    std::printf("{\"port\":%u,\"client\":{\"before\":%s,\"after\":%s},\"server\":{\"before\":%s,\"after\":%s},"
                "\"capture\":{\"recorded\":%llu,\"dropped\":%llu,\"write_errors\":%llu}}\n",
                unsigned(port), stats_json(c1).c_str(), stats_json(c2).c_str(), stats_json(s1).c_str(),
                stats_json(s2).c_str(), (unsigned long long)cs.recorded, (unsigned long long)cs.dropped,
                (unsigned long long)cs.write_errors);
    Sorv_Abort(client_ch);
    Sorv_Abort(server_ch);
    Mesk_Session_Close(client);
    Mesk_Udp_Close_Listener(listener);
    Sorv_DeInitialize();
    return 0;
}
