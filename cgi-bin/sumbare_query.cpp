// Answers a page script's GET with the bare sum of the two query arguments.
#include "handlers.h"
#include "request_args.h"
#include "response.h"

#include <stdio.h>

void sumbare_query(const RequestSource *request, const ResponseSink *response)
{
    char arg1[TEXT_BUF_SIZE], arg2[TEXT_BUF_SIZE], content[TEXT_BUF_SIZE];
    ArgPair numbers = {0, 0};

    const char *text = read_query_text(request);
    if (text != nullptr)
        numbers = parse_arg_pair(text, arg1, arg2);

    snprintf(content, sizeof content, "%d", wrapped_sum(numbers));
    send_response(response, content);
}

int main(void)
{
    serve(sumbare_query);
}
