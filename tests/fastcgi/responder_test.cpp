// A resident responder spoken to over the FastCGI protocol, as a web server
// speaks to it: request after request on one process, on one kept-open
// connection or a new one each time, with every answer exactly the CGI
// program's; servers that go away or send garbage; stop signals.
#include "../cgi_run.h"
#include "fastcgi_client.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace {

const char *const ALL_PROGRAMS[] = {"sumbare_query", "sumbare_body", "ajax/sumbare_either",
                                    "sumpage_query", "sumpage_body"};

struct Request {
    std::vector<std::string> env;
    std::string body;
};

// The CGI program's whole answer to the same request.
std::string cgi_answer(const std::string &program, const Request &request)
{
    CgiRequest cgi;
    cgi.env = request.env;
    cgi.input = request.body;
    CgiResult result;
    if (!run_reference_cgi(program, cgi, result))
        ADD_FAILURE() << "SUMORA_REFERENCE_CGI_DIR names no CGI programs";
    return result.out;
}

void expect_answer(const std::string &program, const Request &request, const FcgiAnswer &answer)
{
    EXPECT_TRUE(answer.ended) << "no end of request";
    EXPECT_EQ(answer.protocol_status, 0);
    EXPECT_EQ(answer.app_status, 0u);
    EXPECT_EQ(answer.err, "");
    EXPECT_EQ(answer.out, cgi_answer(program, request));
}

// A long body, then no CONTENT_LENGTH, then a query without "&", then a body
// left unread, then the first again: nothing of one may reach the next.
const std::vector<Request> &in_a_row()
{
    static const std::vector<Request> requests = {
        {{"REQUEST_METHOD=POST", "QUERY_STRING=a=1&b=2", "CONTENT_LENGTH=12000"},
         "a=7&b=8&" + std::string(11992, '<')},
        {{"REQUEST_METHOD=POST", "QUERY_STRING=a=2&b=3"}, ""},
        {{"REQUEST_METHOD=GET", "QUERY_STRING=a=5"}, ""},
        {{"REQUEST_METHOD=PUT", "QUERY_STRING=a=3&b=4", "CONTENT_LENGTH=100000"}, std::string(100000, 'z')},
        {{"REQUEST_METHOD=POST", "CONTENT_LENGTH=7"}, "a=3&b=4"},
        {{"REQUEST_METHOD=POST", "QUERY_STRING=a=1&b=2", "CONTENT_LENGTH=12000"},
         "a=7&b=8&" + std::string(11992, '<')},
    };
    return requests;
}

TEST(FastCGIResponder, RequestsInARowOnOneKeptConnectionShareNothing)
{
    for (const char *program : ALL_PROGRAMS) {
        SCOPED_TRACE(program);
        Responder responder(responder_program(program));
        FcgiClient connection(responder.socket_path());
        ASSERT_TRUE(connection.is_open());
        for (int round = 0; round < 2; round++)
            for (const Request &request : in_a_row())
                expect_answer(program, request, connection.exchange(request.env, request.body, true));
        EXPECT_EQ(responder.error_output(), "");
    }
}

TEST(FastCGIResponder, RequestsInARowOnNewConnectionsShareNothing)
{
    for (const char *program : ALL_PROGRAMS) {
        SCOPED_TRACE(program);
        Responder responder(responder_program(program));
        for (const Request &request : in_a_row()) {
            FcgiClient connection(responder.socket_path());
            expect_answer(program, request, connection.exchange(request.env, request.body, false));
            EXPECT_TRUE(connection.closed_by_peer()) << "a connection not kept must be closed";
        }
        EXPECT_EQ(responder.error_output(), "");
    }
}

// A body beyond what the responder drops is never read as a request: the
// answer arrives, then the responder closes the connection.
TEST(FastCGIResponder, BodyBeyondTheDrainBoundEndsAKeptConnection)
{
    Responder responder(responder_program("sumbare_query"));
    const Request big = {{"REQUEST_METHOD=PUT", "QUERY_STRING=a=3&b=4", "CONTENT_LENGTH=1114112"},
                         std::string(1114112, 'z')};
    FcgiClient connection(responder.socket_path());
    expect_answer("sumbare_query", big, connection.exchange(big.env, big.body, true));
    EXPECT_TRUE(connection.closed_by_peer());
    const Request small = {{"QUERY_STRING=a=1&b=1"}, ""};
    FcgiClient next(responder.socket_path());
    expect_answer("sumbare_query", small, next.exchange(small.env, small.body, true));
}

