/*
 * Keeps the figures of a pool of responder processes in one shared mapping and writes them out as
 * Prometheus or OpenMetrics text. The mapping has to be made before the workers are forked, since
 * an anonymous mapping reaches other processes only by inheritance. Each process then counts into
 * its own slot, and when a worker has ended its slot is folded up for the next process to
 * continue. A status answer adds up the slots with relaxed atomic reads and no lock, so it can mix
 * figures from slightly different moments.
 */
#include "fastcgi_metrics.h"

#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <time.h>

// Upper bounds in nanoseconds, each inclusive. They must stay in ascending order, because
// fcgi_count_answer stops at the first bound that is not exceeded, and must match BOUND_TEXT index
// by index: 2500 ns is the label 2.5e-06 in seconds.
const uint64_t FCGI_DURATION_BOUNDS_NS[FCGI_DURATION_BUCKETS] = {
    2500,     5000,      10000,      25000,      50000,      100000,      250000,
    500000,   1000000,   2500000,    10000000,   100000000,  1000000000,  10000000000,
};

namespace {

// The same bounds as they are written in the "le" label.
const char *const BOUND_TEXT[FCGI_DURATION_BUCKETS] = {
    "2.5e-06", "5e-06", "1e-05", "2.5e-05", "5e-05", "0.0001", "0.00025",
    "0.0005",  "0.001", "0.0025", "0.01",   "0.1",   "1",      "10",
};

// A signal's position here is its index in pool.workers_killed and in KILL_SIGNAL_NAMES, so the
// lists change together. The names have one more entry, for the signals not listed.
const int KILL_SIGNALS[FCGI_KILL_SIGNALS] = {SIGKILL, SIGTERM, SIGSEGV, SIGBUS, SIGABRT, SIGSYS, SIGINT};
const char *const KILL_SIGNAL_NAMES[FCGI_KILL_SIGNALS + 1] = {"SIGKILL", "SIGTERM", "SIGSEGV", "SIGBUS",
                                                              "SIGABRT", "SIGSYS",  "SIGINT",  "other"};
// Indexed by the FcgiOutcome value, so the order must be that of the enum.
const char *const OUTCOME_NAMES[FCGI_OUTCOMES] = {"answered", "refused", "aborted", "timed_out", "malformed"};

// Relaxed order is enough: each figure is read whole while another process may be writing it, and
// none is used to tell whether another is ready.
uint64_t load(const uint64_t *value)
{
    return __atomic_load_n(value, __ATOMIC_RELAXED);
}

uint32_t load32(const uint32_t *value)
{
    return __atomic_load_n(value, __ATOMIC_RELAXED);
}

uint64_t timeval_us(const struct timeval *tv)
{
    // Widened before the multiplication, so that seconds times a million cannot overflow a
    // narrower time type.
    return (uint64_t)tv->tv_sec * 1000000u + (uint64_t)tv->tv_usec;
}

// A bounded writer: what does not fit is cut, and the answer then says so
// by its length (the status answer's room is far larger than its text).
struct Text {
    char *into;
    size_t size, have;
};

__attribute__((format(printf, 2, 3))) void put(Text *text, const char *format, ...)
{
    if (text->have >= text->size)
        return;
    va_list args;
    va_start(args, format);
    const int wrote = vsnprintf(text->into + text->have, text->size - text->have, format, args);
    va_end(args);
    if (wrote < 0)
        return;
    // vsnprintf gives the length the whole text would have had. When that does not fit, only the
    // room less its closing NUL was filled: with 10 bytes free and 15 wanted, have grows by 9. It
    // thus stays below size, and later calls add nothing.
    text->have += (size_t)wrote < text->size - text->have ? (size_t)wrote : text->size - text->have - 1;
}

// A metric's HELP and TYPE lines. An OpenMetrics counter's family is named
// without its "_total".
void family(Text *text, const char *name, const char *type, const char *help, bool openmetrics)
{
    // Only the HELP and TYPE lines lose the suffix; the sample lines keep the full name. In
    // OpenMetrics sumora_requests_total is cut from 21 characters to 15, giving the family
    // sumora_requests.
    size_t length = strlen(name);
    if (openmetrics && strcmp(type, "counter") == 0 && length > 6 && strcmp(name + length - 6, "_total") == 0)
        length -= 6;
    put(text, "# HELP %.*s %s\n# TYPE %.*s %s\n", (int)length, name, help, (int)length, name, type);
}

// For a counter with a single unlabelled sample. Metrics with labels or a fractional value call
// family once and then write their samples themselves.
void counter(Text *text, const char *name, const char *help, uint64_t value, bool openmetrics)
{
    family(text, name, "counter", help, openmetrics);
    put(text, "%s %llu\n", name, (unsigned long long)value);
}

void gauge(Text *text, const char *name, const char *help, uint64_t value, bool openmetrics)
{
    family(text, name, "gauge", help, openmetrics);
    put(text, "%s %llu\n", name, (unsigned long long)value);
}

// The pool's figures, every slot added up.
struct Totals {
    // The extra bucket holds the answers slower than the last bound.
    uint64_t accepted, requests[FCGI_OUTCOMES], buckets[FCGI_DURATION_BUCKETS + 1], sum_ns;
    uint64_t evictions, table_full, first_record_timeouts, status_answers;
    uint64_t serving, open, idle, open_max, fds, cpu_us, resident;
};

// Goes through every slot, in use or not: one that has never been used is still zero from the
// mapping and adds nothing.
void add_up(const FcgiMetrics *metrics, Totals *totals)
{
    memset(totals, 0, sizeof *totals);
    for (int i = 0; i < FCGI_METRICS_SLOTS; i++) {
        const FcgiMetricsSlot *slot = &metrics->slots[i];
        totals->accepted += load(&slot->accepted);
        for (int o = 0; o < FCGI_OUTCOMES; o++)
            totals->requests[o] += load(&slot->requests[o]);
        for (int b = 0; b <= FCGI_DURATION_BUCKETS; b++)
            totals->buckets[b] += load(&slot->duration_buckets[b]);
        totals->sum_ns += load(&slot->duration_sum_ns);
        totals->evictions += load(&slot->evictions);
        totals->table_full += load(&slot->table_full);
        totals->first_record_timeouts += load(&slot->first_record_timeouts);
        totals->status_answers += load(&slot->status_answers);
        totals->cpu_us += load(&slot->cpu_us);
        // The counters above are added even for a slot whose process has ended, since a counter
        // that dropped when a worker died would look like a restart. What follows describes a
        // running process, so a slot with pid 0 is left out.
        if (load32(&slot->pid) == 0)
            continue;
        totals->serving += load32(&slot->serves);
        // The idle count is as of the process's last sweep: never more than
        // it holds now.
        const uint32_t open = load32(&slot->open), idle = load32(&slot->idle);
        totals->open += open;
        // The cap is per slot and keeps the status answer's unsigned open minus idle from
        // wrapping: with 3 open and an older idle figure of 5, 3 are added as idle and the active
        // count is 0.
        totals->idle += idle < open ? idle : open;
        const uint32_t most = load32(&slot->open_max);
        // The largest, not the sum: the figure is about one process.
        totals->open_max = most > totals->open_max ? most : totals->open_max;
        totals->fds += load32(&slot->fds);
        totals->resident += load(&slot->max_resident_bytes);
    }
}

} // namespace

