// Hostile requests against all five programs. Whatever arrives, every run
// ends with exit status 0, says nothing on standard error, and sends a
// well-formed response whose Content-length is exact.
#include "cgi_run.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

// name goes to cgi_program and run_reference_cgi to find the program. page chooses the body check
// in expect_well_formed: a whole HTML page when true, a bare decimal number when false.
struct Program {
    const char *name;
    bool page;
};

const Program ALL_PROGRAMS[] = {
    {"sumbare_query", false}, {"sumbare_body", false}, {"ajax/sumbare_either", false},
    {"sumpage_query", true}, {"sumpage_body", true},
};

// Kept as an array, not a pointer: sizeof then gives the text plus its terminating zero, and
// expect_well_formed subtracts one to find where the digits start.
const char HEADER_START[] = "Content-type: text/html\nContent-length: ";

// Checks the shape of one response; returns its body.
std::string expect_well_formed(const Program &program, const CgiResult &result)
{
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    const std::string &out = result.out;
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(out.rfind(HEADER_START, 0), 0u) << out.substr(0, 60);
    size_t digits_start = sizeof HEADER_START - 1;
    size_t line_end = out.find('\n', digits_start);
    // The npos test must come first, because compare throws when its position lies past the end.
    // Without the blank line there is nothing to cut a body from, hence the early return.
    if (line_end == std::string::npos || out.compare(line_end, 2, "\n\n") != 0) {
        ADD_FAILURE() << "no empty line after the header block";
        return "";
    }
    std::string digits = out.substr(digits_start, line_end - digits_start);
    // Plain decimal without sign or leading zeros: "101" passes, "0101" and "+7" do not.
    EXPECT_TRUE(std::regex_match(digits, std::regex("0|[1-9][0-9]{0,3}"))) << digits;
    std::string body = out.substr(line_end + 2);
    EXPECT_EQ(std::to_string(body.size()), digits) << "Content-length must count the body exactly";
    EXPECT_LE(body.size(), 8191u);
    if (program.page) {
        // The closing text is 21 bytes long. find reports its first occurrence, so a request whose
        // echo contains this same line would fail here; keep it out of the inputs.
        EXPECT_EQ(body.find("Thanks for visiting!\n"), body.size() - 21) << "the page must end whole";
        // The only markup a page writes itself is <p>. With that removed, a remaining angle
        // bracket came from the request without being escaped.
        std::string markup_free = std::regex_replace(body, std::regex("<p>"), "");
        EXPECT_EQ(markup_free.find_first_of("<>"), std::string::npos) << "request data opened markup";
    } else {
        // Ten digits and a sign are enough for -2147483648. The whole body must match, so even a
        // trailing newline fails.
        EXPECT_TRUE(std::regex_match(body, std::regex("-?[0-9]{1,10}"))) << body;
    }
    return body;
}

// Sends one request to each program in turn. The trace names only the last variable, cut to 40
// characters because a query here can exceed 100 KB.
void expect_survives(const std::vector<std::string> &env, const std::string &input)
{
    for (const Program &program : ALL_PROGRAMS) {
        SCOPED_TRACE(std::string(program.name) + " with " + (env.empty() ? "no variables" : env.back().substr(0, 40)));
        CgiRequest request;
        request.env = env;
        request.input = input;
        CgiResult result = run_cgi(cgi_program(program.name), request);
        expect_well_formed(program, result);
        // Served another way (a FastCGI responder behind a relay), every
        // answer is exactly the CGI program's.
        CgiResult reference;
        // False means there are no reference programs to run; the comparison is then skipped and
        // only the shape checks count.
        if (run_reference_cgi(program.name, request, reference))
            EXPECT_EQ(result.out, reference.out) << "the CGI program answers otherwise";
    }
}

