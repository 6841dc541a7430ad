// Fuzz target: whatever a SOCKS server answers. The first byte picks SOCKS 4 or 5 (with or
// without credentials); the rest is the server's side of the exchange, read from a socket
// pair as the proxy would read it. Every reply ends in a result, never a crash or a hang.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "net/socket.h"
#include "upstream/socks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 4096) return 0;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    // The whole reply is queued before the handshake starts, and the server side is closed, so
    // a reply that is too short ends in a refusal instead of a wait.
    [[maybe_unused]] ssize_t written = write(fds[1], data + 1, size - 1);
    shutdown(fds[1], SHUT_WR);
    Socket server(fds[0]);
    int detail = 0;
    switch (data[0] % 3) {
        case 0:
            socks4_handshake(server, "127.0.0.1", 80, "user", 1, &detail);
            break;
        case 1:
            socks5_handshake(server, "example.test", 443, "", "", 1, &detail);
            break;
        default:
            socks5_handshake(server, "example.test", 443, "user", "secret", 1, &detail);
            break;
    }
    close(fds[1]);
    return 0;
}
