// One FastCGI request, answered by a program's handler: its parameters and
// its input stream are the request source, its output stream the sink.
#ifndef SUMORA_FASTCGI_REQUEST_H
#define SUMORA_FASTCGI_REQUEST_H

#include "serve.h"

#include <fcgiapp.h>

// Runs `handler` for `request` (just accepted with FCGX_Accept_r) and
// finishes the request. On a connection the server keeps open for more
// requests, the body the handler left unread is read and dropped first, up to
// UNREAD_BODY_LIMIT bytes; a longer body closes the connection instead.
void answer_fastcgi_request(Handler handler, FCGX_Request *request);

#endif
