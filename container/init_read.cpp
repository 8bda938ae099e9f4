/*
 * Parses strict decimal numbers and reads small files into the caller's buffer, with no
 * allocation.
 */
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "init_read.h"

long number(const char *text, long low, long high)
{
    long value = 0;
    const char *p = text;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > high)
            return -1;
    }
    // Any trailing character fails, even a newline, so folder_quota cuts the line end first; "-1"
    // fails at its sign.
    if (p == text || *p != '\0' || value < low)
        return -1;
    return value;
}

bool read_small_file(const char *path, char *buffer, size_t size)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    size_t used = 0;
    // One byte stays free for the NUL.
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
    // An empty file counts as a failure.
    return used > 0;
}
