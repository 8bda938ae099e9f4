// What a resident responder tells the system around it: lines for the
// journal on standard error, and its state to systemd.
#ifndef SUMORA_FASTCGI_SYSTEM_H
#define SUMORA_FASTCGI_SYSTEM_H

#include <stdint.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/un.h>

// Syslog priorities, as journald reads them from a line's "<N>" prefix.
enum { FCGI_LOG_ERR = 3, FCGI_LOG_WARNING = 4, FCGI_LOG_NOTICE = 5 };

// Writes one line "<priority>text" to standard error in a single write. A
// responder writes nothing else there. FCGI_LOG_SIZE bounds the line.
enum { FCGI_LOG_SIZE = 256 };
void fcgi_log(int priority, const char *text);

// fcgi_log with the text composed by snprintf from a format and its values.
#define FCGI_LOGF(priority, ...)                                                                             \
    do {                                                                                                     \
        char fcgi_log_text_[FCGI_LOG_SIZE];                                                                  \
        snprintf(fcgi_log_text_, sizeof fcgi_log_text_, __VA_ARGS__);                                        \
        fcgi_log((priority), fcgi_log_text_);                                                                \
    } while (0)

// The socket NOTIFY_SOCKET names (a path, or "@name" for an abstract one),
// opened once at start, so that telling systemd later needs no new socket.
struct FcgiNotifier {
    int fd; // -1: nobody to tell
    struct sockaddr_un address;
    socklen_t address_size;
};

// Opens the notifier from NOTIFY_SOCKET and removes the variable, so that
// nothing started later takes it for its own; fd -1 when it is unset (or
// unusable, which is logged).
void fcgi_notifier_open(FcgiNotifier *notifier);

// Sends `state` ("READY=1", "STOPPING=1") as one datagram, as sd_notify does.
void fcgi_notify(const FcgiNotifier *notifier, const char *state);

// Milliseconds of the monotonic clock.
int64_t fcgi_now_ms(void);

#endif
