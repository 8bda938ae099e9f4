// Several responder processes on one listening socket, kept by a parent.
#ifndef SUMORA_FASTCGI_WORKERS_H
#define SUMORA_FASTCGI_WORKERS_H

#include "fastcgi_metrics.h"
#include "fastcgi_system.h"
#include "serve.h"

#include <stdint.h>

enum { FCGI_MAX_WORKERS = 64 };

// A worker that ends soon after its start is started again only after a
// pause, doubled at each such end from the first up to the longest; one that
// had served for FCGI_WORKER_STEADY_MS is started again at once.
static const int64_t FCGI_WORKER_FIRST_BACKOFF_MS = 1000;
static const int64_t FCGI_WORKER_LONGEST_BACKOFF_MS = 30000;
static const int64_t FCGI_WORKER_STEADY_MS = 1000;
// When every worker has failed to set up its loop this many times in a row,
// and none serves, the parent gives up and exits 1: the failure is the
// service manager's to see, not a log line repeated for ever.
enum { FCGI_WORKER_START_FAILURES = 4 };

// The number of worker processes SUMORA_FCGI_WORKERS asks for: 1 when unset
// or empty; a value outside 1..64 is brought into that range, and one that
// is no number gives 1, each with a warning.
int fcgi_worker_count(void);

// Starts `count` workers, each running the event loop on `listen_fd`, and
// keeps them, starting again one that ends (after the back-off above). The
// parent confines itself first. READY=1 goes to systemd once the first worker
// serves. On SIGTERM or SIGINT (blocked in the caller, as SIGCHLD) the stop
// goes to every worker; the parent waits for all of them, and kills those
// still running past the stop's bound. Gives the exit status: 0, or 1 when
// a worker had to be killed or no worker could start. The pool's figures
// go to `metrics` (nullptr: none are kept): the parent's in slot 0, worker
// i's in slot 1 + i; the workers answer the `paths`.
int fcgi_run_workers(int listen_fd, Handler handler, int count, const FcgiNotifier *notifier, FcgiMetrics *metrics,
                     const FcgiOwnPaths *paths);

#endif
