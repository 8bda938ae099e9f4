#include "response.h"

#include "unread_input.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>

void send_response(const char *content)
{
    // A web server that stops reading must not turn a finished run into a
    // death by signal; a write into a closed pipe then fails quietly instead.
    signal(SIGPIPE, SIG_IGN);

    size_t length = strlen(content);
    puts("Content-type: text/html");
    printf("Content-length: %d\n", (int)length);
    putchar('\n');
    // The body is written as it stands, never used as a format; its length is
    // known, so it is copied out without being scanned again.
    fwrite(content, 1, length, stdout);
    fflush(stdout);

    discard_unread_input();
    end_process();
}