// Gives nullptr when the metrics are compiled out or the mapping fails; the recording functions
// here accept that as no figures being kept.
FcgiMetrics *fcgi_metrics_map(void)
{
#if SUMORA_FCGI_METRICS
    // Anonymous pages start zeroed, which is what makes each counter begin at 0 and each slot read
    // as having no process.
    void *area = mmap(nullptr, sizeof(FcgiMetrics), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED)
        return nullptr;
    FcgiMetrics *metrics = static_cast<FcgiMetrics *>(area);
    struct timespec now;
    // Wall-clock time, because it is published as seconds since the epoch; durations use the
    // monotonic clock.
    clock_gettime(CLOCK_REALTIME, &now);
    metrics->pool.start_time_us = (uint64_t)now.tv_sec * 1000000u + (uint64_t)now.tv_nsec / 1000u;
    return metrics;
#else
    return nullptr;
#endif
}

// Sets one of the paths the responder answers itself. A null or empty value is accepted and leaves
// the path empty. A value without a leading slash, or too long to fit with its NUL, is refused,
// and the path is then empty too, never cut short.
bool fcgi_own_path_set(char path[FCGI_PATH_MAX], const char *value)
{
    path[0] = '\0';
    if (value == nullptr || value[0] == '\0')
        return true;
    const size_t length = strlen(value);
    if (value[0] != '/' || length >= FCGI_PATH_MAX)
        return false;
    memcpy(path, value, length + 1);
    return true;
}

