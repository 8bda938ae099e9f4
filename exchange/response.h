// Response output shared by every Sumora program: the CGI header block and
// the body, written once at the very end of each run.
#ifndef SUMORA_RESPONSE_H
#define SUMORA_RESPONSE_H

// Writes "Content-type: text/html", "Content-length: N", an empty line and
// `content` (zero-terminated, at most 8191 bytes) to standard output, flushes
// and ends the process with exit status 0. A failed write changes nothing:
// SIGPIPE is ignored and no result is looked at.
[[noreturn]] void send_response(const char *content);

// Ends the process once the response is out. Kept apart from send_response so
// that a test harness can link its own ending and watch the response instead.
[[noreturn]] void end_process(void);

#endif
