// How a program is run. Each program is one handler, the three steps of
// answering one request (take the arguments, compose, send); a driver runs
// it: once as a CGI process, or request after request as a FastCGI responder.
#ifndef SUMORA_SERVE_H
#define SUMORA_SERVE_H

#include "request_args.h"
#include "response.h"

typedef void (*Handler)(const RequestSource *request, const ResponseSink *response);

// Runs `handler` for this process's requests and ends the process. It comes
// from the driver a program is linked with: cgi_driver for the CGI programs,
// fastcgi_driver for the responders.
[[noreturn]] void serve(Handler handler);

// Answers the one request of a CGI process: its environment, standard input
// and standard output. Afterwards the body the program left unread is taken
// off the server's hands and the process ends with exit status 0.
[[noreturn]] void answer_cgi_request(Handler handler);

#endif