// Monotonic, so a duration is not upset when the system's clock is set. Only differences between
// two readings mean anything.
uint64_t fcgi_metrics_now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

#if SUMORA_FCGI_METRICS
void fcgi_count_request(FcgiMetricsSlot *slot, FcgiOutcome outcome)
{
    if (slot != nullptr)
        fcgi_count(&slot->requests[outcome]);
}

// Also counts the request as answered, so a caller must not report the same request to
// fcgi_count_request. began_ns has to come from fcgi_metrics_now_ns.
void fcgi_count_answer(FcgiMetricsSlot *slot, uint64_t began_ns)
{
    if (slot == nullptr)
        return;
    const uint64_t took = fcgi_metrics_now_ns() - began_ns;
    int bucket = 0;
    // Finds the first bound not exceeded: 7000 ns passes 2500 and 5000 and stops at 10000, bucket
    // 2, while exactly 5000 ns stays in bucket 1. Above 10 s the index ends at
    // FCGI_DURATION_BUCKETS, the extra bucket. Only this one bucket is raised; the running sums
    // are made when the status is written.
    while (bucket < FCGI_DURATION_BUCKETS && took > FCGI_DURATION_BOUNDS_NS[bucket])
        bucket++;
    fcgi_count(&slot->requests[FCGI_OUTCOME_ANSWERED]);
    fcgi_count(&slot->duration_buckets[bucket]);
    fcgi_count(&slot->duration_sum_ns, took);
}
#endif

// Asks poll about descriptors 0 to 1023 in four batches, without waiting and without needing
// /proc. Higher descriptors are not looked at, and if a poll fails the count so far is given.
uint32_t fcgi_count_open_fds(void)
{
    uint32_t open = 0;
    for (int from = 0; from < 1024; from += 256) {
        struct pollfd fds[256];
        for (int i = 0; i < 256; i++)
            fds[i] = {from + i, 0, 0};
        if (poll(fds, 256, 0) < 0)
            return open;
        // With no events asked for, poll still marks a number that is not an open descriptor with
        // POLLNVAL; each one without that mark is counted.
        for (int i = 0; i < 256; i++)
            open += (fds[i].revents & POLLNVAL) == 0;
    }
    return open;
}

void fcgi_metrics_refresh_self(FcgiMetricsSlot *slot, uint32_t fds)
{
    if (slot == nullptr)
        return;
    struct rusage usage;
    if (getrusage(RUSAGE_SELF, &usage) == 0) {
        const uint64_t own = timeval_us(&usage.ru_utime) + timeval_us(&usage.ru_stime);
        // getrusage knows only this process, so the time of the slot's earlier processes is added:
        // a base of 500000 and 20000 of its own give 520000. The sum is stored, not added to the
        // old figure, so refreshing often counts nothing twice.
        __atomic_store_n(&slot->cpu_us, load(&slot->cpu_base_us) + own, __ATOMIC_RELAXED);
        // Linux gives ru_maxrss in KiB.
        __atomic_store_n(&slot->max_resident_bytes, (uint64_t)usage.ru_maxrss * 1024u, __ATOMIC_RELAXED);
    }
    fcgi_gauge(&slot->fds, fds);
}

