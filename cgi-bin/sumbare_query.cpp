// Answers a page script's GET with the bare sum of the two query arguments.
#include "request_args.h"
#include "response.h"

#include <stdio.h>

int main(void)
{
    char arg1[TEXT_BUF_SIZE], arg2[TEXT_BUF_SIZE], content[TEXT_BUF_SIZE];
    ArgPair numbers = {0, 0};

    const char *text = read_query_text();
    if (text != nullptr)
        numbers = parse_arg_pair(text, arg1, arg2);

    snprintf(content, sizeof content, "%d", wrapped_sum(numbers));
    send_response(content);
}