TEST(HostileInput, OddContentLengthsWithShortAndLongBodies)
{
    // Every length meets every body, 14 times 5 requests, so the header claims sometimes more and
    // sometimes less than is sent. 8191 and 8192 lie on either side of the largest body accepted
    // above, and 99999999999 does not fit in 32 bits.
    const char *const lengths[] = {"-1", "-2147483648", "0", "1", "8191", "8192", "99999999999",
                                   "1e3", " ", "", "+16", "0x10", "16 16", "\t-0"};
    const std::string bodies[] = {"", "a=3&b=4", std::string(5000, '7'), std::string(9000, '<'),
                                  "a=1&b=2&" + std::string(12000, '\'')};
    for (const char *length : lengths)
        for (const std::string &body : bodies)
            expect_survives({"REQUEST_METHOD=POST", "QUERY_STRING=a=1&b=2",
                             std::string("CONTENT_LENGTH=") + length},
                            body);
}

TEST(HostileInput, HostileBodyBytes)
{
    // The strings with zero bytes need their explicit sizes; without the 8, the first would end
    // after "a=1".
    const std::string bodies[] = {
        std::string("a=1\0&b=2", 8),
        std::string("\0\0\0\0", 4),
        "a=\xff\xfe&b=\x80\x81",
        "a=%n%s%d&b=%s%s%s%s%n",
        "a=3\r\n&b=4\r\n",
        "a=\"<img src=x onerror=alert(1)>\"&b='>'",
        "</p><script>alert(document.cookie)</script>",
        std::string(8191, '"'),
    };
    for (const std::string &body : bodies)
        expect_survives({"REQUEST_METHOD=POST", "CONTENT_LENGTH=" + std::to_string(body.size())}, body);
}

TEST(HostileInput, HostileQueryStrings)
{
    // The 64 bytes taken off leave room for "QUERY_STRING=" (13 bytes), the terminating zero and
    // the "a=1&" of the last row.
    const std::string queries[] = {
        "%n%s%d%x&%s", "\xff\xfe\x80&\x01\x02", "<script>&</script>", "&&&&", "=&=", "a===&b==",
        std::string(8191, '9') + "&" + std::string(8191, '-'),
        // Linux passes no single environment string over 128 KiB to a program.
        std::string(128 * 1024 - 64, '<'),
        "a=1&" + std::string(128 * 1024 - 64, '&'),
    };
    for (const std::string &query : queries)
        expect_survives({"REQUEST_METHOD=GET", "QUERY_STRING=" + query}, "");
}

TEST(HostileInput, RequestMethodsOfEveryCase)
{
    const char *const methods[] = {"GET", "get", "Get", "gEt", "POST", "post", "PoSt", " GET", "GET ",
                                   "POST\t", "G ET", "", "PUT", "DELETE", "OPTIONS", "TRACE",
                                   "CONNECT", "PATCH", "HEAD", "GETPOST", "\xff"};
    for (const char *method : methods)
        expect_survives({std::string("REQUEST_METHOD=") + method, "QUERY_STRING=a=3&b=4", "CONTENT_LENGTH=7"},
                        "a=5&b=6");
}

TEST(HostileInput, EitherAnswersOnlyExactMethods)
{
    // The query adds up to 7 and the body to 11, so the answer tells which one was read. 0 means
    // neither: the method must match in case and carry no stray blanks.
    const struct {
        const char *method;
        const char *body;
    } table[] = {{"GET", "7"}, {"POST", "11"}, {"get", "0"}, {" GET", "0"}, {"POST\t", "0"}, {"", "0"}};
    for (const auto &row : table) {
        CgiRequest request;
        request.env = {std::string("REQUEST_METHOD=") + row.method, "QUERY_STRING=a=3&b=4", "CONTENT_LENGTH=7"};
        request.input = "a=5&b=6";
        EXPECT_EQ(run_cgi(cgi_program("ajax/sumbare_either"), request).out, cgi_response(row.body))
            << "method '" << row.method << "'";
    }
}

} // namespace
