// Answers an HTML form sent with POST: a welcome page showing the declared
// body length, the body as received and the sum of the two body arguments.
#include "page_text.h"
#include "request_args.h"
#include "response.h"

#include <stdio.h>
#include <string.h>

static const char ECHO_OPEN[] = "The entity body from the POST method was [";
static const char ECHO_CLOSE[] = "]\n\n<p>";

static void compose_page(char content[TEXT_BUF_SIZE], const RequestBody *body, ArgPair numbers)
{
    // The answer line and the farewell are formatted first, so that the echo
    // can be cut to whatever room they leave and the page always ends whole.
    char closing[80];
    snprintf(closing, sizeof closing, "The answer is: %d + %d = %d\n<p>Thanks for visiting!\n",
             numbers.n1, numbers.n2, wrapped_sum(numbers));

    strcpy(content, "Welcome to Sumora: ");
    append_piece(content, "the Internet addition portal.\n\n<p>");
    append_piece(content, "Environment variable CONTENT_LENGTH = %d\n<p>", body->length);
    append_piece(content, "%s", ECHO_OPEN);
    size_t reserved = strlen(content) + (sizeof ECHO_CLOSE - 1) + strlen(closing);
    // The body is request data inside HTML: it is escaped so that it can
    // never open markup, and it is never used as a format.
    append_html_escaped(content, body->buf, TEXT_BUF_SIZE - 1 - reserved);
    append_piece(content, "%s", ECHO_CLOSE);
    append_piece(content, "%s", closing);
}

int main(void)
{
    char arg1[TEXT_BUF_SIZE], arg2[TEXT_BUF_SIZE], content[TEXT_BUF_SIZE];
    RequestBody body;
    body.length = -1;
    body.buf[0] = '\0'; // without CONTENT_LENGTH nothing is read: the echo is empty
    ArgPair numbers = {0, 0};

    const char *text = read_body_text(&body);
    if (text != nullptr)
        numbers = parse_arg_pair(text, arg1, arg2);

    compose_page(content, &body, numbers);
    send_response(content);
}
