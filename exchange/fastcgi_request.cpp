#include "fastcgi_request.h"

#include "unread_input.h"

namespace {

const char *request_param(void *context, const char *name)
{
    return FCGX_GetParam(name, static_cast<FCGX_Request *>(context)->envp);
}

size_t request_body(void *context, char *into, size_t size)
{
    // The handlers ask for at most TEXT_BUF_SIZE bytes, well inside an int.
    int got = FCGX_GetStr(into, (int)size, static_cast<FCGX_Request *>(context)->in);
    return got > 0 ? (size_t)got : 0;
}

void request_write(void *context, const char *bytes, size_t size)
{
    FCGX_PutStr(bytes, (int)size, static_cast<FCGX_Request *>(context)->out);
}

// Reads and drops the rest of the request body, up to the end of the input
// stream (the server's empty stdin record). Gives whether it ended within the
// bound.
bool discard_rest_of_body(FCGX_Stream *in)
{
    char scratch[4096];
    long discarded = 0;
    while (discarded < UNREAD_BODY_LIMIT) {
        int got = FCGX_GetStr(scratch, (int)sizeof scratch, in);
        if (got < (int)sizeof scratch)
            return true;
        discarded += got;
    }
    return false;
}

} // namespace

void answer_fastcgi_request(Handler handler, FCGX_Request *request)
{
    const RequestSource source = {request_param, request_body, request};
    const ResponseSink sink = {request_write, request};
    handler(&source, &sink);

    // On a connection the server closes after this request, finishing it
    // closes it too, and libfcgi closes it gently: it ends its own sending
    // side, so the answer is delivered whole, and reads what the server still
    // sends until the server closes. The rest of the body is nobody's
    // business there, so nothing waits for it: a client that sends no end of
    // the input stream when it has no body (cgi-fcgi does not) is answered
    // at once.
    //
    // On a kept connection (FCGI_KEEP_CONN, which libfcgi keeps in the
    // request; fcgiapp.h offers no accessor) the server sends the next
    // request right behind this one's body, so what is left of the body would
    // be read as the start of that request. It is dropped first; a body
    // beyond the bound closes the connection instead, so that nothing of it
    // can ever be taken for another request.
    if (request->keepConnection && !discard_rest_of_body(request->in)) {
        FCGX_FClose(request->err);
        FCGX_FClose(request->out);
        FCGX_Free(request, 1);
        return;
    }
    FCGX_Finish_r(request);
}
