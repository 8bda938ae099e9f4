// Several responder processes on one listening socket, kept by a parent.
#ifndef SUMORA_FASTCGI_WORKERS_H
#define SUMORA_FASTCGI_WORKERS_H

#include "serve.h"

enum { FCGI_MAX_WORKERS = 64 };

// The number of worker processes SUMORA_FCGI_WORKERS asks for: 1 when unset
// or empty; a value outside 1..64 is brought into that range, and one that
// is no number gives 1, each with a warning.
int fcgi_worker_count(void);

// Starts `count` workers, each running the event loop on `listen_fd`, and
// keeps them: a worker that ends is started again, after a second when it
// lived less than a second, so a worker that fails at once cannot spin. On
// SIGTERM or SIGINT (blocked in the caller, as SIGCHLD) the stop goes to
// every worker; the parent waits for all of them, and kills those still
// running past the stop's bound. Gives the exit status: 0, or 1 when a
// worker had to be killed.
int fcgi_run_workers(int listen_fd, Handler handler, int count);

#endif
