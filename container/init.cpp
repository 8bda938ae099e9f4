// The images' first process (PID 1). It starts the servers named on its
// command line, each process leading a process group of its own, reaps every
// process that ends in the container, and stops the servers gracefully:
//
//   init [--stop-timeout SECONDS] [OPTION...] PROGRAM ARG... [-- [OPTION...] PROGRAM ARG...]...
//   e.g. init /usr/sbin/lighttpd -D -f back.conf -- /usr/sbin/lighttpd -D -f front.conf
//
// Each server's own options, before its program:
//   --listen HOST:PORT   init opens a TCP listening socket there (IPv4, or
//                        [IPv6]) and passes it as systemd does: descriptor 3,
//                        LISTEN_FDS=1 and LISTEN_PID the process's own PID.
//                        init keeps no copy, so once every process of the
//                        server has closed it, a new client is refused.
//   --per-cpu            the program is started once per CPU init may use,
//                        each process a group of its own, all on the one
//                        socket. The CPUs counted are those of the affinity
//                        mask (sched_getaffinity), fewer when the cgroup's CPU
//                        quota (cgroup v2 cpu.max, v1 cpu.cfs_quota_us over
//                        cpu.cfs_period_us, the smallest from the process's
//                        cgroup up to the mount's root) is lower, rounded up,
//                        and at most 16.
//   --env-cpus NAME      NAME holds that number of CPUs in the environment of
//                        the server's processes.
//   --env-share NAME=TOTAL  NAME holds TOTAL divided among the server's
//                        processes, rounded down and at least 1 (so a
//                        server's processes together take at most TOTAL).
//
// On SIGTERM (podman stop, Kubernetes) or SIGINT (Ctrl-C) the servers are
// stopped one at a time, the last started first: every process of it gets
// SIGINT, lighttpd's and the FastCGI responders' graceful stop (they close
// their listening socket and idle connections, finish every request already
// begun, then exit), and the next server is stopped only once every process
// of that server's groups has ended. So a front server still reaches the
// servers behind it while it finishes its requests, and a lighttpd whose
// first process exits before its workers is waited for all the same.
//
// Once a group's leader has been reaped, the members it left get SIGTERM,
// once: nothing else would ask them to stop. The stop is bounded: a second
// stop signal while stopping, or --stop-timeout seconds after the stop began
// (default 12: the Kubernetes example's pre-stop pause of 5 s plus 12 s stays
// within its terminationGracePeriodSeconds of 20, before the kubelet's
// SIGKILL), sends SIGKILL to every group and to every other process left as
// init's child (orphans come back to init: it is a subreaper), then init
// exits.
//
// The exit status:
//   0        the stop was asked for and every server exited 0
//   N        a server ended without being asked: the others were stopped and
//            N is that server's status (128 plus the signal's number when a
//            signal ended it), so the platform restarts the container; also
//            when the stop that followed had to be forced
//   124      the stop was forced by the bound (as timeout(1) reports it)
//   128+S    the stop was forced by a second stop signal S, as a shell reports
//            a process that signal ended (143 for SIGTERM, 130 for SIGINT)
//   1        a server could not be started (its socket could not be opened,
//            or fork failed); 127 when its program could not be run
//   2        the command line is wrong
// Otherwise a server's non-zero status after an asked stop is init's.
// Each forced stop is also said in a line on standard error.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "init_cpus.h"
#include "init_read.h"
#include "init_servers.h"

// Entries of the environment passed on to the servers, beside init's own.
static const int MAX_ENVIRONMENT = 256;
static const long DEFAULT_STOP_TIMEOUT = 12;
static const int EXIT_BOUND = 124;
// The descriptor systemd's socket passing puts the first socket on.
static const int LISTEN_FD = 3;

// ---- starting ---------------------------------------------------------------

