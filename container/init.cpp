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
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static const int MAX_SERVERS = 8;
static const int MAX_ARGS = 31;
static const int MAX_CPUS = 16;
// Entries of the environment passed on to the servers, beside init's own.
static const int MAX_ENVIRONMENT = 256;
static const int MAX_NAME = 64;
static const long MAX_STOP_TIMEOUT = 86400;
static const long DEFAULT_STOP_TIMEOUT = 12;
static const int EXIT_BOUND = 124;
// The descriptor systemd's socket passing puts the first socket on.
static const int LISTEN_FD = 3;

struct Process {
    pid_t leader;        // also the process group's id
    bool leader_ended;   // reaped
    int status;          // the leader's wait status, once ended
    bool signalled;      // the stop signal was sent
    bool members_told;   // the members the leader left got SIGTERM
    bool gone;           // no process of the group is left
};

struct Server {
    const char *listen;      // HOST:PORT, or none
    const char *env_cpus;    // NAME, or none
    const char *env_share;   // NAME=TOTAL, or none
    long share_total;
    char *argv[MAX_ARGS + 1];
    int count;               // processes started
    Process processes[MAX_CPUS];
    bool per_cpu;
};

static int usage()
{
    fprintf(stderr,
            "usage: init [--stop-timeout SECONDS] [--listen HOST:PORT] [--per-cpu] [--env-cpus NAME]"
            " [--env-share NAME=TOTAL] PROGRAM ARG... [-- [OPTION...] PROGRAM ARG...]..."
            " (at most %d servers of %d arguments)\n",
            MAX_SERVERS, MAX_ARGS);
    return 2;
}

// A whole decimal number from low to high, or -1.
static long number(const char *text, long low, long high)
{
    long value = 0;
    const char *p = text;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > high)
            return -1;
    }
    if (p == text || *p != '\0' || value < low)
        return -1;
    return value;
}

// An environment variable's name: letters, digits and '_', not too long.
static bool valid_name(const char *name, size_t length)
{
    if (length == 0 || length > (size_t)MAX_NAME)
        return false;
    for (size_t i = 0; i < length; ++i) {
        const char c = name[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    }
    return true;
}

// Takes one of a server's options at argv[*i]; false when it is none or its
// value is wrong (the caller tells which by what follows).
static bool server_option(int argc, char **argv, int *i, Server *server, bool *bad)
{
    const char *option = argv[*i];
    const bool takes_value = strcmp(option, "--listen") == 0 || strcmp(option, "--env-cpus") == 0 ||
                             strcmp(option, "--env-share") == 0;
    if (strcmp(option, "--per-cpu") == 0) {
        server->per_cpu = true;
        return true;
    }
    if (!takes_value)
        return false;
    if (*i + 1 >= argc) {
        *bad = true;
        return false;
    }
    const char *value = argv[++*i];
    if (strcmp(option, "--listen") == 0) {
        server->listen = value;
    } else if (strcmp(option, "--env-cpus") == 0) {
        if (!valid_name(value, strlen(value)))
            *bad = true;
        server->env_cpus = value;
    } else {
        const char *equals = strchr(value, '=');
        if (equals == nullptr || !valid_name(value, (size_t)(equals - value)) ||
            (server->share_total = number(equals + 1, 1, 1000000)) < 0)
            *bad = true;
        server->env_share = value;
    }
    return !*bad;
}

// Splits argv at each "--" into the servers' options and command lines;
// false when a line is empty or too long, an option is wrong, or there are
// too many.
static bool parse_command_line(int argc, char **argv, long *stop_timeout, Server *servers, int *count)
{
    *count = 0;
    int i = 1;
    if (i < argc && strcmp(argv[i], "--stop-timeout") == 0) {
        if (i + 1 >= argc || (*stop_timeout = number(argv[i + 1], 1, MAX_STOP_TIMEOUT)) < 0)
            return false;
        i += 2;
    }
    int args = 0;
    for (; i <= argc; ++i) {
        const bool end = i == argc || strcmp(argv[i], "--") == 0;
        if (end) {
            if (args == 0 || *count == MAX_SERVERS)
                return false;
            servers[*count].argv[args] = nullptr;
            ++*count;
            args = 0;
            continue;
        }
        if (*count == MAX_SERVERS)
            return false;
        if (args == 0 && strncmp(argv[i], "--", 2) == 0) {
            bool bad = false;
            if (server_option(argc, argv, &i, &servers[*count], &bad))
                continue;
            return false;  // a wrong value, or an option init does not know
        }
        if (args == MAX_ARGS)
            return false;
        servers[*count].argv[args++] = argv[i];
    }
    return true;
}

// ---- how many CPUs init may use -------------------------------------------

// Reads a small file whole into buffer, NUL-terminated; false when it cannot.
static bool read_small_file(const char *path, char *buffer, size_t size)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    size_t used = 0;
    while (used + 1 < size) {
        const ssize_t got = read(fd, buffer + used, size - 1 - used);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        used += (size_t)got;
    }
    close(fd);
    buffer[used] = '\0';
    return used > 0;
}

