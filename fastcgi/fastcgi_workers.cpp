#include "fastcgi_workers.h"

#include "fastcgi_loop.h"
#include "fastcgi_system.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A worker that lived less than this is started again only after it.
const int64_t RESTART_BACKOFF_MS = 1000;
// What the parent allows its workers beyond their own stop bound.
const int64_t STOP_GRACE_MS = 1000;

struct Worker {
    pid_t pid; // 0 while not running
    int64_t started_ms;
    int64_t restart_at;
};

Worker workers[FCGI_MAX_WORKERS];

void start_worker(int index, int listen_fd, int signal_fd, Handler handler)
{
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        FCGI_LOGF(FCGI_LOG_ERR, "cannot start worker %d: %s", index + 1, strerror(errno));
        workers[index].restart_at = fcgi_now_ms() + RESTART_BACKOFF_MS;
        return;
    }
    if (pid == 0) {
        // A worker outlives no parent: a parent gone for good (killed)
        // stops its workers as SIGTERM would.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(0);
        close(signal_fd);
        // Only the parent speaks to systemd.
        unsetenv("NOTIFY_SOCKET");
        _exit(fcgi_run_loop(listen_fd, handler, false));
    }
    workers[index].pid = pid;
    workers[index].started_ms = fcgi_now_ms();
}

void report_end(int index, int status)
{
    if (WIFSIGNALED(status))
        FCGI_LOGF(FCGI_LOG_WARNING, "worker %d (pid %d) was ended by signal %d; starting another", index + 1,
                 (int)workers[index].pid, WTERMSIG(status));
    else
        FCGI_LOGF(FCGI_LOG_WARNING, "worker %d (pid %d) exited with status %d; starting another", index + 1,
                 (int)workers[index].pid, WEXITSTATUS(status));
}

// Reaps every ended worker; gives how many are still running.
int reap(int count, bool stopping)
{
    int status = 0;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        for (int i = 0; i < count; i++) {
            if (workers[i].pid != pid)
                continue;
            const int64_t now = fcgi_now_ms();
            if (!stopping)
                report_end(i, status);
            workers[i].restart_at = now - workers[i].started_ms < RESTART_BACKOFF_MS ? now + RESTART_BACKOFF_MS : now;
            workers[i].pid = 0;
        }
    }
    int running = 0;
    for (int i = 0; i < count; i++)
        running += workers[i].pid != 0;
    return running;
}

} // namespace

int fcgi_worker_count(void)
{
    const char *text = getenv("SUMORA_FCGI_WORKERS");
    if (text == nullptr || text[0] == '\0')
        return 1;
    long value = 0;
    const char *p = text;
    for (; *p >= '0' && *p <= '9'; p++)
        if (value < 1000)
            value = value * 10 + (*p - '0');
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

int fcgi_run_workers(int listen_fd, Handler handler, int count)
{
    sigset_t watched;
    sigemptyset(&watched);
    sigaddset(&watched, SIGTERM);
    sigaddset(&watched, SIGINT);
    sigaddset(&watched, SIGCHLD);
    const int signal_fd = signalfd(-1, &watched, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signal_fd < 0) {
        FCGI_LOGF(FCGI_LOG_ERR, "cannot watch signals: %s", strerror(errno));
        return 1;
    }
    for (int i = 0; i < count; i++)
        start_worker(i, listen_fd, signal_fd, handler);
    fcgi_notify("READY=1");

    bool stopping = false;
    int64_t deadline = 0;
    for (;;) {
        const int64_t now = fcgi_now_ms();
        int64_t wait_ms = -1;
        for (int i = 0; i < count && !stopping; i++)
            if (workers[i].pid == 0) {
                int64_t left = workers[i].restart_at - now;
                if (left < 0)
                    left = 0;
                if (wait_ms < 0 || left < wait_ms)
                    wait_ms = left;
            }
        if (stopping)
            wait_ms = deadline > now ? deadline - now : 0;
        struct pollfd ready = {signal_fd, POLLIN, 0};
        poll(&ready, 1, (int)wait_ms);

        struct signalfd_siginfo info;
        while (read(signal_fd, &info, sizeof info) == (ssize_t)sizeof info) {
            if ((info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT) && !stopping) {
                stopping = true;
                deadline = fcgi_now_ms() + FCGI_STOP_TIMEOUT_MS + STOP_GRACE_MS;
                fcgi_notify("STOPPING=1");
                for (int i = 0; i < count; i++)
                    if (workers[i].pid != 0)
                        kill(workers[i].pid, SIGTERM);
            }
        }
        const int running = reap(count, stopping);
        if (stopping) {
            if (running == 0)
                break;
            if (fcgi_now_ms() >= deadline) {
                for (int i = 0; i < count; i++) {
                    if (workers[i].pid == 0)
                        continue;
                    FCGI_LOGF(FCGI_LOG_WARNING, "worker %d (pid %d) did not stop in time; killing it", i + 1,
                             (int)workers[i].pid);
                    kill(workers[i].pid, SIGKILL);
                    waitpid(workers[i].pid, nullptr, 0);
                    workers[i].pid = 0;
                }
                close(signal_fd);
                return 1;
            }
            continue;
        }
        const int64_t later = fcgi_now_ms();
        for (int i = 0; i < count; i++)
            if (workers[i].pid == 0 && later >= workers[i].restart_at)
                start_worker(i, listen_fd, signal_fd, handler);
    }
    close(signal_fd);
    return 0;
}
