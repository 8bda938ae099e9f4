/*
 * Forks a pool of worker processes that each run the event loop on one shared listening socket,
 * and keeps it filled until a stop. SIGTERM, SIGINT, SIGCHLD and the workers' ready signal are
 * blocked and arrive through a signalfd, so the parent is a single poll loop without signal
 * handlers. Each round reads signals, reaps ended workers, then stops, gives up or restarts those
 * whose pause is over. The Supervisor holds this state; a worker's index is its place there and,
 * plus one, its metrics slot.
 */
#include "fastcgi_workers.h"

#include "fastcgi_confine.h"
#include "fastcgi_loop.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

static_assert((int)FCGI_METRICS_SLOTS == 1 + (int)FCGI_MAX_WORKERS, "a slot of the pool's figures for the parent and each worker");

namespace {

// What the parent allows its workers beyond their own stop bound.
const int64_t STOP_GRACE_MS = 1000;

// One place in the pool, which outlives the processes that fill it: the back-off and the failure
// count carry over from one process to the next.
struct Worker {
    pid_t pid;          // 0 while not running
    bool serving;       // it said its loop is set up
    // Monotonic time of the last fork; the steady time counts from here, not from the ready
    // signal.
    int64_t started_ms;
    // Monotonic time from which a new start is due; read only while pid is 0.
    int64_t restart_at;
    int64_t backoff_ms; // the pause before the next start after an early end
    int start_failures; // ends before serving, in a row
};

// The parent's state: its workers and the descriptors they report on.
struct Supervisor {
    Worker workers[FCGI_MAX_WORKERS];
    int count;
    int listen_fd, signal_fd;
    Handler handler;
    const FcgiNotifier *notifier;
    // Stays true once set, so a restarted worker does not send READY=1 again.
    bool told_ready;
    FcgiMetrics *metrics;
    const FcgiOwnPaths *paths;
};

// The pause before a worker's next start, after an early end.
int64_t next_backoff(int64_t backoff_ms)
{
    // From 0 the pauses run 1000, 2000, 4000, 8000, 16000 and then 30000 ms, since 32000 is over
    // the limit; there they stay.
    if (backoff_ms == 0)
        return FCGI_WORKER_FIRST_BACKOFF_MS;
    return backoff_ms * 2 < FCGI_WORKER_LONGEST_BACKOFF_MS ? backoff_ms * 2 : FCGI_WORKER_LONGEST_BACKOFF_MS;
}

// Forks one worker. On failure pid stays 0 and restart_at is set, so the loop in supervise tries
// again by the same path as for a worker that ended.
void start_worker(Supervisor *supervisor, int index)
{
    Worker *worker = &supervisor->workers[index];
    // Taken before the fork, so that the child can tell whether its parent is still the same
    // process.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        // As good as a worker that could not set up its loop.
        worker->start_failures++;
        worker->backoff_ms = next_backoff(worker->backoff_ms);
        worker->restart_at = fcgi_now_ms() + worker->backoff_ms;
        FCGI_LOGF(FCGI_LOG_ERR, "cannot start worker %d: %s; trying again in %d s", index + 1, strerror(errno),
                  (int)(worker->backoff_ms / 1000));
        return;
    }
    if (pid == 0) {
        // A worker outlives no parent: a parent gone for good (killed)
        // stops its workers as SIGTERM would.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The death signal covers only a parent that dies after prctl. One that died between fork
        // and prctl shows here as a changed parent id.
        if (getppid() != parent)
            _exit(0);
        // The fork copied this descriptor, and close-on-exec does not help because no exec
        // follows.
        close(supervisor->signal_fd);
        const FcgiLoopSetup setup = {supervisor->listen_fd, supervisor->handler, nullptr, true,
                                     supervisor->metrics,  1 + index,           supervisor->paths};
        // _exit, so that the child neither runs exit handlers nor flushes stdio buffers copied
        // from the parent.
        _exit(fcgi_run_loop(&setup));
    }
    if (supervisor->metrics != nullptr) {
        fcgi_count(&supervisor->metrics->pool.workers_started);
        fcgi_gauge(&supervisor->metrics->slots[1 + index].pid, (uint32_t)pid);
    }
    // The child may already have sent its ready signal. It stays queued until supervise reads the
    // signalfd, and by then the pid is stored here for worker_ready to match.
    worker->pid = pid;
    worker->serving = false;
    worker->started_ms = fcgi_now_ms();
}