// To be called once the process is gone, as it overwrites figures that process would write. signal
// is 0 for an exit with a status and the signal's number for a kill; a negative value clears the
// slot but counts as neither.
void fcgi_metrics_worker_ended(FcgiMetrics *metrics, int index, uint64_t cpu_us, int signal)
{
    if (metrics == nullptr)
        return;
    FcgiMetricsSlot *slot = &metrics->slots[index];
    // The slot's CPU time only grows: the process's last figure is at most
    // its final one, and the next process of the slot starts from here.
    const uint64_t base = load(&slot->cpu_base_us) + cpu_us;
    __atomic_store_n(&slot->cpu_base_us, base, __ATOMIC_RELAXED);
    __atomic_store_n(&slot->cpu_us, base, __ATOMIC_RELAXED);
    // From here add_up leaves the slot out of the running figures, while its counters stay in the
    // totals.
    fcgi_gauge(&slot->pid, 0);
    fcgi_gauge(&slot->serves, 0);
    fcgi_gauge(&slot->open, 0);
    fcgi_gauge(&slot->idle, 0);
    fcgi_gauge(&slot->fds, 0);
    __atomic_store_n(&slot->max_resident_bytes, (uint64_t)0, __ATOMIC_RELAXED);
    if (signal < 0)
        return;
    if (signal == 0) {
        fcgi_count(&metrics->pool.workers_exited);
        return;
    }
    int which = 0;
    while (which < FCGI_KILL_SIGNALS && KILL_SIGNALS[which] != signal)
        which++;
    // A signal that is not listed ends the search one past the list, at the entry named "other".
    fcgi_count(&metrics->pool.workers_killed[which]);
}