// Reads a file line by line through a fixed buffer; a line longer than the
// buffer is skipped whole.
struct LineReader {
    int fd;
    char buffer[8192 + 1];  // and its NUL
    size_t start, end;
    bool eof, skipping;
};

static const size_t LINE_ROOM = sizeof LineReader::buffer - 1;

static char *next_line(LineReader *reader)
{
    for (;;) {
        char *line = reader->buffer + reader->start;
        char *newline = static_cast<char *>(memchr(line, '\n', reader->end - reader->start));
        if (newline != nullptr) {
            *newline = '\0';
            reader->start = (size_t)(newline - reader->buffer) + 1;
            if (reader->skipping) {
                reader->skipping = false;
                continue;
            }
            return line;
        }
        if (reader->eof) {
            if (reader->start == reader->end || reader->skipping)
                return nullptr;
            reader->buffer[reader->end] = '\0';
            reader->start = reader->end;
            return line;
        }
        if (reader->start == 0 && reader->end == LINE_ROOM) {
            reader->end = 0;  // a line too long: dropped up to its end
            reader->skipping = true;
        } else {
            memmove(reader->buffer, line, reader->end - reader->start);
            reader->end -= reader->start;
        }
        reader->start = 0;
        const ssize_t got = read(reader->fd, reader->buffer + reader->end, LINE_ROOM - reader->end);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            reader->eof = true;
        else
            reader->end += (size_t)got;
    }
}

// Whether word is one of the comma-separated words of list.
static bool in_list(const char *list, const char *word)
{
    const size_t length = strlen(word);
    for (const char *p = list; *p;) {
        const char *comma = strchr(p, ',');
        const size_t item = comma ? (size_t)(comma - p) : strlen(p);
        if (item == length && strncmp(p, word, length) == 0)
            return true;
        if (!comma)
            break;
        p = comma + 1;
    }
    return false;
}

// The field-th space-separated field of line (from 0), cut out in place.
static char *field(char *line, int wanted, char **rest)
{
    char *p = line;
    for (int n = 0;; ++n) {
        while (*p == ' ')
            ++p;
        if (*p == '\0')
            return nullptr;
        char *begin = p;
        while (*p && *p != ' ')
            ++p;
        if (n == wanted) {
            if (*p)
                *p++ = '\0';
            *rest = p;
            return begin;
        }
    }
}

// Where the cgroup hierarchy holding the cpu controller (v1) or the unified
// one (v2) is mounted, and which of its folders is its root there.
static bool cgroup_mount(bool v2, char *mount_point, size_t mount_size, char *root, size_t root_size)
{
    static LineReader storage;
    LineReader *reader = &storage;
    reader->fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    reader->start = reader->end = 0;
    reader->eof = reader->skipping = false;
    if (reader->fd < 0)
        return false;
    bool found = false;
    char *line;
    while (!found && (line = next_line(reader)) != nullptr) {
        // ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS
        char *rest = nullptr;
        char *this_root = field(line, 3, &rest);
        if (this_root == nullptr)
            continue;
        char *this_mount = field(rest, 0, &rest);
        char *separator = this_mount ? strstr(rest, " - ") : nullptr;
        if (separator == nullptr)
            continue;
        char *type = field(separator + 3, 0, &rest);
        char *source = type ? field(rest, 0, &rest) : nullptr;
        char *super = source ? field(rest, 0, &rest) : nullptr;
        if (super == nullptr)
            continue;
        const bool fits = strlen(this_mount) < mount_size && strlen(this_root) < root_size;
        if (fits && (v2 ? strcmp(type, "cgroup2") == 0 : strcmp(type, "cgroup") == 0 && in_list(super, "cpu"))) {
            snprintf(mount_point, mount_size, "%s", this_mount);
            snprintf(root, root_size, "%s", this_root);
            found = true;
        }
    }
    close(reader->fd);
    return found;
}