// How a worker ended, for the journal.
void describe_end(int status, char *text, size_t size)
{
    // Must come before the general signal case, which would match SIGSYS too.
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS)
        snprintf(text, size, "was killed by its system call filter (signal %d: a call outside its allowed set)",
                 SIGSYS);
    else if (WIFSIGNALED(status))
        snprintf(text, size, "was ended by signal %d", WTERMSIG(status));
    else
        snprintf(text, size, "exited with status %d", WEXITSTATUS(status));
}

// A worker has ended unasked: when it starts again, and what the journal
// hears of it.
void worker_ended(Supervisor *supervisor, int index, int status, int64_t now)
{
    Worker *worker = &supervisor->workers[index];
    // A worker that served but ended 400 ms after its fork is early as well: it gets a pause,
    // though it does not count as a failed start.
    const bool early = !worker->serving || now - worker->started_ms < FCGI_WORKER_STEADY_MS;
    worker->start_failures = worker->serving ? 0 : worker->start_failures + 1;
    // A steady run clears the back-off, so the next early end begins again at the first pause.
    worker->backoff_ms = early ? next_backoff(worker->backoff_ms) : 0;
    worker->restart_at = now + (early ? worker->backoff_ms : 0);
    char how[96];
    describe_end(status, how, sizeof how);
    if (!worker->serving)
        FCGI_LOGF(FCGI_LOG_ERR, "worker %d (pid %d) %s before it could serve; starting another in %d s", index + 1,
                  (int)worker->pid, how, (int)(worker->backoff_ms / 1000));
    else if (early)
        FCGI_LOGF(FCGI_LOG_WARNING, "worker %d (pid %d) %s; starting another in %d s", index + 1, (int)worker->pid,
                  how, (int)(worker->backoff_ms / 1000));
    else
        FCGI_LOGF(FCGI_LOG_WARNING, "worker %d (pid %d) %s; starting another", index + 1, (int)worker->pid, how);
    // Cleared only after the messages above have used it; 0 is what marks the place as free to
    // start.
    worker->pid = 0;
    worker->serving = false;
}

// User and system time together, in microseconds: 1.5 s and 0.25 s give 1750000.
uint64_t usage_us(const struct rusage *usage)
{
    return (uint64_t)usage->ru_utime.tv_sec * 1000000u + (uint64_t)usage->ru_utime.tv_usec +
           (uint64_t)usage->ru_stime.tv_sec * 1000000u + (uint64_t)usage->ru_stime.tv_usec;
}

// Reaps every ended worker; gives how many are still running.
int reap(Supervisor *supervisor, bool stopping)
{
    int status = 0;
    pid_t pid;
    struct rusage usage;
    // Several ended children can share one pending SIGCHLD, so this goes on until wait4 has none
    // left to give.
    while ((pid = wait4(-1, &status, WNOHANG, &usage)) > 0) {
        for (int i = 0; i < supervisor->count; i++) {
            Worker *worker = &supervisor->workers[i];
            if (worker->pid != pid)
                continue;
            // -1 marks an end during the stop, 0 an ordinary exit, and a positive value the signal
            // that ended the worker.
            const int signal = stopping ? -1 : WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            fcgi_metrics_worker_ended(supervisor->metrics, 1 + i, usage_us(&usage), signal);
            if (stopping) {
                worker->pid = 0;
                worker->serving = false;
            } else {
                worker_ended(supervisor, i, status, fcgi_now_ms());
            }
        }
    }
    int running = 0;
    for (int i = 0; i < supervisor->count; i++)
        running += supervisor->workers[i].pid != 0;
    return running;
}

