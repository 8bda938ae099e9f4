// The driver of the FastCGI responders. Started with a listening socket
// (from systemd's LISTEN_FDS, or on descriptor 0 as spawn-fcgi, lighttpd's
// bin-path and systemd's StandardInput=socket give it), a responder serves
// connection after connection on it in one process, or in
// SUMORA_FCGI_WORKERS processes. Started without one, it answers one request
// as a CGI program, exactly as its CGI twin would.
#include "fastcgi_loop.h"
#include "fastcgi_system.h"
#include "fastcgi_workers.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool is_listening_socket(int fd)
{
    int listening = 0;
    socklen_t size = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0)
        return false;
    return listening != 0;
}

// systemd's socket passing: LISTEN_PID names this process and LISTEN_FDS
// counts the sockets from descriptor 3 on; the first is taken. The variables
// are removed so that nothing started later takes them for its own.
int systemd_socket(void)
{
    const char *pid = getenv("LISTEN_PID");
    const char *fds = getenv("LISTEN_FDS");
    if (pid == nullptr || fds == nullptr)
        return -1;
    char *end = nullptr;
    const long listen_pid = strtol(pid, &end, 10);
    const bool pid_is_ours = *end == '\0' && listen_pid == (long)getpid();
    const long count = strtol(fds, &end, 10);
    const bool ours = pid_is_ours && *end == '\0' && count >= 1;
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    return ours && is_listening_socket(3) ? 3 : -1;
}

// Descriptor 0 is a listening socket when a server, spawn-fcgi or a service
// manager started the responder; a web server running it as a CGI program
// passes a pipe or a connected socket there, or nothing at all.
int listening_socket(void)
{
    int fd = systemd_socket();
    if (fd >= 0)
        return fd;
    return is_listening_socket(0) ? 0 : -1;
}

// The status and ping paths from the environment, and the area the pool's
// processes count in, mapped before any of them starts.
FcgiMetrics *pool_figures(FcgiOwnPaths *paths)
{
    const char *const names[2] = {"SUMORA_FCGI_STATUS_PATH", "SUMORA_FCGI_PING_PATH"};
    char *const into[2] = {paths->status, paths->ping};
    for (int i = 0; i < 2; i++)
        if (!fcgi_own_path_set(into[i], getenv(names[i])))
            FCGI_LOGF(FCGI_LOG_WARNING, "%s=%s is no path (one beginning with /, shorter than %d bytes); it is off",
                      names[i], getenv(names[i]), (int)FCGI_PATH_MAX);
    FcgiMetrics *metrics = fcgi_metrics_map();
    if (metrics == nullptr && SUMORA_FCGI_METRICS)
        FCGI_LOGF(FCGI_LOG_WARNING, "cannot map the pool's figures: %s; nothing is counted, no status is answered",
                  strerror(errno));
    if (metrics == nullptr && (paths->status[0] != '\0' || paths->ping[0] != '\0') && !SUMORA_FCGI_METRICS)
        FCGI_LOGF(FCGI_LOG_WARNING, "this build counts nothing; the status and ping paths are off");
    return metrics;
}

} // namespace

// A sanitizer build's leak check at exit stops the process's threads with
// calls that no confined responder may make (clone, ptrace); the responders
// take nothing from the heap, so there is nothing for it to find.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char *__lsan_default_options(void)
{
    return "detect_leaks=0";
}
#endif

void serve(Handler handler)
{
    const int listen_fd = listening_socket();
    if (listen_fd < 0)
        answer_cgi_request(handler);

    // A server that goes away mid-answer must not end the responder; sends
    // say MSG_NOSIGNAL as well.
    signal(SIGPIPE, SIG_IGN);
    // Stops and ended workers are read from a signalfd: the signals are
    // blocked, so a stop is a state of the loop, never an interruption.
    sigset_t handled;
    sigemptyset(&handled);
    sigaddset(&handled, SIGTERM);
    sigaddset(&handled, SIGINT);
    sigaddset(&handled, SIGCHLD);
    sigprocmask(SIG_BLOCK, &handled, nullptr);
    // Several processes wait on the one socket: a connection another took
    // first must find accept() returning at once, not blocking.
    fcntl(listen_fd, F_SETFL, fcntl(listen_fd, F_GETFL) | O_NONBLOCK);

    // Only the responder's first process speaks to systemd.
    static FcgiNotifier notifier;
    fcgi_notifier_open(&notifier);
    const int count = fcgi_worker_count();
    static FcgiOwnPaths paths;
    FcgiMetrics *metrics = pool_figures(&paths);
    if (count > 1)
        exit(fcgi_run_workers(listen_fd, handler, count, &notifier, metrics, &paths));
    if (metrics != nullptr) {
        fcgi_gauge(&metrics->pool.workers_wanted, 1);
        fcgi_count(&metrics->pool.workers_started);
    }
    const FcgiLoopSetup setup = {listen_fd, handler, &notifier, false, metrics, 0, &paths};
    exit(fcgi_run_loop(&setup));
}
