// One CGI request: variables from the environment, the body from standard
// input, the answer to standard output.
#include "serve.h"
#include "unread_input.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

struct CgiInput {
    size_t body_read; // bytes taken from standard input so far
};

const char *environment_param(void * /*context*/, const char *name)
{
    return getenv(name);
}

// The body is read from the descriptor itself, never through a buffer that
// reads ahead: exactly the bytes asked for leave the pipe, so the drain knows
// how much of the declared body is still to come.
size_t standard_input_body(void *context, char *into, size_t size)
{
    size_t got = 0;
    while (got < size) {
        ssize_t n = read(STDIN_FILENO, into + got, size - got);
        if (n > 0)
            got += (size_t)n;
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break; // end of input, or no standard input at all
    }
    static_cast<CgiInput *>(context)->body_read += got;
    return got;
}

void standard_output_write(void * /*context*/, const char *bytes, size_t size)
{
    fwrite(bytes, 1, size, stdout);
}

} // namespace

void answer_cgi_request(Handler handler)
{
    // A web server that stops reading must not turn a finished run into a
    // death by signal; a write into a closed pipe then fails quietly instead.
    signal(SIGPIPE, SIG_IGN);

    CgiInput input = {0};
    const RequestSource request = {environment_param, standard_input_body, &input};
    const ResponseSink response = {standard_output_write, nullptr};
    handler(&request, &response);

    // One flush hands the whole answer to the server; no result is looked at.
    fflush(stdout);
    discard_unread_input(getenv("CONTENT_LENGTH"), input.body_read);
    end_process();
}
