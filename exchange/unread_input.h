// What to do with request body that the program never read.
#ifndef SUMORA_UNREAD_INPUT_H
#define SUMORA_UNREAD_INPUT_H

#include <stddef.h>

// The most body bytes a program drops after its answer; each driver drains
// no more than this. Every shipped server config refuses bodies above 16 KiB,
// so the bound only matters for a server run without such a cap.
static const long UNREAD_BODY_LIMIT = 1L << 20;

// When standard input is a pipe or a socket, reads and drops what the web
// server still sends. While less than the declared body (`content_length`,
// the CONTENT_LENGTH text or a null pointer) has arrived, it waits for the
// rest; after that, or when nothing is declared, it stops at end of input or
// once the server has been quiet for a moment. A bound in time and bytes ends
// it in any case. Some servers (a Unix-socket CGI bridge, a FastCGI wrapper)
// lose a finished answer when the program exits with request body unread.
void discard_unread_input(const char *content_length, size_t body_read);

#endif
