/*
 * Ends the process, reporting success.
 */
#include "response.h"

#include <stdlib.h>

void end_process(void)
{
    // Runs atexit handlers and flushes stdio first.
    exit(0);
}