// The process's own cgroup in the v1 hierarchy of the cpu controller, or the
// unified (v2) one.
static bool own_cgroup(bool v2, char *path, size_t size)
{
    static char text[4096];
    if (!read_small_file("/proc/self/cgroup", text, sizeof text))
        return false;
    for (char *line = text; line && *line;) {
        char *newline = strchr(line, '\n');
        if (newline)
            *newline = '\0';
        // ID:CONTROLLERS:PATH
        char *first = strchr(line, ':');
        char *second = first ? strchr(first + 1, ':') : nullptr;
        if (second) {
            *second = '\0';
            const char *controllers = first + 1;
            const bool match = v2 ? (strncmp(line, "0:", 2) == 0 && *controllers == '\0') : in_list(controllers, "cpu");
            if (match && strlen(second + 1) < size) {
                snprintf(path, size, "%s", second + 1);
                return true;
            }
        }
        line = newline ? newline + 1 : nullptr;
    }
    return false;
}

// The quota of one cgroup folder in CPUs, rounded up; 0 when it has none.
static long folder_quota(bool v2, const char *folder)
{
    static char path[1024];
    static char text[128];
    long quota = 0, period = 0;
    if (v2) {
        if (snprintf(path, sizeof path, "%s/cpu.max", folder) >= (int)sizeof path ||
            !read_small_file(path, text, sizeof text))
            return 0;
        // "max 100000" (no quota) or "QUOTA PERIOD"
        char *space = strchr(text, ' ');
        if (space == nullptr)
            return 0;
        *space = '\0';
        char *end = strchr(space + 1, '\n');
        if (end)
            *end = '\0';
        quota = number(text, 1, 1L << 40);
        period = number(space + 1, 1, 1L << 40);
    } else {
        if (snprintf(path, sizeof path, "%s/cpu.cfs_quota_us", folder) >= (int)sizeof path ||
            !read_small_file(path, text, sizeof text))
            return 0;
        char *end = strchr(text, '\n');
        if (end)
            *end = '\0';
        quota = number(text, 1, 1L << 40);  // -1 (no quota) is no number here
        if (snprintf(path, sizeof path, "%s/cpu.cfs_period_us", folder) >= (int)sizeof path ||
            !read_small_file(path, text, sizeof text))
            return 0;
        end = strchr(text, '\n');
        if (end)
            *end = '\0';
        period = number(text, 1, 1L << 40);
    }
    if (quota <= 0 || period <= 0)
        return 0;
    return (quota + period - 1) / period;
}

// The smallest CPU quota from the process's cgroup up to the root of the
// hierarchy as mounted here; 0 when none is set.
static long cgroup_cpus(bool v2)
{
    static char mount_point[512], root[512], own[512], folder[1024];
    if (!cgroup_mount(v2, mount_point, sizeof mount_point, root, sizeof root) ||
        !own_cgroup(v2, own, sizeof own))
        return 0;
    // The cgroup's path is given from the hierarchy's root; the mount shows
    // the hierarchy from its own root folder on.
    const size_t root_length = strcmp(root, "/") == 0 ? 0 : strlen(root);
    const char *below = own;
    if (root_length > 0) {
        if (strncmp(own, root, root_length) == 0 && (own[root_length] == '/' || own[root_length] == '\0'))
            below = own + root_length;
        else
            below = "";
    }
    if (snprintf(folder, sizeof folder, "%s%s", mount_point, below) >= (int)sizeof folder)
        return 0;
    const size_t top = strlen(mount_point);
    long smallest = 0;
    for (int depth = 0; depth < 64; ++depth) {
        const long cpus = folder_quota(v2, folder);
        if (cpus > 0 && (smallest == 0 || cpus < smallest))
            smallest = cpus;
        char *slash = strrchr(folder, '/');
        if (slash == nullptr || (size_t)(slash - folder) < top)
            break;
        *slash = '\0';
    }
    return smallest;
}

static int cpus_available()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    long cpus = MAX_CPUS;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        cpus = CPU_COUNT(&set);
    const long v1_quota = cgroup_cpus(false), v2_quota = cgroup_cpus(true);
    if (v1_quota > 0 && v1_quota < cpus)
        cpus = v1_quota;
    if (v2_quota > 0 && v2_quota < cpus)
        cpus = v2_quota;
    if (cpus < 1)
        cpus = 1;
    return cpus > MAX_CPUS ? MAX_CPUS : (int)cpus;
}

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

    const int cpus = cpus_available();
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
