// Answers an HTML form sent with GET: a welcome page showing the sum of the
// two query arguments.
#include "page_text.h"
#include "request_args.h"
#include "response.h"

#include <stdio.h>
#include <string.h>

static void compose_page(char content[TEXT_BUF_SIZE], ArgPair numbers)
{
    strcpy(content, "Welcome to Sumora: ");
    append_piece(content, "THE Internet addition portal.\n<p>");
    append_piece(content, "The answer is: %d + %d = %d\n<p>", numbers.n1, numbers.n2, wrapped_sum(numbers));
    append_piece(content, "Thanks for visiting!\n");
}

int main(void)
{
    char arg1[TEXT_BUF_SIZE], arg2[TEXT_BUF_SIZE], content[TEXT_BUF_SIZE];
    ArgPair numbers = {0, 0};

    const char *text = read_query_text();
    if (text != nullptr)
        numbers = parse_arg_pair(text, arg1, arg2);

    compose_page(content, numbers);
    send_response(content);
}
