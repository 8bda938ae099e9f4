// The connection state machine without a socket: bytes in, records out.
// Input cut at any point gives the same bytes out; only the parameters the
// handlers read are kept; the large parameter areas are shared and waited
// for; output that is not taken holds the input back instead of overflowing.
#include "fastcgi_client.h"
#include "fastcgi_connection.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

enum : unsigned { PARAMS = 4, STDIN = 5, STDOUT = 6, END_REQUEST = 3, GET_VALUES = 9, RESPONDER = 1 };

// Answers with every variable the handlers read and the body it reads, so a
// test sees exactly what reached the handler.
void echo_handler(const RequestSource *request, const ResponseSink *response)
{
    static char text[3 * TEXT_BUF_SIZE];
    std::string seen;
    for (const char *name : REQUEST_PARAM_NAMES) {
        const char *value = request->param(request->context, name);
        seen += std::string(name) + "=" + (value != nullptr ? value : "(none)") + "|";
    }
    RequestBody body;
    body.length = -1;
    const char *read = read_body_text(request, &body);
    seen += std::string("body=") + (read != nullptr ? read : "(none)");
    seen = seen.substr(0, TEXT_BUF_SIZE - 1);
    std::copy(seen.begin(), seen.end(), text);
    text[seen.size()] = '\0';
    send_response(response, text);
}

const FcgiValues VALUES = {256, 256};

struct Feeder {
    std::unique_ptr<FcgiConnection> conn = std::make_unique<FcgiConnection>();
    std::string out;
    Feeder() { fcgi_connection_init(conn.get(), 0); }
    std::string pending; // input not yet taken by the connection
    // Feeds `input` in pieces of `piece` bytes, taking the output as it comes.
    // What the connection cannot take yet (it waits for a large area) stays
    // pending for the next call.
    void feed(const std::string &input, size_t piece)
    {
        pending += input;
        fcgi_connection_process(conn.get(), echo_handler, &VALUES, 0);
        take();
        while (!pending.empty() && !fcgi_connection_is_closing(conn.get())) {
            const size_t put = fcgi_connection_put_input(conn.get(), pending.data(), std::min(piece, pending.size()));
            pending.erase(0, put);
            fcgi_connection_process(conn.get(), echo_handler, &VALUES, 0);
            take();
            if (put == 0)
                break; // the rest waits for a large area
        }
    }
    void take()
    {
        size_t size = 0;
        const unsigned char *bytes = fcgi_connection_output(conn.get(), &size);
        out.append(reinterpret_cast<const char *>(bytes), size);
        fcgi_connection_sent(conn.get(), size);
    }
    ~Feeder() { fcgi_connection_release(conn.get()); }
};

std::string stdout_of(std::string records)
{
    FcgiAnswer answer;
    take_fcgi_records(records, answer);
    return answer.out;
}

std::string expected_answer(const std::string &echo)
{
    return "Content-type: text/html\nContent-length: " + std::to_string(echo.size()) + "\n\n" + echo;
}

TEST(FastCGIConnection, InputCutAnywhereGivesTheSameOutput)
{
    const std::string streams[] = {
        fcgi_request_records({"QUERY_STRING=a=1&b=2", "HTTP_HOST=x"}, "", true) +
            fcgi_request_records({"REQUEST_METHOD=POST", "CONTENT_LENGTH=9000"}, std::string(9000, 'b'), true) +
            fcgi_record(GET_VALUES, 0, fcgi_name_values({{"FCGI_MAX_CONNS", ""}})) + fcgi_record(99, 0, "xyz", 200) +
            fcgi_request_records({"CONTENT_LENGTH=3", "QUERY_STRING=" + std::string(5000, 'q')}, "abcdef", false),
        fcgi_request_records({"QUERY_STRING=" + std::string(3000, 'x') + "&b=1"}, "ignored", false),
    };
    for (const std::string &stream : streams) {
        Feeder whole;
        whole.feed(stream, stream.size());
        ASSERT_FALSE(whole.out.empty());
        for (size_t piece : {size_t{1}, size_t{3}, size_t{7}, size_t{8}, size_t{9}, size_t{1000}, size_t{4096}}) {
            Feeder cut;
            cut.feed(stream, piece);
            EXPECT_EQ(cut.out, whole.out) << "in pieces of " << piece;
        }
    }
}

