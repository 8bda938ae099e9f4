// How many CPUs init may use: the affinity mask, and the cgroup's CPU quota
// read from /proc/self/mountinfo, /proc/self/cgroup and the cgroup's files,
// each through a fixed buffer.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "init_cpus.h"
#include "init_read.h"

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

// The largest quota or period taken, in microseconds: it and its sum with
// another stay within a 32-bit long. The kernel's period is at most 1 s, so
// a larger quota is over 1 000 CPUs, as good as none.
static const long MOST_MICROSECONDS = 1000000000L;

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
        quota = number(text, 1, MOST_MICROSECONDS);
        period = number(space + 1, 1, MOST_MICROSECONDS);
    } else {
        if (snprintf(path, sizeof path, "%s/cpu.cfs_quota_us", folder) >= (int)sizeof path ||
            !read_small_file(path, text, sizeof text))
            return 0;
        char *end = strchr(text, '\n');
        if (end)
            *end = '\0';
        quota = number(text, 1, MOST_MICROSECONDS);  // -1 (no quota) is no number here
        if (snprintf(path, sizeof path, "%s/cpu.cfs_period_us", folder) >= (int)sizeof path ||
            !read_small_file(path, text, sizeof text))
            return 0;
        end = strchr(text, '\n');
        if (end)
            *end = '\0';
        period = number(text, 1, MOST_MICROSECONDS);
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

int cpus_available(int most)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    long cpus = most;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        cpus = CPU_COUNT(&set);
    const long v1_quota = cgroup_cpus(false), v2_quota = cgroup_cpus(true);
    if (v1_quota > 0 && v1_quota < cpus)
        cpus = v1_quota;
    if (v2_quota > 0 && v2_quota < cpus)
        cpus = v2_quota;
    if (cpus < 1)
        cpus = 1;
    return cpus > most ? most : (int)cpus;
}
