// The rights an access entry gives the clients it admits: which kinds of request they may send
// and which of the proxy's own features they may use.
#pragma once

#include <cstdint>

/// Rights of an admitted client (`ClientConnection::access_flags`).
enum : uint32_t {
    ACCESS_INTERFACE = 0x01,     ///< the web interface (without it only "/userstats")
    ACCESS_PROXY = 0x02,         ///< proxy-form requests (absolute URL)
    ACCESS_TRANSPARENT = 0x04,   ///< origin-form requests (transparent interception)
    ACCESS_HOST_HEADER = 0x08,   ///< origin-form requests naming their host only in Host
    ACCESS_CONNECT = 0x10,       ///< CONNECT to the ports the general settings allow
    ACCESS_BYPASS = 0x20,        ///< the "bypass" URL command
    ACCESS_URL_COMMANDS = 0x40,  ///< URL commands at all (otherwise they are discarded)
    ACCESS_ALL = 0xFFFFFFFFu,
};
