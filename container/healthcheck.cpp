// The image's health check: asks the server in the same container for one
// URL and succeeds only when the answer is status 200 with exactly the
// expected body. The image has no shell and no HTTP client, so this is a
// static program built like the five, a few kilobytes on musl.
//
//   healthcheck PATH BODY     e.g. healthcheck '/cgi-bin/sumbare_query?1&1' 2
//
// Exit status 0 means healthy, 1 unhealthy; the reason goes to standard
// error, which podman keeps in the health log.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

// The image's server listens here; the check never leaves the container.
static const unsigned short PORT = 8080;
// A check that takes longer than this fails rather than hangs: the platform
// counts a hung check against the container only after its own timeout.
static const int TIMEOUT_SECONDS = 3;

static int unhealthy(const char *reason)
{
    fprintf(stderr, "unhealthy: %s\n", reason);
    return 1;
}

static bool send_all(int fd, const char *data, size_t length)
{
    while (length > 0) {
        ssize_t sent = write(fd, data, length);
        if (sent <= 0)
            return false;
        data += sent;
        length -= (size_t)sent;
    }
    return true;
}

// Reads until the server closes the connection (HTTP/1.0 without keep-alive)
// or the buffer is full; returns the byte count, or -1 on a read error or
// timeout.
static long receive_all(int fd, char *buffer, size_t capacity)
{
    size_t used = 0;
    while (used < capacity) {
        ssize_t got = read(fd, buffer + used, capacity - used);
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        used += (size_t)got;
    }
    return (long)used;
}

// The body starts after the first empty line. A strict server ends header
// lines with CR LF; a bare LF is accepted too, so the check judges the
// answer, not the framing.
static const char *body_of(const char *response)
{
    const char *line = response;
    for (;;) {
        const char *end = strchr(line, '\n');
        if (end == nullptr)
            return nullptr;
        if (end == line || (end == line + 1 && line[0] == '\r'))
            return end + 1;
        line = end + 1;
    }
}

int main(int argc, char **argv)
{
    if (argc != 3)
        return unhealthy("usage: healthcheck PATH BODY");
    const char *path = argv[1];
    const char *expected = argv[2];

    char request[1024];
    int length = snprintf(request, sizeof request,
                          "GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", path);
    if (length < 0 || (size_t)length >= sizeof request)
        return unhealthy("path too long");

    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return unhealthy("no socket");
    struct timeval timeout = {TIMEOUT_SECONDS, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

    struct sockaddr_in server;
    memset(&server, 0, sizeof server);
    server.sin_family = AF_INET;
    server.sin_port = htons(PORT);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<const struct sockaddr *>(&server), sizeof server) != 0)
        return unhealthy("nothing listens on 127.0.0.1:8080");
    if (!send_all(fd, request, (size_t)length))
        return unhealthy("request not sent");

    char response[8192];
    long received = receive_all(fd, response, sizeof response - 1);
    close(fd);
    if (received < 0)
        return unhealthy("no complete answer in time");
    response[received] = '\0';

    // "HTTP/1.x 200 " and at least the empty line after it.
    if (received < 15 || strncmp(response, "HTTP/1.", 7) != 0 ||
        strncmp(response + 8, " 200 ", 5) != 0)
        return unhealthy("status is not 200");
    const char *body = body_of(response);
    if (body == nullptr || strcmp(body, expected) != 0)
        return unhealthy("unexpected body");
    return 0;
}
