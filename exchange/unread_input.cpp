#include "unread_input.h"

#include "request_args.h"

#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

// Once the declared body is in, or when none was declared (a chunked body
// passed on without a length), a server that sends nothing more for this long
// is taken to be done, so a request without a body costs no waiting at all.
static const int QUIET_MS = 100;
// The whole drain ends after this long, whatever is still declared. A server
// in front of the program times out a slow body itself: Apache's
// mod_reqtimeout allows a body 20 s and one more second per 500 bytes, so the
// largest body a shipped config lets through (16 KiB) takes at most 53 s at
// the slowest pace Apache accepts. lighttpd and nginx read the whole body
// before the program starts.
static const long DEADLINE_MS = 60000;

static bool input_is_pipe_or_socket(void)
{
    struct stat st;
    if (fstat(STDIN_FILENO, &st) != 0)
        return false;
    return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
}

static long now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// The part of the declared body that the program did not read: what may still
// be on its way, however slowly.
static long declared_rest(const char *content_length, size_t body_read)
{
    if (content_length == nullptr)
        return 0;
    long declared = decimal_value(content_length);
    if (declared <= (long)body_read)
        return 0;
    long rest = declared - (long)body_read;
    return rest < UNREAD_BODY_LIMIT ? rest : UNREAD_BODY_LIMIT;
}

void discard_unread_input(const char *content_length, size_t body_read)
{
    if (!input_is_pipe_or_socket())
        return;
    const long awaited = declared_rest(content_length, body_read);
    // The descriptor may be shared with the server, so its file status flags
    // stay as they are: poll decides when a read cannot block.
    char scratch[4096];
    long discarded = 0;
    const long deadline = now_ms() + DEADLINE_MS;
    while (discarded < UNREAD_BODY_LIMIT) {
        long remaining = deadline - now_ms();
        if (remaining <= 0)
            return;
        int wait_ms = (int)remaining;
        if (discarded >= awaited && remaining > QUIET_MS)
            wait_ms = QUIET_MS;
        struct pollfd waiting = {STDIN_FILENO, POLLIN, 0};
        if (poll(&waiting, 1, wait_ms) <= 0)
            return;
        if ((waiting.revents & (POLLIN | POLLHUP)) == 0)
            return;
        ssize_t got = read(STDIN_FILENO, scratch, sizeof scratch);
        if (got <= 0)
            return;
        discarded += got;
    }
}
