// The five programs' handlers, each defined in the program's own source.
#ifndef SUMORA_HANDLERS_H
#define SUMORA_HANDLERS_H

#include "serve.h"

void sumbare_query(const RequestSource *request, const ResponseSink *response);
void sumbare_body(const RequestSource *request, const ResponseSink *response);
void sumbare_either(const RequestSource *request, const ResponseSink *response);
void sumpage_query(const RequestSource *request, const ResponseSink *response);
void sumpage_body(const RequestSource *request, const ResponseSink *response);

#endif
