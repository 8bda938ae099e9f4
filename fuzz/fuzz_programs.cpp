// Each program's whole input and composition path, from arbitrary CGI
// variables and body bytes, checked for the properties every response has:
// the exact header block, a Content-length equal to the body's bytes, for a
// bare answer the wrapped sum of the two saturated numbers, for a page every
// fixed piece in order and no markup from the request. The same request
// through the FastCGI responder's connection state machine must give the
// same bytes.
#include "program_harness.h"
#include "reference.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void require(bool holds)
{
    if (!holds)
        abort();
}

// The argument text a program sees, or no text at all.
bool argument_text(const FuzzRequest &request, std::string &text)
{
    bool from_query = request.program == 0 || request.program == 3;
    bool from_body = request.program == 1 || request.program == 4;
    if (request.program == 2) {
        if (!request.has_method)
            return false;
        std::string method = request.method.substr(0, request.method.find('\0'));
        from_query = method == "GET";
        from_body = method == "POST";
    }
    if (from_query) {
        if (!request.has_query)
            return false;
        text = request.query.substr(0, request.query.find('\0'));
        return true;
    }
    if (from_body) {
        if (!request.has_length)
            return false;
        int32_t length = reference_decimal(request.length.substr(0, request.length.find('\0')));
        size_t take = length < 0 ? 0 : length > 8191 ? 8191 : static_cast<size_t>(length);
        text = request.body.substr(0, take);
        return true;
    }
    return false;
}

void check_page(const std::string &body, const FuzzRequest &request, ReferencePair numbers)
{
    const bool query_page = request.program == 3;
    const std::string answer = "The answer is: " + std::to_string(numbers.n1) + " + " +
                               std::to_string(numbers.n2) + " = " +
                               std::to_string(reference_sum(numbers)) + "\n<p>";
    const std::string farewell = "Thanks for visiting!\n";
    if (query_page) {
        require(body == "Welcome to Sumora: THE Internet addition portal.\n<p>" + answer + farewell);
        return;
    }
    int32_t length = request.has_length ? reference_decimal(request.length.substr(0, request.length.find('\0'))) : -1;
    const std::string head = "Welcome to Sumora: the Internet addition portal.\n\n<p>"
                             "Environment variable CONTENT_LENGTH = " + std::to_string(length) + "\n<p>"
                             "The entity body from the POST method was [";
    const std::string tail = "]\n\n<p>" + answer + farewell;
    require(body.size() >= head.size() + tail.size());
    require(body.compare(0, head.size(), head) == 0);
    require(body.compare(body.size() - tail.size(), tail.size(), tail) == 0);
    const std::string echo = body.substr(head.size(), body.size() - head.size() - tail.size());
    require(echo.find_first_of("<>\"'") == std::string::npos);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzRequest request = parse_fuzz_request(std::string(reinterpret_cast<const char *>(data), size));
    std::string out = run_program(request);
#ifdef SUMORA_FUZZ_FASTCGI
    // Through the FastCGI responder, the very same bytes.
    require(run_program_fastcgi(request) == out);
#endif

    const std::string start = "Content-type: text/html\nContent-length: ";
    require(out.compare(0, start.size(), start) == 0);
    size_t line_end = out.find('\n', start.size());
    require(line_end != std::string::npos && out.compare(line_end, 2, "\n\n") == 0);
    std::string declared = out.substr(start.size(), line_end - start.size());
    std::string body = out.substr(line_end + 2);
    require(declared == std::to_string(body.size()));
    require(body.size() <= 8191);

    std::string text;
    ReferencePair numbers = {0, 0};
    if (argument_text(request, text))
        numbers = reference_pair(text);
    if (request.program <= 2)
        require(body == std::to_string(reference_sum(numbers)));
    else
        check_page(body, request, numbers);
    return 0;
}
