// Answers a page script's POST with the bare sum of the two body arguments.
#include "handlers.h"
#include "request_args.h"
#include "response.h"

#include <stdio.h>

void sumbare_body(const RequestSource *request, const ResponseSink *response)
{
    char arg1[TEXT_BUF_SIZE], arg2[TEXT_BUF_SIZE], content[TEXT_BUF_SIZE];
    RequestBody body;
    body.length = -1;
    ArgPair numbers = {0, 0};

    const char *text = read_body_text(request, &body);
    if (text != nullptr)
        numbers = parse_arg_pair(text, arg1, arg2);

    snprintf(content, sizeof content, "%d", wrapped_sum(numbers));
    send_response(response, content);
}

int main(void)
{
    serve(sumbare_body);
}
