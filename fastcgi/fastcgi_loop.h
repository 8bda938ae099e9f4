// One responder process: the event loop over its listening socket and its
// table of connections.
#ifndef SUMORA_FASTCGI_LOOP_H
#define SUMORA_FASTCGI_LOOP_H

#include "serve.h"

#include <stdint.h>

enum {
    // Connections one process holds at once. Each costs 24 KiB of a fixed
    // table (its input, the kept parameters, the body a handler reads, the
    // queued answer), touched only as far as a request uses it: the table is
    // 6 MiB of address space, a kept connection that has answered small
    // requests keeps 8 KiB of it resident. While the table is full the listening socket is not watched:
    // new connections wait in the kernel's listen queue (the socket's
    // backlog) and are taken as slots free; accepted ones go on as before.
    FCGI_MAX_CONNECTIONS = 256,
};

// A request begun and not answered within this long is dropped, its
// connection closed: a stalled record or a server that stopped sending the
// body. 60 s is the same bound as the CGI programs' drain: a server in front
// times out a slow client itself, and the slowest body Apache's
// mod_reqtimeout lets through the shipped 16 KiB limit takes about 53 s.
static const int64_t FCGI_REQUEST_TIMEOUT_MS = 60000;
// A stop finishes the requests already begun within this long, then ends
// the process. 8 s stays below the 10 s podman and Kubernetes wait before
// they kill, with room to spare for the process to exit.
static const int64_t FCGI_STOP_TIMEOUT_MS = 8000;
// After its answer, a connection that closes first ends its sending side
// and drops what the server still sends, for at most this long: closing a
// TCP socket with unread input resets it, which can destroy the answer on
// its way.
static const int64_t FCGI_LINGER_MS = 2000;

// Serves connections on `listen_fd` (non-blocking, listening) until SIGTERM
// or SIGINT, which must be blocked in the calling thread; then finishes what
// has begun and gives the exit status: 0. With `tell_systemd`, READY=1 and
// STOPPING=1 go to NOTIFY_SOCKET.
int fcgi_run_loop(int listen_fd, Handler handler, bool tell_systemd);

#endif
