// The connection state machine without a socket: bytes in, records out,
// moved exactly as the event loop moves them. Input cut at any point gives
// the same bytes out; requests sent together are answered in order; only the
// parameters the handlers read are kept; the large parameter areas are
// shared and waited for; output that is not taken holds the input back
// instead of overflowing; the time bounds and the stop.
#include "fastcgi_client.h"
#include "fastcgi_connection.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

enum : unsigned { PARAMS = 4, STDIN = 5, STDOUT = 6, END_REQUEST = 3, GET_VALUES = 9, GET_VALUES_RESULT = 10 };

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

// Writes more than any program can: the responder's own fault, never to be
// sent as a cut answer.
void oversized_handler(const RequestSource *, const ResponseSink *response)
{
    static const std::string huge(FCGI_ANSWER_CONTENT_MAX + 1, 'x');
    response->write(response->context, huge.data(), huge.size());
}

// The areas the connections of one test share, as one process's do.
struct Process {
    std::unique_ptr<FcgiAreas> areas = std::make_unique<FcgiAreas>();
    FcgiService service;
    explicit Process(Handler handler = echo_handler) : service{handler, {256, 256}, areas.get(), nullptr, nullptr, nullptr}
    {
        fcgi_areas_init(areas.get());
    }
};

// One connection driven as the loop drives it: bytes go in only when it asks
// to read, it runs again only when it asked to (its output has left, or an
// area it waits for was given back), and the output is taken whenever the
// server reads.
struct Feeder {
    Process &process;
    std::unique_ptr<FcgiConnection> conn = std::make_unique<FcgiConnection>();
    FcgiNext next = FCGI_NEXT_READ;
    std::string pending; // sent by the server, not yet read by the connection
    std::string out;     // what the server has read
    bool server_reads = true;
    int64_t now = 0;
    unsigned areas_seen = 0;

    explicit Feeder(Process &p) : process(p) { fcgi_connection_init(conn.get(), 0); }
    ~Feeder() { fcgi_connection_release(conn.get(), process.areas.get()); }

    void run() { next = fcgi_connection_process(conn.get(), &process.service, now); }

    // What the loop does after every step: send what is queued, and while
    // the connection waits only for that, run it again.
    void settle()
    {
        for (int round = 0; round < 100000; round++) {
            if (server_reads)
                take();
            size_t queued = 0;
            fcgi_connection_output(conn.get(), &queued);
            if (next != FCGI_NEXT_WRITE || queued != 0)
                return;
            run();
        }
        FAIL() << "the connection asked to run again without end";
    }

    // The server sends `input`; the connection reads it in pieces of at most
    // `piece` bytes while it asks to read.
    void feed(const std::string &input, size_t piece)
    {
        pending += input;
        read_pending(piece);
    }

    void read_pending(size_t piece)
    {
        while (next == FCGI_NEXT_READ && !pending.empty()) {
            const size_t put = fcgi_connection_put_input(conn.get(), pending.data(), std::min(piece, pending.size()), now);
            ASSERT_GT(put, 0u) << "asked to read with a full buffer";
            pending.erase(0, put);
            run();
            settle();
        }
    }

    // The server ends its side: the loop reads the end only while the
    // connection asks to read.
    void end_input(size_t piece = 4096)
    {
        read_pending(piece);
        if (next != FCGI_NEXT_READ)
            return;
        fcgi_connection_input_ended(conn.get());
        run();
        settle();
    }

    // The server reads what is queued (after it did not for a while).
    void server_reads_again(size_t piece = 4096)
    {
        server_reads = true;
        settle();
        read_pending(piece);
    }

    // An area was given back somewhere: the loop runs the waiting connection.
    void area_given_back(size_t piece = 4096)
    {
        if (next != FCGI_NEXT_WAIT_AREA)
            return;
        run();
        settle();
        read_pending(piece);
    }

    void take()
    {
        size_t size = 0;
        const unsigned char *bytes = fcgi_connection_output(conn.get(), &size);
        out.append(reinterpret_cast<const char *>(bytes), size);
        fcgi_connection_sent(conn.get(), size);
    }
};

