/*
 * Writes log lines to standard error, tells systemd the service's state and reads the monotonic
 * clock. fcgi_notifier_open must run before fcgi_notify, which sends to the address stored there;
 * a descriptor of -1 turns notifying off, and failures are logged instead of returned.
 */
#include "fastcgi_system.h"

#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

void fcgi_log(int priority, const char *text)
{
    char line[FCGI_LOG_SIZE + 8];
    int at = snprintf(line, sizeof line - 1, "<%d>%s", priority, text);
    size_t length = at < 0 ? 0 : (size_t)at;
    // snprintf gives the length the whole text would have had, so a cut line must be brought back
    // to the bytes really in the buffer.
    if (length > sizeof line - 2)
        length = sizeof line - 2; // cut, but still one whole line
    line[length++] = '\n';
    ssize_t written = write(STDERR_FILENO, line, length);
    (void)written; // nowhere else to report it
}

void fcgi_notifier_open(FcgiNotifier *notifier)
{
    notifier->fd = -1;
    const char *target = getenv("NOTIFY_SOCKET");
    if (target == nullptr || target[0] == '\0') {
        unsetenv("NOTIFY_SOCKET");
        return;
    }
    memset(&notifier->address, 0, sizeof notifier->address);
    notifier->address.sun_family = AF_UNIX;
    const size_t length = strlen(target);
    if ((target[0] != '/' && target[0] != '@') || length >= sizeof notifier->address.sun_path) {
        FCGI_LOGF(FCGI_LOG_WARNING, "NOTIFY_SOCKET=%s is no socket path, systemd is not told the state", target);
        unsetenv("NOTIFY_SOCKET");
        return;
    }
    memcpy(notifier->address.sun_path, target, length);
    if (target[0] == '@')
        notifier->address.sun_path[0] = '\0'; // an abstract socket: the name is the bytes after the zero
    // The size leaves out any closing zero, since in an abstract name each counted byte is part of
    // the name: "@abc" counts four bytes of sun_path.
    notifier->address_size = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + length);
    notifier->fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (notifier->fd < 0)
        FCGI_LOGF(FCGI_LOG_WARNING, "cannot open a socket to tell systemd the state: %s", strerror(errno));
    // Comes after the last use of target, which points into the environment; programs started
    // later do not inherit the variable.
    unsetenv("NOTIFY_SOCKET");
}

void fcgi_notify(const FcgiNotifier *notifier, const char *state)
{
    if (notifier->fd < 0)
        return;
    if (sendto(notifier->fd, state, strlen(state), MSG_NOSIGNAL, (const struct sockaddr *)&notifier->address,
               notifier->address_size) < 0)
        FCGI_LOGF(FCGI_LOG_WARNING, "could not tell systemd %s: %s", state, strerror(errno));
}

int64_t fcgi_now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}
