// Response output shared by every Sumora program: the CGI header block and
// the body, written once at the very end of each request.
#ifndef SUMORA_RESPONSE_H
#define SUMORA_RESPONSE_H

#include <stddef.h>

// Where one answer goes: standard output for a CGI process, the request's
// output stream for a FastCGI responder. A failed write is no error the
// program can act on, so `write` reports nothing.
struct ResponseSink {
    void (*write)(void *context, const char *bytes, size_t size);
    void *context;
};

// Writes "Content-type: text/html", "Content-length: N", an empty line and
// `content` (zero-terminated, at most 8191 bytes) to `response`. It is the
// last thing a handler does; the driver that runs the handler then hands the
// answer on and ends the request.
void send_response(const ResponseSink *response, const char *content);

// Ends the process once the answer is out. Kept apart from the drivers so that
// a test harness can link its own ending and watch the answer instead.
[[noreturn]] void end_process(void);

#endif