// A worker says it serves; the first of them makes the responder ready for
// systemd.
void worker_ready(Supervisor *supervisor, pid_t pid)
{
    for (int i = 0; i < supervisor->count; i++) {
        Worker *worker = &supervisor->workers[i];
        // Places without a process hold pid 0, so a sender id of 0 would otherwise match them.
        if (worker->pid != pid || pid == 0)
            continue;
        worker->serving = true;
        worker->start_failures = 0;
        if (!supervisor->told_ready) {
            supervisor->told_ready = true;
            fcgi_notify(supervisor->notifier, "READY=1");
        }
    }
}

// Whether no worker serves and every one has failed to start too often.
bool every_worker_fails(const Supervisor *supervisor)
{
    for (int i = 0; i < supervisor->count; i++) {
        const Worker *worker = &supervisor->workers[i];
        // One running worker is enough to go on, even if it has not yet said that it serves.
        if (worker->pid != 0 || worker->start_failures < FCGI_WORKER_START_FAILURES)
            return false;
    }
    return true;
}

// Stops every worker still running past the stop's bound.
void kill_the_rest(Supervisor *supervisor)
{
    for (int i = 0; i < supervisor->count; i++) {
        Worker *worker = &supervisor->workers[i];
        if (worker->pid == 0)
            continue;
        FCGI_LOGF(FCGI_LOG_WARNING, "worker %d (pid %d) did not stop in time; killing it", i + 1, (int)worker->pid);
        kill(worker->pid, SIGKILL);
        // This may block, since SIGKILL can be neither caught nor ignored; it also leaves no
        // zombie.
        waitpid(worker->pid, nullptr, 0);
        worker->pid = 0;
    }
}

// Runs the pool until it stops or gives up, and returns the parent's exit status.
int supervise(Supervisor *supervisor)
{
    for (int i = 0; i < supervisor->count; i++)
        start_worker(supervisor, i);

    bool stopping = false;
    int64_t deadline = 0;
    FcgiMetricsSlot *own = supervisor->metrics != nullptr ? &supervisor->metrics->slots[0] : nullptr;
    for (;;) {
        fcgi_metrics_refresh_self(own, 0);
        const int64_t now = fcgi_now_ms();
        // -1 lets poll sleep until a signal comes, which is right while all workers run. With
        // restarts due in 4000 and 1500 ms it becomes 1500.
        int64_t wait_ms = -1;
        for (int i = 0; i < supervisor->count && !stopping; i++) {
            if (supervisor->workers[i].pid != 0)
                continue;
            // An overdue restart must give 0, because a negative timeout would make poll wait
            // without end.
            const int64_t left = supervisor->workers[i].restart_at > now ? supervisor->workers[i].restart_at - now : 0;
            if (wait_ms < 0 || left < wait_ms)
                wait_ms = left;
        }
        if (stopping)
            wait_ms = deadline > now ? deadline - now : 0;
        struct pollfd ready = {supervisor->signal_fd, POLLIN, 0};
        poll(&ready, 1, (int)wait_ms);

        struct signalfd_siginfo info;
        // The descriptor is non-blocking, so the loop ends when the queue is empty; it also makes
        // poll's own result unnecessary.
        while (read(supervisor->signal_fd, &info, sizeof info) == (ssize_t)sizeof info) {
            if ((int)info.ssi_signo == FCGI_WORKER_READY_SIGNAL)
                worker_ready(supervisor, (pid_t)info.ssi_pid);
            // A second SIGTERM or SIGINT changes nothing, so repeated signals cannot push the
            // deadline back.
            if ((info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT) && !stopping) {
                stopping = true;
                deadline = fcgi_now_ms() + FCGI_STOP_TIMEOUT_MS + STOP_GRACE_MS;
                fcgi_notify(supervisor->notifier, "STOPPING=1");
                for (int i = 0; i < supervisor->count; i++)
                    if (supervisor->workers[i].pid != 0)
                        kill(supervisor->workers[i].pid, SIGTERM);
            }
        }
        // Reaping comes after the signals: a worker that reported ready and then ended at once is
        // first marked as serving, and so not counted as a failed start.
        const int running = reap(supervisor, stopping);
        if (stopping) {
            if (running == 0)
                return 0;
            if (fcgi_now_ms() >= deadline) {
                kill_the_rest(supervisor);
                return 1;
            }
            // Skips the restarts below, so no new worker appears during a stop.
            continue;
        }
        // Checked before the restarts: a lone worker that keeps failing is started four times,
        // with pauses of 1, 2 and 4 s between, and not a fifth.
        if (every_worker_fails(supervisor)) {
            FCGI_LOGF(FCGI_LOG_ERR, "every worker failed to start %d times in a row; giving up",
                      (int)FCGI_WORKER_START_FAILURES);
            return 1;
        }
        // Read afresh, as reap may have set restart_at later than `now`; a worker that ended after
        // a steady run is thus replaced in this same round.
        const int64_t later = fcgi_now_ms();
        for (int i = 0; i < supervisor->count; i++)
            if (supervisor->workers[i].pid == 0 && later >= supervisor->workers[i].restart_at)
                start_worker(supervisor, i);
    }
}

} // namespace