// A TCP listening socket on HOST:PORT or [HOST]:PORT, closed when a program
// is run (each process gets its own copy on descriptor 3); -1 when it cannot
// be had, with the reason said.
static int open_listening_socket(const char *address)
{
    char host[64];
    const char *colon = strrchr(address, ':');
    const long port = colon ? number(colon + 1, 1, 65535) : -1;
    size_t host_length = colon ? (size_t)(colon - address) : 0;
    const char *host_start = address;
    const bool v6 = host_length >= 2 && address[0] == '[' && address[host_length - 1] == ']';
    if (v6) {
        host_start = address + 1;
        host_length -= 2;
    }
    if (port < 0 || host_length == 0 || host_length >= sizeof host) {
        fprintf(stderr, "init: %s is no HOST:PORT to listen on\n", address);
        return -1;
    }
    memcpy(host, host_start, host_length);
    host[host_length] = '\0';

    struct sockaddr_storage storage;
    memset(&storage, 0, sizeof storage);
    socklen_t size = 0;
    if (v6) {
        struct sockaddr_in6 *in6 = reinterpret_cast<struct sockaddr_in6 *>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons((uint16_t)port);
        if (inet_pton(AF_INET6, host, &in6->sin6_addr) != 1)
            size = 0;
        else
            size = sizeof *in6;
    } else {
        struct sockaddr_in *in4 = reinterpret_cast<struct sockaddr_in *>(&storage);
        in4->sin_family = AF_INET;
        in4->sin_port = htons((uint16_t)port);
        if (inet_pton(AF_INET, host, &in4->sin_addr) == 1)
            size = sizeof *in4;
    }
    if (size == 0) {
        fprintf(stderr, "init: %s is no IPv4 address or [IPv6] address to listen on\n", host);
        return -1;
    }
    const int fd = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    // The kernel queues this many connections beyond what the servers have
    // taken (it caps it at net.core.somaxconn), as lighttpd's own
    // server.listen-backlog would.
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(fd, reinterpret_cast<struct sockaddr *>(&storage), size) != 0 || listen(fd, 4096) != 0) {
        fprintf(stderr, "init: cannot listen on %s: %s\n", address, strerror(errno));
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

// The environment a server's process is run with: init's own, less the
// socket passing's variables and those the server's options set, plus those.
// Built in the child, which has its own copy of these buffers.
static char **server_environment(const Server *server, int cpus, bool socket_passed)
{
    static char *entries[MAX_ENVIRONMENT + 5];
    static char listen_pid[32], cpus_entry[MAX_NAME + 16], share_entry[MAX_NAME + 16];
    static char listen_fds[] = "LISTEN_FDS=1";
    const char *own_names[2] = {server->env_cpus, server->env_share};
    int used = 0;
    for (char **entry = environ; *entry && used < MAX_ENVIRONMENT; ++entry) {
        if (strncmp(*entry, "LISTEN_PID=", 11) == 0 || strncmp(*entry, "LISTEN_FDS=", 11) == 0 ||
            strncmp(*entry, "LISTEN_FDNAMES=", 15) == 0)
            continue;
        bool replaced = false;
        for (const char *name : own_names) {
            if (name == nullptr)
                continue;
            const size_t length = strcspn(name, "=");
            replaced = replaced || (strncmp(*entry, name, length) == 0 && (*entry)[length] == '=');
        }
        if (!replaced)
            entries[used++] = *entry;
    }
    if (socket_passed) {
        snprintf(listen_pid, sizeof listen_pid, "LISTEN_PID=%ld", (long)getpid());
        entries[used++] = listen_pid;
        entries[used++] = listen_fds;
    }
    if (server->env_cpus) {
        snprintf(cpus_entry, sizeof cpus_entry, "%s=%d", server->env_cpus, cpus);
        entries[used++] = cpus_entry;
    }
    if (server->env_share) {
        long share = server->share_total / server->count;
        snprintf(share_entry, sizeof share_entry, "%.*s=%ld", (int)strcspn(server->env_share, "="),
                 server->env_share, share < 1 ? 1 : share);
        entries[used++] = share_entry;
    }
    entries[used] = nullptr;
    return entries;
}

static pid_t start(const Server *server, int listen_fd, int cpus, const sigset_t *original_mask)
{
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        sigprocmask(SIG_SETMASK, original_mask, nullptr);
        if (listen_fd >= 0) {
            // dup2 onto the same descriptor would keep close-on-exec.
            if (listen_fd == LISTEN_FD ? fcntl(LISTEN_FD, F_SETFD, 0) != 0 : dup2(listen_fd, LISTEN_FD) != LISTEN_FD) {
                fprintf(stderr, "init: cannot pass the socket to %s: %s\n", server->argv[0], strerror(errno));
                _exit(127);
            }
        }
        execve(server->argv[0], server->argv, server_environment(server, cpus, listen_fd >= 0));
        fprintf(stderr, "init: cannot run %s: %s\n", server->argv[0], strerror(errno));
        _exit(127);
    }
    if (pid > 0)
        setpgid(pid, pid);  // also here, so that the group exists before any signal is sent to it
    return pid;
}

