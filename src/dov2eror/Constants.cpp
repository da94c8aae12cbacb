/*
 * Gives the module's own result codes their values, all negative so they cannot be confused with a
 * successful result. TCP listener start-up uses -100 to -104, and UDP receiver set-up uses -110 to
 * -121.
 */
#include "dov2eror/Constants.h"

const int Constants::TCP_SOCKET_UNAVAILABLE = -100;
const int Constants::TCP_SOCKET_BIND_UNAVAILABLE = -101;
const int Constants::TCP_SOCKET_BIND_FAIL = -102;
const int Constants::TCP_SOCKET_LISTEN_UNAVAILABLE = -103;
const int Constants::TCP_SOCKET_LISTEN_FAIL = -104;

// Each UDP set-up step has an adjacent pair of codes, one for UNAVAILABLE and the next for FAIL:
// reuse is -110 and -111, and joining is -120 and -121.
const int Constants::UDP_SOCKET_REUSE_UNAVAILABLE = -110;
const int Constants::UDP_SOCKET_REUSE_FAIL = -111;
const int Constants::UDP_SOCKET_BROADCAST_UNAVAILABLE = -112;
const int Constants::UDP_SOCKET_BROADCAST_FAIL = -113;
const int Constants::UDP_SOCKET_BIND_UNAVAILABLE = -114;
const int Constants::UDP_SOCKET_BIND_FAIL = -115;
const int Constants::UDP_SOCKET_TTL_UNAVAILABLE = -116;
const int Constants::UDP_SOCKET_TTL_FAIL = -117;
const int Constants::UDP_SOCKET_BUFFER_UNAVAILABLE = -118;
const int Constants::UDP_SOCKET_BUFFER_FAIL = -119;
const int Constants::UDP_SOCKET_JOIN_UNAVAILABLE = -120;
const int Constants::UDP_SOCKET_JOIN_FAIL = -121;
