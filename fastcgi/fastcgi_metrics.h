// What a responder's pool counts, and its status and ping answers.
//
// The figures live in one small area shared by every process of the pool
// (mapped MAP_SHARED | MAP_ANONYMOUS before the workers start), one slot of
// it per process: slot 0 is the parent (or the single responder), slot 1 + i
// worker i. A slot has one writer at a time, its own process (a worker
// started again takes over the slot of the one that ended, and goes on from
// its figures), so counting is a relaxed load and store of its own cache
// line, with no lock and no heap; the status answer, from whichever process
// the scraper reaches, adds every slot up.
//
// Built with SUMORA_FCGI_METRICS=0, every count is nothing and the status and
// ping paths are off: the build that measures what counting costs.
#ifndef SUMORA_FASTCGI_METRICS_H
#define SUMORA_FASTCGI_METRICS_H

#include <stddef.h>
#include <stdint.h>

#ifndef SUMORA_FCGI_METRICS
#define SUMORA_FCGI_METRICS 1
#endif

enum {
    FCGI_METRICS_SLOTS = 1 + 64,
    // sumora_connections_limit: the connections one process holds at once
    // (FCGI_MAX_CONNECTIONS of fastcgi_loop.h, which checks that they agree).
    FCGI_METRICS_CONNECTION_LIMIT = 256,
};

// How a request ended.
enum FcgiOutcome {
    FCGI_OUTCOME_ANSWERED,  // the program's answer was queued
    FCGI_OUTCOME_REFUSED,   // refused at a bound: parameters or body too long, a second request at once, a role not served
    FCGI_OUTCOME_ABORTED,   // the server aborted it or went away before the answer
    FCGI_OUTCOME_TIMED_OUT, // dropped at its time limit
    FCGI_OUTCOME_MALFORMED, // the stream broke the protocol (counted whether or not a request had begun)
    FCGI_OUTCOMES,
};

// The request durations' bucket bounds, in nanoseconds: from the few
// microseconds a whole request takes when it arrives at once, to the
// request's 60 s bound.
enum { FCGI_DURATION_BUCKETS = 14 };
extern const uint64_t FCGI_DURATION_BOUNDS_NS[FCGI_DURATION_BUCKETS];

// The signals a worker's end is told by; any other is "other".
enum { FCGI_KILL_SIGNALS = 7 };

struct alignas(64) FcgiMetricsSlot {
    uint64_t accepted;
    uint64_t requests[FCGI_OUTCOMES];
    uint64_t duration_buckets[FCGI_DURATION_BUCKETS + 1]; // the last: above every bound
    uint64_t duration_sum_ns;
    uint64_t evictions;       // kept idle connections closed for a new one
    uint64_t table_full;      // times the table was full with none idle: new connections waited
    uint64_t first_record_timeouts; // connections closed for bringing no record in time
    uint64_t status_answers;  // status and ping answers (not in requests)
    // Gauges of the process that owns the slot.
    uint32_t pid;             // 0: no process has the slot now
    uint32_t serves;          // 1: the process serves connections (not the workers' parent)
    uint32_t open;            // connections held now
    uint32_t idle;            // of them, kept between requests (as of the last sweep)
    uint32_t open_max;        // the most held at once
    uint32_t fds;             // descriptors open (as of the last sweep)
    uint64_t cpu_base_us;     // the CPU time of the slot's processes that have ended
    uint64_t cpu_us;          // cpu_base_us and the present process's own
    uint64_t max_resident_bytes;
};

// What only the parent writes.
struct alignas(64) FcgiPoolFigures {
    uint64_t start_time_us;   // the pool's start, in the real-time clock
    uint32_t workers_wanted;  // SUMORA_FCGI_WORKERS, or 1 for a single responder
    uint64_t workers_started;
    uint64_t workers_exited;  // ended unasked with an exit status
    uint64_t workers_killed[FCGI_KILL_SIGNALS + 1];
};

struct FcgiMetrics {
    FcgiPoolFigures pool;
    FcgiMetricsSlot slots[FCGI_METRICS_SLOTS];
};

// The paths the responder answers itself, from SUMORA_FCGI_STATUS_PATH and
// SUMORA_FCGI_PING_PATH; empty when off.
enum { FCGI_PATH_MAX = 128 };
struct FcgiOwnPaths {
    char status[FCGI_PATH_MAX];
    char ping[FCGI_PATH_MAX];
};

// Maps the shared area (zeroed), before any worker starts, and notes the
// pool's start; nullptr when it cannot be mapped (errno says why) or the
// build counts nothing.
FcgiMetrics *fcgi_metrics_map(void);

// Takes a path from an environment variable's value into `path`: false (and
// the path off) when the value does not begin with "/" or is too long; an
// unset or empty value leaves it off and gives true.
bool fcgi_own_path_set(char path[FCGI_PATH_MAX], const char *value);

// The monotonic clock in nanoseconds, for durations.
uint64_t fcgi_metrics_now_ns(void);

#if SUMORA_FCGI_METRICS
// One more in a counter of the caller's own slot.
inline void fcgi_count(uint64_t *counter, uint64_t by = 1)
{
    __atomic_store_n(counter, __atomic_load_n(counter, __ATOMIC_RELAXED) + by, __ATOMIC_RELAXED);
}
inline void fcgi_gauge(uint32_t *gauge, uint32_t value)
{
    __atomic_store_n(gauge, value, __ATOMIC_RELAXED);
}
#else
inline void fcgi_count(uint64_t *, uint64_t = 1) {}
inline void fcgi_gauge(uint32_t *, uint32_t) {}
#endif

#if SUMORA_FCGI_METRICS
// A request's outcome (no-op without a slot).
void fcgi_count_request(FcgiMetricsSlot *slot, FcgiOutcome outcome);
// An answered request and its duration.
void fcgi_count_answer(FcgiMetricsSlot *slot, uint64_t began_ns);
#else
inline void fcgi_count_request(FcgiMetricsSlot *, FcgiOutcome) {}
inline void fcgi_count_answer(FcgiMetricsSlot *, uint64_t) {}
#endif

// The process figures of the caller's own slot: CPU time, the largest
// resident size, and `fds` descriptors open.
void fcgi_metrics_refresh_self(FcgiMetricsSlot *slot, uint32_t fds);

// The parent: a worker ended. `cpu_us` is its CPU time from wait4's usage;
// `signal` the signal that ended it unasked, 0 when it exited unasked, -1
// when it was asked to stop.
void fcgi_metrics_worker_ended(FcgiMetrics *metrics, int slot, uint64_t cpu_us, int signal);

// The descriptors below 1024 open in the calling process, found with one
// poll per 256 (a closed one answers POLLNVAL), before it is confined.
uint32_t fcgi_count_open_fds(void);

// The status answer, headers and all, as a CGI program writes one: the
// Prometheus text format, or OpenMetrics (ending "# EOF") when `accept`
// asks for it. Gives the bytes written, at most `size`.
size_t fcgi_metrics_status(const FcgiMetrics *metrics, const char *accept, char *into, size_t size);
// The ping answer: "pong".
size_t fcgi_metrics_ping(char *into, size_t size);

#endif