// ---- waiting and stopping -----------------------------------------------------

// The exit status a wait status stands for, as a shell reports it.
static int exit_code(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 1;
}

static bool group_gone(const Process *process)
{
    return kill(-process->leader, 0) != 0 && errno == ESRCH;
}

// Reaps every process that has ended, the groups' leaders among them; the
// members a reaped leader left get SIGTERM, once.
static void reap(Server *servers, int count)
{
    int status = 0;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        for (int i = 0; i < count; ++i) {
            for (int p = 0; p < servers[i].count; ++p) {
                Process *process = &servers[i].processes[p];
                if (process->leader != pid)
                    continue;
                process->leader_ended = true;
                process->status = status;
            }
        }
    }
    for (int i = 0; i < count; ++i) {
        for (int p = 0; p < servers[i].count; ++p) {
            Process *process = &servers[i].processes[p];
            if (process->leader_ended && !process->members_told && !process->gone) {
                process->members_told = true;
                // The group's id stays taken while a member lives, so this
                // reaches no other process's group.
                if (!group_gone(process))
                    kill(-process->leader, SIGTERM);
                else
                    process->gone = true;
            }
        }
    }
}

static bool server_gone(Server *server)
{
    bool gone = true;
    for (int p = 0; p < server->count; ++p) {
        Process *process = &server->processes[p];
        if (!process->gone && process->leader_ended && group_gone(process))
            process->gone = true;
        gone = gone && process->gone;
    }
    return gone;
}

// Sends the stop to every process of the last server still running, unless
// it already has it; false when every server's groups have ended.
static bool stop_next(Server *servers, int count)
{
    for (int i = count - 1; i >= 0; --i) {
        Server *server = &servers[i];
        if (server_gone(server))
            continue;
        for (int p = 0; p < server->count; ++p) {
            Process *process = &server->processes[p];
            // The leader passes the stop on to its own workers; one already
            // reaped is not signalled (its PID may be another's by now), and
            // the members it left had SIGTERM when it was reaped.
            if (!process->signalled && !process->leader_ended)
                kill(process->leader, SIGINT);
            process->signalled = true;
        }
        return true;
    }
    return false;
}

static long long now_ms()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// Sends SIGKILL to init's own children (orphans reparented to init among
// them), listed by the kernel; gives how many it found.
static int kill_children()
{
    static char path[64];
    static char text[8192];
    snprintf(path, sizeof path, "/proc/self/task/%ld/children", (long)getpid());
    if (!read_small_file(path, text, sizeof text))
        return 0;
    int found = 0;
    for (char *p = text; *p;) {
        char *end = nullptr;
        const long pid = strtol(p, &end, 10);
        if (end == p)
            break;
        // An unreaped child's PID stays its own, so this reaches nobody else.
        if (pid > 1) {
            kill((pid_t)pid, SIGKILL);
            ++found;
        }
        p = end;
    }
    return found;
}

// The forced end: SIGKILL to every group still there and to every child of
// init, again for orphans that come back to init as their parents die,
// until none is left or 2 s have passed.
static void kill_everything(Server *servers, int count, const sigset_t *handled)
{
    const long long deadline = now_ms() + 2000;
    for (int round = 0; round < 200; ++round) {
        reap(servers, count);
        bool left = false;
        for (int i = 0; i < count; ++i) {
            for (int p = 0; p < servers[i].count; ++p) {
                Process *process = &servers[i].processes[p];
                if (process->gone || (process->leader_ended && group_gone(process))) {
                    process->gone = true;
                    continue;
                }
                kill(-process->leader, SIGKILL);
                left = true;
            }
        }
        if (kill_children() > 0)
            left = true;
        if (!left || now_ms() >= deadline)
            return;
        struct timespec wait = {0, 10000000L};
        siginfo_t info;
        sigtimedwait(handled, &info, &wait);
    }
}