std::string stdout_of(std::string records)
{
    FcgiAnswer answer;
    take_fcgi_records(records, answer);
    return answer.out;
}

std::vector<FcgiAnswer> answers_of(std::string records)
{
    std::vector<FcgiAnswer> answers;
    while (!records.empty()) {
        FcgiAnswer answer;
        const size_t before = records.size();
        take_fcgi_records(records, answer);
        if (!answer.ended && records.size() == before)
            break;
        answers.push_back(answer);
    }
    return answers;
}

std::string expected_answer(const std::string &echo)
{
    return "Content-type: text/html\nContent-length: " + std::to_string(echo.size()) + "\n\n" + echo;
}

std::string echo_of_query(const std::string &query)
{
    return expected_answer("QUERY_STRING=" + query + "|CONTENT_LENGTH=(none)|REQUEST_METHOD=(none)|body=(none)");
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
        Process process;
        Feeder whole(process);
        whole.feed(stream, stream.size());
        ASSERT_FALSE(whole.out.empty());
        for (size_t piece : {size_t{1}, size_t{3}, size_t{7}, size_t{8}, size_t{9}, size_t{1000}, size_t{4096}}) {
            Feeder cut(process);
            cut.feed(stream, piece);
            EXPECT_EQ(cut.out, whole.out) << "in pieces of " << piece;
        }
    }
}