TEST(FastCGIConnection, HandlerSeesItsParametersAndAtMostItsBody)
{
    const struct {
        const char *name;
        std::vector<std::string> env;
        std::string body, echo;
    } cases[] = {
        {"others_skipped", {"HTTP_COOKIE=" + std::string(70000, 'c'), "QUERY_STRING=q", "REQUEST_METHOD=GET"}, "",
         "QUERY_STRING=q|CONTENT_LENGTH=(none)|REQUEST_METHOD=GET|body=(none)"},
        {"first_of_a_name_wins", {"QUERY_STRING=first", "QUERY_STRING=second"}, "",
         "QUERY_STRING=first|CONTENT_LENGTH=(none)|REQUEST_METHOD=(none)|body=(none)"},
        {"value_ends_at_zero_byte", {std::string("QUERY_STRING=a\0b", 16)}, "",
         "QUERY_STRING=a|CONTENT_LENGTH=(none)|REQUEST_METHOD=(none)|body=(none)"},
        {"body_cut_to_length", {"CONTENT_LENGTH=4"}, "abcdefgh",
         "QUERY_STRING=(none)|CONTENT_LENGTH=4|REQUEST_METHOD=(none)|body=abcd"},
        {"short_body", {"CONTENT_LENGTH=40"}, "abc",
         "QUERY_STRING=(none)|CONTENT_LENGTH=40|REQUEST_METHOD=(none)|body=abc"},
        {"negative_length", {"CONTENT_LENGTH=-5"}, "abc",
         "QUERY_STRING=(none)|CONTENT_LENGTH=-5|REQUEST_METHOD=(none)|body="},
        {"empty_name_and_value", {"=", "QUERY_STRING="}, "",
         "QUERY_STRING=|CONTENT_LENGTH=(none)|REQUEST_METHOD=(none)|body=(none)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Feeder feeder;
        feeder.feed(fcgi_request_records(c.env, c.body, true), 4096);
        EXPECT_EQ(stdout_of(feeder.out), expected_answer(c.echo));
        EXPECT_TRUE(fcgi_connection_is_idle(feeder.conn.get())) << "the kept connection must wait for the next request";
    }
    // The body a handler reads is at most 8191 bytes; the rest is dropped and
    // the next request on the connection starts clean.
    Feeder feeder;
    feeder.feed(fcgi_request_records({"CONTENT_LENGTH=20000"}, std::string(20000, 'z'), true) +
                    fcgi_request_records({"QUERY_STRING=next"}, "", true),
                4096);
    std::string records = feeder.out;
    FcgiAnswer first, second;
    take_fcgi_records(records, first);
    take_fcgi_records(records, second);
    EXPECT_TRUE(first.ended);
    EXPECT_NE(first.out.find("CONTENT_LENGTH=20000|REQUEST_METHOD=(none)|body=zzzz"), std::string::npos);
    EXPECT_EQ(second.out, expected_answer("QUERY_STRING=next|CONTENT_LENGTH=(none)|REQUEST_METHOD=(none)|body=(none)"));
}

// Long queries take a large area each; with all taken, the next connection
// waits, and goes on once one is given back.
TEST(FastCGIConnection, LargeAreasAreSharedAndWaitedFor)
{
    const std::string query = "QUERY_STRING=" + std::string(10000, 'L');
    std::vector<std::unique_ptr<Feeder>> holders;
    for (int i = 0; i < FCGI_LARGE_AREAS; i++) {
        holders.push_back(std::make_unique<Feeder>());
        holders.back()->feed(fcgi_request_records({query}, "", true).substr(0, 5000), 4096);
        EXPECT_FALSE(fcgi_connection_waiting(holders.back()->conn.get()));
    }
    Feeder waiting;
    const std::string whole = fcgi_request_records({query}, "", true);
    waiting.feed(whole.substr(0, 5000), 4096);
    EXPECT_TRUE(fcgi_connection_waiting(waiting.conn.get()));
    EXPECT_TRUE(waiting.out.empty());
    const unsigned releases = fcgi_large_area_releases();
    holders[2]->feed(whole.substr(5000), 4096); // answered: its area is given back
    EXPECT_NE(stdout_of(holders[2]->out).find("LLLL"), std::string::npos);
    EXPECT_NE(fcgi_large_area_releases(), releases);
    waiting.feed("", 4096);
    EXPECT_FALSE(fcgi_connection_waiting(waiting.conn.get()));
    waiting.feed(whole.substr(5000), 4096);
    EXPECT_EQ(stdout_of(waiting.out), stdout_of(holders[2]->out));
}

// A server that sends records and reads nothing: the queued output stays
// within its buffer and the rest of the input waits; taken, it all comes.
TEST(FastCGIConnection, OutputNotTakenHoldsInputBack)
{
    std::string many;
    for (int i = 0; i < 300; i++)
        many += fcgi_record(GET_VALUES, 0, fcgi_name_values({{"FCGI_MPXS_CONNS", ""}}));
    many += fcgi_request_records({"QUERY_STRING=last"}, "", true);
    auto conn = std::make_unique<FcgiConnection>();
    fcgi_connection_init(conn.get(), 0);
    size_t at = 0;
    std::string out;
    for (int round = 0; round < 2000 && at < many.size(); round++) {
        at += fcgi_connection_put_input(conn.get(), many.data() + at, many.size() - at);
        fcgi_connection_process(conn.get(), echo_handler, &VALUES, 0);
        size_t size = 0;
        const unsigned char *bytes = fcgi_connection_output(conn.get(), &size);
        ASSERT_LE(size, size_t{FCGI_CONN_OUT_SIZE});
        if (round % 3 == 2) { // the server reads now and then
            out.append(reinterpret_cast<const char *>(bytes), size);
            fcgi_connection_sent(conn.get(), size);
        }
    }
    for (int round = 0; round < 100; round++) {
        fcgi_connection_process(conn.get(), echo_handler, &VALUES, 0);
        size_t size = 0;
        const unsigned char *bytes = fcgi_connection_output(conn.get(), &size);
        out.append(reinterpret_cast<const char *>(bytes), size);
        fcgi_connection_sent(conn.get(), size);
    }
    EXPECT_EQ(at, many.size());
    std::vector<FcgiRecord> records;
    for (FcgiRecord record; take_fcgi_record(out, record);)
        records.push_back(record);
    ASSERT_EQ(records.size(), 303u);
    EXPECT_EQ(records[299].content, fcgi_name_values({{"FCGI_MPXS_CONNS", "0"}}));
    EXPECT_EQ(records[302].type, END_REQUEST);
    EXPECT_TRUE(out.empty());
}

TEST(FastCGIConnection, TimeBoundsSpareOnlyIdleKeptConnections)
{
    auto conn = std::make_unique<FcgiConnection>();
    fcgi_connection_init(conn.get(), 1000);
    EXPECT_FALSE(fcgi_connection_expired(conn.get(), 1000 + 60000, 60000));
    EXPECT_TRUE(fcgi_connection_expired(conn.get(), 1000 + 60001, 60000)) << "a connection that never sent a byte";
    const std::string request = fcgi_request_records({"QUERY_STRING=a"}, "", true);
    fcgi_connection_put_input(conn.get(), request.data(), request.size());
    fcgi_connection_process(conn.get(), echo_handler, &VALUES, 5000);
    size_t size = 0;
    fcgi_connection_output(conn.get(), &size);
    fcgi_connection_sent(conn.get(), size);
    EXPECT_FALSE(fcgi_connection_expired(conn.get(), 10000000, 60000)) << "an idle kept connection";
    fcgi_connection_put_input(conn.get(), request.data(), 12); // half a request
    fcgi_connection_process(conn.get(), echo_handler, &VALUES, 20000);
    EXPECT_FALSE(fcgi_connection_expired(conn.get(), 80000, 60000));
    EXPECT_TRUE(fcgi_connection_expired(conn.get(), 80001, 60000)) << "a request begun and never completed";
}

} // namespace