int main(int argc, char **argv)
{
    static Server servers[MAX_SERVERS];
    int count = 0;
    long stop_timeout = DEFAULT_STOP_TIMEOUT;
    if (!parse_command_line(argc, argv, &stop_timeout, servers, &count))
        return usage();
    int environment_size = 0;
    for (char **entry = environ; *entry; ++entry)
        ++environment_size;
    if (environment_size > MAX_ENVIRONMENT) {
        fprintf(stderr, "init: an environment of %d entries is more than the %d passed on\n", environment_size,
                MAX_ENVIRONMENT);
        return 2;
    }

    // Outside a container init is not PID 1: orphaned workers still come
    // back to it to be reaped and waited for. qemu-user does not pass this
    // on; orphans then go to the machine's init, out of this one's reach.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 && getpid() != 1)
        fprintf(stderr, "init: cannot be a subreaper (%s): orphans go to the machine's init\n", strerror(errno));

    sigset_t handled, original_mask;
    sigemptyset(&handled);
    sigaddset(&handled, SIGTERM);
    sigaddset(&handled, SIGINT);
    sigaddset(&handled, SIGCHLD);
    sigprocmask(SIG_BLOCK, &handled, &original_mask);

    const int cpus = cpus_available(MAX_CPUS);
    bool stopping = false;
    long long stop_deadline = 0;
    int failure = 0;  // the status of the first server that ended unasked
    int started = 0;
    for (; started < count; ++started) {
        Server *server = &servers[started];
        const int listen_fd = server->listen ? open_listening_socket(server->listen) : -1;
        const int wanted = server->per_cpu ? cpus : 1;
        server->count = wanted;  // what --env-share divides by
        if (server->listen && listen_fd < 0) {
            server->count = 0;
            failure = 1;
            break;
        }
        int forked = 0;
        for (; forked < wanted; ++forked) {
            const pid_t pid = start(server, listen_fd, cpus, &original_mask);
            if (pid < 0) {
                fprintf(stderr, "init: cannot start %s: %s\n", server->argv[0], strerror(errno));
                failure = 1;
                break;
            }
            server->processes[forked].leader = pid;
        }
        server->count = forked;
        // The processes hold the socket now; init keeps none, so that a
        // stopped server's socket closes and new clients are refused.
        if (listen_fd >= 0)
            close(listen_fd);
        if (failure != 0) {
            ++started;
            break;
        }
    }
    count = started;
    if (failure != 0) {
        stopping = true;
        stop_deadline = now_ms() + stop_timeout * 1000;
    }

    int forced_by = 0;  // the exit status of a forced stop
    for (;;) {
        reap(servers, count);
        for (int i = 0; i < count && failure == 0; ++i) {
            for (int p = 0; p < servers[i].count && failure == 0; ++p) {
                const Process *process = &servers[i].processes[p];
                if (!process->leader_ended || process->signalled)
                    continue;
                // The whole command line: the images run one program twice.
                fprintf(stderr, "init:");
                for (char *const *arg = servers[i].argv; *arg; ++arg)
                    fprintf(stderr, " %s", *arg);
                fprintf(stderr, " ended with status %d; stopping the others\n", exit_code(process->status));
                failure = exit_code(process->status);
                if (failure == 0)
                    failure = 1;
                if (!stopping)
                    stop_deadline = now_ms() + stop_timeout * 1000;
                stopping = true;
            }
        }
        if (stopping && !stop_next(servers, count))
            break;
        if (stopping && now_ms() >= stop_deadline) {
            fprintf(stderr, "init: the stop took more than %ld s; killing every process left\n", stop_timeout);
            forced_by = EXIT_BOUND;
            break;
        }
        // A group's last worker may end without a signal reaching init (its
        // parent reaps it), so a stop in progress looks again every 100 ms,
        // or at the bound if that comes sooner.
        long long wait_ms = stopping ? 100 : 1000;
        if (stopping && stop_deadline - now_ms() < wait_ms)
            wait_ms = stop_deadline - now_ms();
        if (wait_ms < 0)
            wait_ms = 0;
        struct timespec wait = {(time_t)(wait_ms / 1000), (long)(wait_ms % 1000) * 1000000L};
        siginfo_t info;
        const int signal_number = sigtimedwait(&handled, &info, &wait);
        if (signal_number == SIGTERM || signal_number == SIGINT) {
            if (stopping) {
                fprintf(stderr, "init: a second %s while stopping; killing every process left\n",
                        signal_number == SIGTERM ? "SIGTERM" : "SIGINT");
                forced_by = 128 + signal_number;
                break;
            }
            stopping = true;
            stop_deadline = now_ms() + stop_timeout * 1000;
        }
    }
    if (forced_by != 0)
        kill_everything(servers, count, &handled);
    if (failure != 0)
        return failure;
    if (forced_by != 0)
        return forced_by;
    for (int i = 0; i < count; ++i) {
        for (int p = 0; p < servers[i].count; ++p) {
            if (exit_code(servers[i].processes[p].status) != 0)
                return exit_code(servers[i].processes[p].status);
        }
    }
    return 0;
}