// Servers that hang up early or send what is no FastCGI at all cost the
// responder nothing: the next request is answered exactly.
TEST(FastCGIResponder, SurvivesServersThatHangUpOrSendGarbage)
{
    const Request request = {{"REQUEST_METHOD=POST", "CONTENT_LENGTH=16"}, "first=3&second=4"};
    const std::string whole = fcgi_request_records(request.env, request.body, false);
    const std::string inputs[] = {
        whole,                                  // the whole request, then gone before the answer
        whole.substr(0, 5),                     // half a record header
        whole.substr(0, whole.size() / 2),      // half the request
        "GET / HTTP/1.1\r\nHost: x\r\n\r\n",   // not FastCGI
        std::string("\x02\x01\x00\x01\x00\x08\x00\x00", 8) + std::string(8, '\0'), // version 2
        std::string(64, '\0'),
    };
    for (const char *program : {"sumpage_body", "ajax/sumbare_either"}) {
        SCOPED_TRACE(program);
        Responder responder(responder_program(program));
        for (const std::string &input : inputs) {
            FcgiClient gone(responder.socket_path());
            gone.send_raw(input);
            gone.close_now();
        }
        FcgiClient connection(responder.socket_path());
        expect_answer(program, request, connection.exchange(request.env, request.body, false));
        EXPECT_EQ(responder.error_output(), "");
    }
}

bool exited_cleanly(int status)
{
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// SIGTERM ends an idle responder at once, with exit status 0; one that is in
// the middle of a request (its body half sent) finishes it first.
TEST(FastCGIResponder, StopSignalWaitsForTheRequestInProgress)
{
    {
        Responder idle(responder_program("sumbare_query"));
        FcgiClient warm(idle.socket_path());
        warm.exchange({"QUERY_STRING=1&2"}, "", false);
        EXPECT_TRUE(warm.closed_by_peer());
        kill(idle.pid(), SIGTERM);
        EXPECT_TRUE(exited_cleanly(idle.wait_for_exit(2000))) << "an idle responder must stop on SIGTERM";
    }
    Responder busy(responder_program("sumbare_body"));
    const Request request = {{"CONTENT_LENGTH=7"}, "a=3&b=4"};
    FcgiClient connection(busy.socket_path());
    connection.begin(request.env, "a=3&", false); // the program waits for the rest
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(busy.pid(), SIGTERM);
    EXPECT_EQ(busy.wait_for_exit(300), -1) << "stopped in the middle of a request";
    expect_answer("sumbare_body", request, connection.finish("b=4"));
    EXPECT_TRUE(connection.closed_by_peer());
    EXPECT_TRUE(exited_cleanly(busy.wait_for_exit(2000))) << "the stop must end the responder after the answer";
    EXPECT_EQ(busy.error_output(), "");
}

// A stop under load, as a restart of the pool makes it: a connection the
// responder accepted whose request has not arrived yet is answered before
// the responder ends (a server that opens a connection per request has its
// request on the way); a kept connection between requests is closed at once.
TEST(FastCGIResponder, StopAnswersAConnectionWhoseRequestIsOnItsWay)
{
    const Request request = {{"QUERY_STRING=a=3&b=4"}, ""};
    {
        Responder responder(responder_program("sumbare_query"));
        FcgiClient kept(responder.socket_path());
        expect_answer("sumbare_query", request, kept.exchange(request.env, request.body, true));
        kill(responder.pid(), SIGTERM);
        EXPECT_TRUE(exited_cleanly(responder.wait_for_exit(2000))) << "a kept idle connection held the stop";
    }
    Responder responder(responder_program("sumbare_query"));
    FcgiClient fresh(responder.socket_path());
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // accepted by now
    kill(responder.pid(), SIGTERM);
    EXPECT_EQ(responder.wait_for_exit(300), -1) << "stopped with a connection that has not sent its request";
    expect_answer("sumbare_query", request, fresh.exchange(request.env, request.body, false));
    EXPECT_TRUE(fresh.closed_by_peer());
    EXPECT_TRUE(exited_cleanly(responder.wait_for_exit(2000))) << "the stop must end the responder after the answer";
    EXPECT_EQ(responder.error_output(), "");
}

} // namespace