// Writes the body first, in a buffer of its own, because the header before it must state its
// length. Without an Accept value, or with one that does not name OpenMetrics, the answer is in
// the plain Prometheus format.
size_t fcgi_metrics_status(const FcgiMetrics *metrics, const char *accept, char *into, size_t size)
{
    const bool om = accept != nullptr && strstr(accept, "application/openmetrics-text") != nullptr;
    Totals t;
    add_up(metrics, &t);
    char body_room[7168];
    Text body = {body_room, sizeof body_room, 0};

    family(&body, "sumora_requests_total", "counter", "Requests by how they ended.", om);
    for (int o = 0; o < FCGI_OUTCOMES; o++)
        put(&body, "sumora_requests_total{outcome=\"%s\"} %llu\n", OUTCOME_NAMES[o],
            (unsigned long long)t.requests[o]);
    family(&body, "sumora_request_duration_seconds", "histogram",
           "Answered requests, from their first record to their answer queued.", om);
    uint64_t below = 0;
    for (int b = 0; b < FCGI_DURATION_BUCKETS; b++) {
        // Histogram buckets are cumulative in this format: stored counts of 3, 2 and 0 are written
        // as 3, 5 and 5.
        below += t.buckets[b];
        put(&body, "sumora_request_duration_seconds_bucket{le=\"%s\"} %llu\n", BOUND_TEXT[b],
            (unsigned long long)below);
    }
    below += t.buckets[FCGI_DURATION_BUCKETS];
    put(&body, "sumora_request_duration_seconds_bucket{le=\"+Inf\"} %llu\n", (unsigned long long)below);
    // Whole-number division with a zero-padded remainder keeps each digit exact: 1500000 ns is
    // written as 0.001500000.
    put(&body, "sumora_request_duration_seconds_sum %llu.%09llu\n", (unsigned long long)(t.sum_ns / 1000000000u),
        (unsigned long long)(t.sum_ns % 1000000000u));
    // Taken from the same sum as the +Inf bucket, which the format requires to be equal; the
    // separately read answered count could differ by a request that is being counted.
    put(&body, "sumora_request_duration_seconds_count %llu\n", (unsigned long long)below);
    counter(&body, "sumora_connections_accepted_total", "Connections accepted.", t.accepted, om);
    family(&body, "sumora_connections", "gauge", "Connections held now: in a request, or kept idle between them.", om);
    put(&body, "sumora_connections{state=\"active\"} %llu\n", (unsigned long long)(t.open - t.idle));
    put(&body, "sumora_connections{state=\"idle\"} %llu\n", (unsigned long long)t.idle);
    gauge(&body, "sumora_connections_max", "The most connections one process has held at once.", t.open_max, om);
    gauge(&body, "sumora_connections_limit", "The connections one process holds at once.",
          FCGI_METRICS_CONNECTION_LIMIT, om);
    counter(&body, "sumora_connection_table_full_total",
            "Times a process's table was full with none idle: new connections waited.", t.table_full, om);
    counter(&body, "sumora_connection_evictions_total", "Idle kept connections closed for a new one.", t.evictions,
            om);
    counter(&body, "sumora_connection_first_record_timeouts_total",
            "Connections closed for bringing no record within 10 s.", t.first_record_timeouts, om);
    counter(&body, "sumora_status_answers_total", "Status and ping answers (not in sumora_requests_total).",
            t.status_answers, om);
    gauge(&body, "sumora_workers", "Processes serving now.", t.serving, om);
    gauge(&body, "sumora_workers_wanted", "The processes the pool keeps (SUMORA_FCGI_WORKERS).",
          load32(&metrics->pool.workers_wanted), om);
    counter(&body, "sumora_workers_started_total", "Worker processes started, the first ones included.",
            load(&metrics->pool.workers_started), om);
    counter(&body, "sumora_workers_exited_total", "Workers that ended unasked with an exit status.",
            load(&metrics->pool.workers_exited), om);
    family(&body, "sumora_workers_killed_total", "counter", "Workers ended unasked by a signal.", om);
    for (int s = 0; s <= FCGI_KILL_SIGNALS; s++)
        put(&body, "sumora_workers_killed_total{signal=\"%s\"} %llu\n", KILL_SIGNAL_NAMES[s],
            (unsigned long long)load(&metrics->pool.workers_killed[s]));
    family(&body, "sumora_process_cpu_seconds_total", "counter",
           "CPU time of the pool's processes, the ended ones included.", om);
    put(&body, "sumora_process_cpu_seconds_total %llu.%06llu\n", (unsigned long long)(t.cpu_us / 1000000u),
        (unsigned long long)(t.cpu_us % 1000000u));
    gauge(&body, "sumora_process_resident_memory_max_bytes",
          "The largest resident size of each running process, added up.", t.resident, om);
    gauge(&body, "sumora_process_open_fds", "Descriptors open in the pool's serving processes.", t.fds, om);
    const uint64_t start = load(&metrics->pool.start_time_us);
    family(&body, "sumora_process_start_time_seconds", "gauge", "When the pool started, in seconds since the epoch.",
           om);
    put(&body, "sumora_process_start_time_seconds %llu.%06llu\n", (unsigned long long)(start / 1000000u),
        (unsigned long long)(start % 1000000u));
    // OpenMetrics requires this as the last line, so new metrics go above it.
    if (om)
        put(&body, "# EOF\n");

    Text answer = {into, size, 0};
    put(&answer, "Content-type: %s\nContent-length: %zu\n\n",
        om ? "application/openmetrics-text; version=1.0.0; charset=utf-8" : "text/plain; version=0.0.4; charset=utf-8",
        body.have);
    // A body that does not fit whole is left out, and the header alone is returned, still giving
    // the full length.
    if (answer.size - answer.have < body.have)
        return answer.have;
    memcpy(into + answer.have, body_room, body.have);
    return answer.have + body.have;
}

// Gives the answer's length, or 0 with nothing written when it does not fit. The stated
// Content-length of 4 must match the text after the blank line.
size_t fcgi_metrics_ping(char *into, size_t size)
{
    const char pong[] = "Content-type: text/plain\nContent-length: 4\n\npong";
    // Leaves out the literal's closing NUL, which is no part of the answer.
    const size_t length = sizeof pong - 1;
    if (size < length)
        return 0;
    memcpy(into, pong, length);
    return length;
}
