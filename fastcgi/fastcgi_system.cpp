#include "fastcgi_system.h"

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

void fcgi_log(int priority, const char *text)
{
    char line[FCGI_LOG_SIZE + 8];
    int at = snprintf(line, sizeof line - 1, "<%d>%s", priority, text);
    size_t length = at < 0 ? 0 : (size_t)at;
    if (length > sizeof line - 2)
        length = sizeof line - 2; // cut, but still one whole line
    line[length++] = '\n';
    ssize_t written = write(STDERR_FILENO, line, length);
    (void)written; // nowhere else to report it
}

void fcgi_notify(const char *state)
{
    const char *target = getenv("NOTIFY_SOCKET");
    if (target == nullptr || target[0] == '\0')
        return;
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const size_t length = strlen(target);
    if ((target[0] != '/' && target[0] != '@') || length >= sizeof address.sun_path) {
        char text[FCGI_LOG_SIZE];
        snprintf(text, sizeof text, "NOTIFY_SOCKET=%s is no socket path, systemd is not told %s", target, state);
        fcgi_log(FCGI_LOG_WARNING, text);
        return;
    }
    memcpy(address.sun_path, target, length);
    if (target[0] == '@')
        address.sun_path[0] = '\0'; // an abstract socket: the name is the bytes after the zero
    const socklen_t size = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + length);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || sendto(fd, state, strlen(state), MSG_NOSIGNAL, (struct sockaddr *)&address, size) < 0) {
        char text[FCGI_LOG_SIZE];
        snprintf(text, sizeof text, "could not tell systemd %s through %s", state, target);
        fcgi_log(FCGI_LOG_WARNING, text);
    }
    if (fd >= 0)
        close(fd);
}

int64_t fcgi_now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}
