// Answers an HTML form sent with POST: a welcome page showing the declared
// body length, the body as received and the sum of the two body arguments.
#include "handlers.h"
#include "page_text.h"
#include "request_args.h"
#include "response.h"

static const char ECHO_CLOSE[] = "]\n\n<p>";

static void compose_page(char content[TEXT_BUF_SIZE], const RequestBody *body, ArgPair numbers)
{
    // The answer line and the farewell are composed first, so that the echo
    // can be cut to whatever room they leave and the page always ends whole.
    char closing_text[TEXT_BUF_SIZE];
    PageText closing;
    begin_page(&closing, closing_text, "");
    append_answer_line(&closing, numbers);
    append_text(&closing, "Thanks for visiting!\n");

    PageText page;
    begin_page(&page, content, "Welcome to Sumora: ");
    append_text(&page, "the Internet addition portal.\n\n<p>");
    append_text(&page, "Environment variable CONTENT_LENGTH = ");
    append_number(&page, body->length);
    append_text(&page, "\n<p>");
    append_text(&page, "The entity body from the POST method was [");
    size_t reserved = page.length + (sizeof ECHO_CLOSE - 1) + closing.length;
    // The body is request data inside HTML: it is escaped so that it can
    // never open markup, and it is never used as a format.
    append_html_escaped(&page, body->buf, TEXT_BUF_SIZE - 1 - reserved);
    append_text(&page, ECHO_CLOSE);
    append_bytes(&page, closing.content, closing.length);
}

void sumpage_body(const RequestSource *request, const ResponseSink *response)
{
    char arg1[TEXT_BUF_SIZE], arg2[TEXT_BUF_SIZE], content[TEXT_BUF_SIZE];
    RequestBody body;
    body.length = -1;
    body.buf[0] = '\0'; // without CONTENT_LENGTH nothing is read: the echo is empty
    ArgPair numbers = {0, 0};

    const char *text = read_body_text(request, &body);
    if (text != nullptr)
        numbers = parse_arg_pair(text, arg1, arg2);

    compose_page(content, &body, numbers);
    send_response(response, content);
}

int main(void)
{
    serve(sumpage_body);
}
