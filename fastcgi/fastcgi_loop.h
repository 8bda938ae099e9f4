// One responder process: the event loop over its listening socket and its
// table of connections.
#ifndef SUMORA_FASTCGI_LOOP_H
#define SUMORA_FASTCGI_LOOP_H

#include "fastcgi_metrics.h"
#include "fastcgi_system.h"
#include "serve.h"

#include <signal.h>

#include <stdint.h>

enum {
    // Connections one process holds at once. Each costs 24 KiB of a fixed
    // table (its input, the kept parameters, the body a handler reads, the
    // queued answer), touched only as far as a request uses it: the table is
    // 6 MiB of address space, a kept connection that has answered small
    // requests keeps 8 KiB of it resident. While the table is full, a new
    // connection takes the place of the kept connection that has been idle
    // longest, as a web server closes its idle keep-alive connections when
    // it runs short; with none idle, new connections wait in the kernel's
    // listen queue (the socket's backlog) and are taken as places free.
    FCGI_MAX_CONNECTIONS = 256,
};

// A stop finishes the requests already begun within this long, then ends
// the process. 8 s stays below the 10 s podman and Kubernetes wait before
// they kill, with room to spare for the process to exit.
static const int64_t FCGI_STOP_TIMEOUT_MS = 8000;
// After its answer, a connection that closes first ends its sending side
// and drops what the server still sends, for at most this long: closing a
// TCP socket with unread input resets it, which can destroy the answer on
// its way.
static const int64_t FCGI_LINGER_MS = 2000;

// How one process runs its loop.
struct FcgiLoopSetup {
    int listen_fd;     // non-blocking, listening
    Handler handler;
    // The single responder: READY=1 and STOPPING=1 go to systemd through
    // this, and it says so when it cannot confine itself. A worker has none:
    // its parent speaks to systemd and has said already whether confining
    // works here.
    const FcgiNotifier *notifier;
    // A worker tells its parent that its loop is set up by sending it
    // FCGI_WORKER_READY_SIGNAL.
    bool is_worker;
    // The pool's figures (nullptr: none are kept) and this process's slot
    // of them; the paths the responder answers itself.
    FcgiMetrics *metrics;
    int slot;
    const FcgiOwnPaths *paths;
};

// The signal a worker sends its parent once it serves: real-time, so that
// several workers starting at once are each heard.
#define FCGI_WORKER_READY_SIGNAL SIGRTMIN

// Serves connections until SIGTERM or SIGINT, which must be blocked in the
// calling thread; then finishes what has begun and gives the exit status:
// 0, or 1 when the loop could not be set up (before anything is served, and
// before READY=1).
int fcgi_run_loop(const FcgiLoopSetup *setup);

#endif