// Requests sent back to back, as a server that pipelines them does: every one
// is answered, in order, without any more input; at the end of input, what
// was buffered is still answered before the connection closes.
TEST(FastCGIConnection, RequestsSentTogetherAreAllAnsweredInOrder)
{
    std::vector<std::string> twenty, twenty_answers;
    for (int i = 0; i < 20; i++) {
        twenty.push_back(fcgi_request_records({"QUERY_STRING=n=" + std::to_string(i)}, "", true));
        twenty_answers.push_back(echo_of_query("n=" + std::to_string(i)));
    }
    std::vector<std::string> two, two_answers;
    for (char c : {'a', 'b'}) {
        two.push_back(fcgi_request_records({"QUERY_STRING=" + std::string(7000, c)}, std::string(3000, 'z'), true));
        two_answers.push_back(echo_of_query(std::string(7000, c)));
    }
    const struct {
        const char *name;
        std::vector<std::string> requests, answers;
        bool end_input;
    } cases[] = {
        {"twenty_small", twenty, twenty_answers, false},
        {"two_large", two, two_answers, false},
        {"twenty_then_end_of_input", twenty, twenty_answers, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Process process;
        Feeder feeder(process);
        std::string all;
        for (const std::string &request : c.requests)
            all += request;
        feeder.pending = all;
        if (c.end_input)
            feeder.end_input(all.size());
        else
            feeder.read_pending(all.size());
        const std::vector<FcgiAnswer> answers = answers_of(feeder.out);
        ASSERT_EQ(answers.size(), c.answers.size());
        for (size_t i = 0; i < answers.size(); i++) {
            EXPECT_TRUE(answers[i].ended) << "request " << i;
            EXPECT_EQ(answers[i].out, c.answers[i]) << "request " << i;
        }
        EXPECT_EQ(feeder.next, c.end_input ? FCGI_NEXT_CLOSE : FCGI_NEXT_READ);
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
        Process process;
        Feeder feeder(process);
        feeder.feed(fcgi_request_records(c.env, c.body, true), 4096);
        EXPECT_EQ(stdout_of(feeder.out), expected_answer(c.echo));
        EXPECT_TRUE(fcgi_connection_is_idle(feeder.conn.get())) << "the kept connection must wait for the next request";
    }
    // The body a handler reads is at most 8191 bytes; the rest is dropped and
    // the next request on the connection starts clean.
    Process process;
    Feeder feeder(process);
    feeder.feed(fcgi_request_records({"CONTENT_LENGTH=20000"}, std::string(20000, 'z'), true) +
                    fcgi_request_records({"QUERY_STRING=next"}, "", true),
                4096);
    const std::vector<FcgiAnswer> answers = answers_of(feeder.out);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_NE(answers[0].out.find("CONTENT_LENGTH=20000|REQUEST_METHOD=(none)|body=zzzz"), std::string::npos);
    EXPECT_EQ(answers[1].out, echo_of_query("next"));
}

// Long queries take a large area each; with all taken, the next connection
// waits, and goes on once one is given back.
TEST(FastCGIConnection, LargeAreasAreSharedAndWaitedFor)
{
    Process process;
    const std::string whole = fcgi_request_records({"QUERY_STRING=" + std::string(10000, 'L')}, "", true);
    std::vector<std::unique_ptr<Feeder>> holders;
    for (int i = 0; i < FCGI_LARGE_AREAS; i++) {
        holders.push_back(std::make_unique<Feeder>(process));
        holders.back()->feed(whole.substr(0, 5000), 4096);
        EXPECT_EQ(holders.back()->next, FCGI_NEXT_READ);
    }
    Feeder waiting(process);
    waiting.feed(whole.substr(0, 5000), 4096);
    EXPECT_EQ(waiting.next, FCGI_NEXT_WAIT_AREA);
    EXPECT_TRUE(waiting.out.empty());
    waiting.feed(whole.substr(5000), 4096); // sent, but not read while it waits
    EXPECT_FALSE(waiting.pending.empty());
    const unsigned releases = process.areas->releases;
    holders[2]->feed(whole.substr(5000), 4096); // answered: its area is given back
    EXPECT_NE(stdout_of(holders[2]->out).find("LLLL"), std::string::npos);
    EXPECT_NE(process.areas->releases, releases);
    waiting.area_given_back();
    EXPECT_TRUE(waiting.pending.empty());
    EXPECT_EQ(stdout_of(waiting.out), stdout_of(holders[2]->out));
}

// A server that sends records and does not read: the queued output stays
// within its buffer and the connection stops asking for input; once the
// server reads, every answer comes, in order.
TEST(FastCGIConnection, OutputNotTakenHoldsInputBack)
{
    std::string many;
    for (int i = 0; i < 1000; i++)
        many += fcgi_record(GET_VALUES, 0, fcgi_name_values({{"FCGI_MPXS_CONNS", ""}}));
    many += fcgi_request_records({"QUERY_STRING=last"}, "", true);
    Process process;
    Feeder feeder(process);
    feeder.server_reads = false;
    feeder.feed(many, 4096);
    EXPECT_EQ(feeder.next, FCGI_NEXT_WRITE);
    EXPECT_FALSE(feeder.pending.empty()) << "input was taken while nothing could be answered";
    size_t queued = 0;
    fcgi_connection_output(feeder.conn.get(), &queued);
    EXPECT_LE(queued, size_t{FCGI_CONN_OUT_SIZE});
    EXPECT_GT(queued, size_t{FCGI_CONN_OUT_SIZE - FCGI_REPLY_MAX});
    feeder.server_reads_again();
    EXPECT_TRUE(feeder.pending.empty());
    std::vector<FcgiRecord> records;
    for (FcgiRecord record; take_fcgi_record(feeder.out, record);)
        records.push_back(record);
    ASSERT_EQ(records.size(), 1003u);
    EXPECT_EQ(records[999].type, GET_VALUES_RESULT);
    EXPECT_EQ(records[999].content, fcgi_name_values({{"FCGI_MPXS_CONNS", "0"}}));
    EXPECT_EQ(records[1000].content, echo_of_query("last"));
    EXPECT_EQ(records[1002].type, END_REQUEST);
    EXPECT_TRUE(feeder.out.empty());
}

// An answer bigger than its room is the responder's own fault: nothing of it
// goes out, and the connection closes saying why.
TEST(FastCGIConnection, AnswerTooLargeForItsRoomClosesTheConnection)
{
    Process process(oversized_handler);
    Feeder feeder(process);
    feeder.feed(fcgi_request_records({"QUERY_STRING=a"}, "", true), 4096);
    EXPECT_EQ(feeder.next, FCGI_NEXT_CLOSE);
    EXPECT_EQ(feeder.conn->close_reason, FCGI_CLOSE_OVERFLOW);
    EXPECT_EQ(feeder.out, "");
}

TEST(FastCGIConnection, TimeBounds)
{
    const std::string request = fcgi_request_records({"QUERY_STRING=a"}, "", true);
    const int64_t start = 1000;
    Process process;
    {
        SCOPED_TRACE("a new connection has 10 s for its first record, however much of it came");
        for (size_t sent : {size_t{0}, size_t{5}, size_t{12}}) {
            Feeder feeder(process);
            fcgi_connection_init(feeder.conn.get(), start);
            feeder.now = start + 9000;
            feeder.feed(request.substr(0, sent), 4096);
            EXPECT_FALSE(fcgi_connection_expired(feeder.conn.get(), start + FCGI_FIRST_RECORD_TIMEOUT_MS));
            EXPECT_TRUE(fcgi_connection_expired(feeder.conn.get(), start + FCGI_FIRST_RECORD_TIMEOUT_MS + 1))
                << sent << " bytes sent";
        }
    }
    Feeder feeder(process);
    fcgi_connection_init(feeder.conn.get(), start);
    feeder.now = 5000;
    feeder.feed(request, 4096);
    EXPECT_EQ(stdout_of(feeder.out), echo_of_query("a"));
    EXPECT_FALSE(fcgi_connection_expired(feeder.conn.get(), 10000000)) << "an idle kept connection";
    feeder.now = 20000;
    feeder.feed(request.substr(0, 12), 4096); // half a request
    EXPECT_FALSE(fcgi_connection_expired(feeder.conn.get(), 20000 + FCGI_REQUEST_TIMEOUT_MS));
    EXPECT_TRUE(fcgi_connection_expired(feeder.conn.get(), 20001 + FCGI_REQUEST_TIMEOUT_MS))
        << "a request begun and never completed";
}

// At a stop a connection ends after what it has begun: at once when it is
// between requests, after the answer when a request or a management record
// is under way, and not before a new connection has brought anything.
TEST(FastCGIConnection, StopEndsEachConnectionAfterWhatItHasBegun)
{
    const std::string request = fcgi_request_records({"QUERY_STRING=a"}, "", true);
    const std::string get_values = fcgi_record(GET_VALUES, 0, fcgi_name_values({{"FCGI_MAX_CONNS", ""}}));
    const struct {
        const char *name;
        std::string before_stop, after_stop;
        size_t answers;
    } cases[] = {
        {"idle_after_a_request", request, "", 1},
        {"half_a_request", request.substr(0, 30), request.substr(30), 1},
        {"half_a_management_record", get_values.substr(0, 11), get_values.substr(11), 1},
        {"nothing_yet", "", request, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Process process;
        Feeder feeder(process);
        feeder.feed(c.before_stop, 4096);
        fcgi_connection_stop(feeder.conn.get());
        feeder.run();
        feeder.settle();
        if (c.after_stop.empty()) {
            EXPECT_EQ(feeder.next, FCGI_NEXT_CLOSE);
        } else {
            EXPECT_EQ(feeder.next, FCGI_NEXT_READ) << "closed before it was answered";
            feeder.feed(c.after_stop, 4096);
            EXPECT_EQ(feeder.next, FCGI_NEXT_CLOSE) << "kept open after the answer";
        }
        std::string records = feeder.out;
        size_t count = 0;
        for (FcgiRecord record; take_fcgi_record(records, record);)
            count += record.type == END_REQUEST || record.type == GET_VALUES_RESULT;
        EXPECT_EQ(count, c.answers);
        EXPECT_EQ(feeder.conn->close_reason, FCGI_CLOSE_DONE);
    }
}

} // namespace
