#include "unread_input.h"

#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

// A server that sends nothing more for this long is taken to be done, so a
// request without a body costs no waiting at all.
static const int QUIET_MS = 100;
// The whole drain ends after this long or this many bytes, whichever comes
// first, so a client that trickles or floods a body can never hold the process.
static const long DEADLINE_MS = 2000;
static const long MAX_DISCARDED = 1L << 20;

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

void discard_unread_input(void)
{
    if (!input_is_pipe_or_socket())
        return;
    // The descriptor may be shared with the server, so its file status flags
    // stay as they are: poll decides when a read cannot block.
    char scratch[4096];
    long discarded = 0;
    const long deadline = now_ms() + DEADLINE_MS;
    while (discarded < MAX_DISCARDED) {
        long remaining = deadline - now_ms();
        if (remaining <= 0)
            return;
        struct pollfd waiting = {STDIN_FILENO, POLLIN, 0};
        int wait_ms = remaining < QUIET_MS ? (int)remaining : QUIET_MS;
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
