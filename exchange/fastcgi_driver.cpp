// The driver of the FastCGI responders: request after request on the
// listening socket the responder was started with on descriptor 0, through
// libfcgi's fcgiapp interface. Started without one, a responder answers one
// request as a CGI program, exactly as its CGI twin would.
#include "serve.h"
#include "unread_input.h"

#include <fcgiapp.h>
#include <signal.h>
#include <sys/socket.h>

namespace {

// Descriptor 0 is a listening socket when a server or spawn-fcgi started the
// responder; a web server running it as a CGI program passes a pipe there.
bool started_with_listening_socket(void)
{
    int listening = 0;
    socklen_t size = sizeof listening;
    if (getsockopt(0, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0)
        return false;
    return listening != 0;
}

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

// Reads and drops the rest of the request body. The server sends the whole
// body before it expects the next request on a kept-open connection, so what
// is left unread would be taken for the start of that request. Gives whether
// the body ended within the bound.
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

void serve(Handler handler)
{
    if (!started_with_listening_socket())
        answer_cgi_request(handler);

    // A server that goes away mid-answer must not end the responder.
    signal(SIGPIPE, SIG_IGN);
    // A stop request (SIGTERM from the server or the service manager, SIGINT
    // from a terminal) takes effect only between requests: it is held while
    // one is answered, so no answer is ever cut off half way.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);

    FCGX_Init();
    FCGX_Request request;
    FCGX_InitRequest(&request, 0, 0);
    for (;;) {
        sigprocmask(SIG_UNBLOCK, &stop_signals, nullptr);
        int accepted = FCGX_Accept_r(&request);
        sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
        if (accepted < 0)
            break;

        const RequestSource source = {request_param, request_body, &request};
        const ResponseSink sink = {request_write, &request};
        handler(&source, &sink);

        if (discard_rest_of_body(request.in)) {
            FCGX_Finish_r(&request);
        } else {
            // A body beyond the bound is left where it is: the answer is
            // finished and the connection closed, so nothing of that body
            // can be read as another request.
            FCGX_FClose(request.err);
            FCGX_FClose(request.out);
            FCGX_Free(&request, 1);
        }
    }
    end_process();
}
