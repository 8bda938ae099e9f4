// Answers a page script with the bare sum, taking the arguments from the
// query string of a GET or the body of a POST; any other method sums nothing.
#include "handlers.h"
#include "request_args.h"
#include "response.h"

#include <stdio.h>

void sumbare_either(const RequestSource *request, const ResponseSink *response)
{
    char arg1[TEXT_BUF_SIZE], arg2[TEXT_BUF_SIZE], content[TEXT_BUF_SIZE];
    RequestBody body;
    body.length = -1;
    ArgPair numbers = {0, 0};

    const char *text = read_method_text(request, &body);
    if (text != nullptr)
        numbers = parse_arg_pair(text, arg1, arg2);

    snprintf(content, sizeof content, "%d", wrapped_sum(numbers));
    send_response(response, content);
}

int main(void)
{
    serve(sumbare_either);
}
