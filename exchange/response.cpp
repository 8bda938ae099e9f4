#include "response.h"

#include "page_text.h"

#include <string.h>

static const char HEADER_START[] = "Content-type: text/html\nContent-length: ";

void send_response(const ResponseSink *response, const char *content)
{
    const size_t body_length = strlen(content);

    // The header block is composed whole, so that it leaves in one piece
    // ahead of the body: "Content-type: text/html\n", "Content-length: N\n"
    // and the empty line. The body is at most 8191 bytes, so N fits.
    char header[sizeof HEADER_START + DECIMAL_TEXT_SIZE + 2];
    size_t at = sizeof HEADER_START - 1;
    memcpy(header, HEADER_START, at);
    at += decimal_text((int32_t)body_length, header + at);
    header[at++] = '\n';
    header[at++] = '\n';
    response->write(response->context, header, at);

    // The body is written as it stands, never used as a format.
    response->write(response->context, content, body_length);
}
