// Every program, whatever happens to its output or its unread input, ends
// with exit status 0 and says nothing on standard error.
#include "cgi_run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const char *const ALL_PROGRAMS[] = {"sumbare_query", "sumbare_body", "ajax/sumbare_either",
                                    "sumpage_query", "sumpage_body"};

CgiRequest post_request()
{
    CgiRequest request;
    request.env = {"REQUEST_METHOD=POST", "QUERY_STRING=a=3&b=4", "CONTENT_LENGTH=7"};
    request.input = "a=3&b=4";
    return request;
}

TEST(FailedWrite, ChangesNothingWhenTheReaderHasGone)
{
    for (const char *program : ALL_PROGRAMS) {
        for (OutputTo output : {OutputTo::ClosedPipe, OutputTo::DevFull}) {
            SCOPED_TRACE(std::string(program) + (output == OutputTo::DevFull ? " to /dev/full" : " to a closed pipe"));
            CgiRequest request = post_request();
            request.output = output;
            CgiResult result = run_cgi(cgi_program(program), request);
            EXPECT_EQ(result.signal, 0);
            EXPECT_EQ(result.exit_status, 0);
            EXPECT_EQ(result.err, "");
        }
    }
}

// No standard input at all reads as an empty body: nothing of the end of
// input is ever taken for data.
TEST(UnreadInput, ClosedStandardInputIsNoError)
{
    const std::string page_query = "Welcome to Sumora: THE Internet addition portal.\n"
                                   "<p>The answer is: 3 + 4 = 7\n<p>Thanks for visiting!\n";
    const std::string page_body = "Welcome to Sumora: the Internet addition portal.\n\n"
                                  "<p>Environment variable CONTENT_LENGTH = 7\n"
                                  "<p>The entity body from the POST method was []\n\n"
                                  "<p>The answer is: 0 + 0 = 0\n<p>Thanks for visiting!\n";
    const struct {
        const char *program;
        std::string body;
    } table[] = {
        {"sumbare_query", "7"}, {"sumbare_body", "0"}, {"ajax/sumbare_either", "0"},
        {"sumpage_query", page_query}, {"sumpage_body", page_body},
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.program);
        CgiRequest request = post_request();
        request.input.clear();
        request.input_from = InputFrom::Closed;
        CgiResult result = run_cgi(cgi_program(row.program), request);
        EXPECT_EQ(result.out, cgi_response(row.body));
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.err, "");
    }
}

// A server that loses answers when the program leaves body unread gets the
// whole body taken off its hands: far more than one pipe holds here.
TEST(UnreadInput, IsDiscardedUntilEndOfInput)
{
    const std::string big_body(256 * 1024, 'z');
    for (const char *program : ALL_PROGRAMS) {
        SCOPED_TRACE(program);
        CgiRequest request;
        request.env = {"REQUEST_METHOD=PUT", "QUERY_STRING=a=3&b=4", "CONTENT_LENGTH=262144"};
        request.input = big_body;
        CgiResult result = run_cgi(cgi_program(program), request);
        EXPECT_EQ(result.input_accepted, big_body.size());
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.err, "");
    }
}

// A slow client's body reaches the program in pieces with pauses longer than
// the drain's quiet wait. While the declared body is not all in, the program
// keeps taking it, so that its end never leaves body queued behind it (which
// a Unix-socket CGI bridge turns into a lost answer).
TEST(UnreadInput, DeclaredBodyIsAwaitedThroughPauses)
{
    const std::string slow_body(3000, 'z');
    const struct {
        const char *program;
        std::vector<std::string> env;
    } table[] = {
        {"sumbare_query", {"QUERY_STRING=a=3&b=4", "CONTENT_LENGTH=3000"}},
        {"sumbare_body", {"CONTENT_LENGTH=3000"}},
        {"ajax/sumbare_either", {"REQUEST_METHOD=PUT", "CONTENT_LENGTH=3000"}},
        {"sumpage_body", {"CONTENT_LENGTH=003000"}},
    };
    for (const auto &row : table) {
        SCOPED_TRACE(std::string(row.program) + " " + row.env.back());
        CgiRequest request;
        request.env = row.env;
        request.input = slow_body;
        request.piece_size = 1000;
        request.pause_ms = 300;
        CgiResult result = run_cgi(cgi_program(row.program), request);
        EXPECT_EQ(result.input_accepted, slow_body.size());
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.err, "");
    }
}

// A server that keeps the body back without closing the pipe cannot hold the
// program: the run still ends, with its full answer.
TEST(UnreadInput, DiscardingGivesUpWhenTheServerSendsNothingMore)
{
    CgiRequest request;
    request.env = {"QUERY_STRING=a=3&b=4"};
    request.input = "more body";
    request.input_from = InputFrom::OpenPipe;
    CgiResult result = run_cgi(cgi_program("sumbare_query"), request);
    EXPECT_EQ(result.out, cgi_response("7"));
    EXPECT_EQ(result.exit_status, 0);
}

} // namespace
