// The driver of the FastCGI responders: request after request on the
// listening socket the responder was started with on descriptor 0, through
// libfcgi's fcgiapp interface. Started without one, a responder answers one
// request as a CGI program, exactly as its CGI twin would.
#include "fastcgi_request.h"

#include <signal.h>
#include <sys/socket.h>

namespace {

// Descriptor 0 is a listening socket when a server, spawn-fcgi or a service
// manager started the responder; a web server running it as a CGI program
// passes a pipe or a connected socket there, or nothing at all.
bool started_with_listening_socket(void)
{
    int listening = 0;
    socklen_t size = sizeof listening;
    if (getsockopt(0, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0)
        return false;
    return listening != 0;
}

} // namespace

void serve(Handler handler)
{
    if (!started_with_listening_socket())
        answer_cgi_request(handler);

    // libfcgi's initialisation puts handlers of its own on SIGTERM, SIGUSR1
    // and SIGPIPE. The first two only note a wish to stop, which a responder
    // waiting for a connection never acts on, and they break off a read in
    // the middle of a request. The responder's own rules replace them.
    FCGX_Init();
    // A server that goes away mid-answer must not end the responder.
    signal(SIGPIPE, SIG_IGN);
    // A stop request (SIGTERM from the server or the service manager, SIGINT
    // from a terminal, SIGUSR1, libfcgi's own) ends the responder at once
    // between requests, and is held while a request is answered, so no answer
    // is ever cut off half way. One that arrives while a connection's first
    // records are being read still ends it there: the server sees the
    // connection close before any answer.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    const int stops[] = {SIGTERM, SIGINT, SIGUSR1};
    for (int stop : stops) {
        signal(stop, SIG_DFL);
        sigaddset(&stop_signals, stop);
    }

    FCGX_Request request;
    FCGX_InitRequest(&request, 0, 0);
    for (;;) {
        sigprocmask(SIG_UNBLOCK, &stop_signals, nullptr);
        int accepted = FCGX_Accept_r(&request);
        sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
        if (accepted < 0)
            break;
        answer_fastcgi_request(handler, &request);
    }
    end_process();
}