int fcgi_worker_count(void)
{
    const char *text = getenv("SUMORA_FCGI_WORKERS");
    if (text == nullptr || text[0] == '\0')
        return 1;
    long value = 0;
    const char *p = text;
    // Growth stops at 1000 or more, so a long run of digits cannot overflow: 99999999 stays at
    // 9999, still above the maximum and cut to 64 below.
    for (; *p >= '0' && *p <= '9'; p++)
        if (value < 1000)
            value = value * 10 + (*p - '0');
    // Signs, spaces and trailing characters all end here: "-3", " 8" and "8x" each give one
    // process.
    if (p == text || *p != '\0') {
        FCGI_LOGF(FCGI_LOG_WARNING, "SUMORA_FCGI_WORKERS=%s is no number of processes; one process serves", text);
        return 1;
    }
    if (value < 1 || value > FCGI_MAX_WORKERS) {
        const int used = value < 1 ? 1 : FCGI_MAX_WORKERS;
        FCGI_LOGF(FCGI_LOG_WARNING, "SUMORA_FCGI_WORKERS=%s is outside 1 to %d; %d serve", text, FCGI_MAX_WORKERS,
                  used);
        return used;
    }
    return (int)value;
}

int fcgi_run_workers(int listen_fd, Handler handler, int count, const FcgiNotifier *notifier, FcgiMetrics *metrics,
                     const FcgiOwnPaths *paths)
{
    static Supervisor supervisor;
    // Sets each pid, pause and failure count to 0, the state from which start_worker begins.
    memset(&supervisor, 0, sizeof supervisor);
    supervisor.count = count;
    supervisor.listen_fd = listen_fd;
    supervisor.handler = handler;
    supervisor.notifier = notifier;
    supervisor.metrics = metrics;
    supervisor.paths = paths;
    if (metrics != nullptr) {
        fcgi_gauge(&metrics->pool.workers_wanted, (uint32_t)count);
        fcgi_gauge(&metrics->slots[0].pid, (uint32_t)getpid());
    }

    sigset_t watched;
    sigemptyset(&watched);
    sigaddset(&watched, SIGTERM);
    sigaddset(&watched, SIGINT);
    sigaddset(&watched, SIGCHLD);
    sigaddset(&watched, FCGI_WORKER_READY_SIGNAL);
    // Blocked before the signalfd exists and before the first fork: an unblocked SIGTERM would end
    // the parent by its default action, and signals sent early now wait to be read.
    sigprocmask(SIG_BLOCK, &watched, nullptr);
    supervisor.signal_fd = signalfd(-1, &watched, SFD_NONBLOCK | SFD_CLOEXEC);
    if (supervisor.signal_fd < 0) {
        FCGI_LOGF(FCGI_LOG_ERR, "cannot watch signals and workers: %s", strerror(errno));
        return 1;
    }
    // Runs once the signalfd is open and before any worker is forked, so the workers start as
    // children of the already confined parent.
    const FcgiConfinement confinement = fcgi_confine(FCGI_CONFINE_SUPERVISOR);
    fcgi_report_confinement(&confinement);

    const int status = supervise(&supervisor);
    close(supervisor.signal_fd);
    return status;
}
