// The images' first process (PID 1). It starts the servers named on its
// command line, each leading a process group of its own, reaps every process
// that ends in the container, and stops the servers gracefully:
//
//   init PROGRAM ARG... [-- PROGRAM ARG...]...
//   e.g. init /usr/sbin/lighttpd -D -f back.conf -- /usr/sbin/lighttpd -D -f front.conf
//
// On SIGTERM (podman stop, Kubernetes) or SIGINT (Ctrl-C) the servers are
// stopped one at a time, the last started first: its leader gets SIGINT,
// lighttpd's graceful stop (it closes its listening socket and idle
// connections, finishes every request already begun, then exits), and the
// next server is stopped only once every process of that group has ended.
// So a front server still reaches the server behind it while it finishes
// its requests, and a lighttpd whose first process exits before its workers
// is waited for all the same. The exit status is 0 when the stop was asked
// for and every server exited 0.
//
// A server that ends without being asked is a failure: the others are
// stopped the same way and init exits with that server's status (128 plus
// the signal's number when a signal ended it), so the platform restarts the
// container. Waits have no time limit of their own: the platform's grace
// period (podman stop -t, terminationGracePeriodSeconds) ends in SIGKILL,
// and lighttpd bounds its own graceful stop.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static const int MAX_SERVERS = 4;
static const int MAX_ARGS = 31;

struct Server {
    char *argv[MAX_ARGS + 1];
    pid_t leader;     // also the process group's id
    bool leader_ended;
    int status;       // the leader's wait status, once ended
    bool signalled;   // the stop signal was sent
    bool gone;        // no process of the group is left
};

static int usage()
{
    fprintf(stderr, "usage: init PROGRAM ARG... [-- PROGRAM ARG...]... (at most %d servers of %d arguments)\n",
            MAX_SERVERS, MAX_ARGS);
    return 2;
}

// Splits argv at each "--" into the servers' command lines; false when a
// line is empty or too long, or there are too many.
static bool parse_servers(int argc, char **argv, Server *servers, int *count)
{
    *count = 0;
    int args = 0;
    for (int i = 1; i <= argc; ++i) {
        bool end = i == argc || strcmp(argv[i], "--") == 0;
        if (end) {
            if (args == 0 || *count == MAX_SERVERS)
                return false;
            servers[*count].argv[args] = nullptr;
            ++*count;
            args = 0;
            continue;
        }
        if (args == MAX_ARGS)
            return false;
        servers[*count].argv[args++] = argv[i];
    }
    return true;
}

// The exit status a wait status stands for, as a shell reports it.
static int exit_code(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 1;
}

static pid_t start(Server *server, const sigset_t *original_mask)
{
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        sigprocmask(SIG_SETMASK, original_mask, nullptr);
        execv(server->argv[0], server->argv);
        fprintf(stderr, "init: cannot run %s: %s\n", server->argv[0], strerror(errno));
        _exit(127);
    }
    if (pid > 0)
        setpgid(pid, pid);  // also here, so that the group exists before any signal is sent to it
    return pid;
}

// Reaps every process that has ended, the servers' leaders among them.
static void reap(Server *servers, int count)
{
    int status = 0;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        for (int i = 0; i < count; ++i) {
            if (servers[i].leader == pid) {
                servers[i].leader_ended = true;
                servers[i].status = status;
            }
        }
    }
}

static bool group_gone(const Server *server)
{
    return kill(-server->leader, 0) != 0 && errno == ESRCH;
}

// Sends the stop to the last server still running, unless it already has
// it; false when every server's group has ended.
static bool stop_next(Server *servers, int count)
{
    for (int i = count - 1; i >= 0; --i) {
        Server *server = &servers[i];
        if (server->gone)
            continue;
        if (server->leader_ended && group_gone(server)) {
            server->gone = true;
            continue;
        }
        if (!server->signalled) {
            server->signalled = true;
            // The leader passes the stop on to its own workers. Processes
            // left in a group whose leader has ended are ended outright.
            if (!server->leader_ended)
                kill(server->leader, SIGINT);
            else
                kill(-server->leader, SIGTERM);
        }
        return true;
    }
    return false;
}

int main(int argc, char **argv)
{
    static Server servers[MAX_SERVERS];
    int count = 0;
    if (!parse_servers(argc, argv, servers, &count))
        return usage();

    // Outside a container init is not PID 1: orphaned workers still come
    // back to it to be reaped and waited for.
    prctl(PR_SET_CHILD_SUBREAPER, 1);

    sigset_t handled, original_mask;
    sigemptyset(&handled);
    sigaddset(&handled, SIGTERM);
    sigaddset(&handled, SIGINT);
    sigaddset(&handled, SIGCHLD);
    sigprocmask(SIG_BLOCK, &handled, &original_mask);

    bool stopping = false;
    int failure = 0;  // the status of the first server that ended unasked
    for (int i = 0; i < count; ++i) {
        servers[i].leader = start(&servers[i], &original_mask);
        if (servers[i].leader < 0) {
            fprintf(stderr, "init: cannot start %s: %s\n", servers[i].argv[0], strerror(errno));
            failure = 1;
            stopping = true;
            count = i;
            break;
        }
    }

    for (;;) {
        reap(servers, count);
        for (int i = 0; i < count && failure == 0; ++i) {
            if (servers[i].leader_ended && !servers[i].signalled) {
                // The whole command line: the images run one program twice.
                fprintf(stderr, "init:");
                for (char **arg = servers[i].argv; *arg; ++arg)
                    fprintf(stderr, " %s", *arg);
                fprintf(stderr, " ended with status %d; stopping the others\n", exit_code(servers[i].status));
                failure = exit_code(servers[i].status);
                if (failure == 0)
                    failure = 1;
                stopping = true;
            }
        }
        if (stopping && !stop_next(servers, count))
            break;
        // A group's last worker may end without a signal reaching init (its
        // parent reaps it), so a stop in progress looks again every 100 ms.
        struct timespec wait = {stopping ? 0 : 1, stopping ? 100000000L : 0};
        siginfo_t info;
        int signal_number = sigtimedwait(&handled, &info, &wait);
        if (signal_number == SIGTERM || signal_number == SIGINT)
            stopping = true;
    }
    if (failure != 0)
        return failure;
    for (int i = 0; i < count; ++i) {
        if (exit_code(servers[i].status) != 0)
            return exit_code(servers[i].status);
    }
    return 0;
}
