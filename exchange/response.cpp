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

    puts("Content-type: text/html");
    printf("Content-length: %d\n", (int)strlen(content));
    putchar('\n');
    printf("%s", content);
    fflush(stdout);

    discard_unread_input();
    end_process();
}
