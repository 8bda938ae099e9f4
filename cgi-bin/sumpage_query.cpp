// Answers an HTML form sent with GET: a welcome page showing the sum of the
// two query arguments.
#include "handlers.h"
#include "page_text.h"
#include "request_args.h"
#include "response.h"

static void compose_page(char content[TEXT_BUF_SIZE], ArgPair numbers)
{
    PageText page;
    begin_page(&page, content, "Welcome to Sumora: ");
    append_text(&page, "THE Internet addition portal.\n<p>");
    append_answer_line(&page, numbers);
    append_text(&page, "Thanks for visiting!\n");
}

void sumpage_query(const RequestSource *request, const ResponseSink *response)
{
    char arg1[TEXT_BUF_SIZE], arg2[TEXT_BUF_SIZE], content[TEXT_BUF_SIZE];
    ArgPair numbers = {0, 0};

    const char *text = read_query_text(request);
    if (text != nullptr)
        numbers = parse_arg_pair(text, arg1, arg2);

    compose_page(content, numbers);
    send_response(response, content);
}

int main(void)
{
    serve(sumpage_query);
}
