#include "response.h"

#include <string.h>

static const char HEADER_START[] = "Content-type: text/html\nContent-length: ";

void send_response(const ResponseSink *response, const char *content)
{
    const size_t body_length = strlen(content);

    // The header block is composed whole, so that it leaves in one piece
    // ahead of the body: "Content-type: text/html\n", "Content-length: N\n"
    // and the empty line.
    char header[sizeof HEADER_START + 24];
    memcpy(header, HEADER_START, sizeof HEADER_START - 1);
    char digits[20];
    size_t count = 0, length = body_length;
    do {
        digits[count++] = (char)('0' + length % 10);
        length /= 10;
    } while (length != 0);
    size_t at = sizeof HEADER_START - 1;
    while (count > 0)
        header[at++] = digits[--count];
    header[at++] = '\n';
    header[at++] = '\n';
    response->write(response->context, header, at);

    // The body is written as it stands, never used as a format.
    response->write(response->context, content, body_length);
}
