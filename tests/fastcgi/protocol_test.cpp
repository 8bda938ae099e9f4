// The FastCGI protocol as a server speaks it to one responder process: each
// record case and the records it is answered with; malformed streams that
// close their own connection only; connections that stall, fill the table,
// or stay open by the hundred; the stop, systemd's socket passing and
// notifications, worker processes, and the lines on standard error.
#include "../cgi_run.h"
#include "fastcgi_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Three sets of numbers share this enum: record types, then roles, then the protocol status of
// END_REQUEST. The same value therefore recurs, 3 being END_REQUEST, FILTER and UNKNOWN_ROLE, and
// the place where a name is used tells which is meant.
enum : unsigned {
    BEGIN_REQUEST = 1, ABORT_REQUEST = 2, END_REQUEST = 3, PARAMS = 4, STDIN = 5, STDOUT = 6,
    GET_VALUES = 9, GET_VALUES_RESULT = 10, UNKNOWN_TYPE = 11,
    RESPONDER = 1, AUTHORIZER = 2, FILTER = 3,
    REQUEST_COMPLETE = 0, CANT_MPX_CONN = 1, UNKNOWN_ROLE = 3,
};

// The CGI header, a blank line and the body, the sum 3 + 4; Content-length counts the 7 alone.
const char BARE_ANSWER[] = "Content-type: text/html\nContent-length: 1\n\n7";

std::string params_of(const std::vector<std::pair<std::string, std::string>> &pairs)
{
    return fcgi_name_values(pairs);
}

// A whole request for sumbare_query on `id`: QUERY_STRING=a=3&b=4, answered "7".
std::string query_request(unsigned id, bool keep)
{
    // BEGIN_REQUEST takes 16 bytes, PARAMS 32 (8 of header, 21 of content, 3 of padding) and the
    // two empty end records 8 each, 64 in all. The tests that cut a request at a fixed place count
    // on this layout.
    return fcgi_begin(id, RESPONDER, keep) + fcgi_record(PARAMS, id, params_of({{"QUERY_STRING", "a=3&b=4"}})) +
           fcgi_record(PARAMS, id, "") + fcgi_record(STDIN, id, "");
}

std::string end_request_body(unsigned status)
{
    // Application status 0 in four bytes, the protocol status, three reserved bytes. The explicit
    // 4 is needed: made from the literal alone, the string would stop at the first zero and be
    // empty.
    return std::string("\0\0\0\0", 4) + static_cast<char>(status) + std::string(3, '\0');
}

// What one case expects: records of these types and ids in this order (the
// STDOUT content joined and compared on its own), and whether the responder
// then closes the connection.
struct Expected {
    unsigned type, request_id;
    std::string content; // compared unless it is "*"
};

// The input is sent as it is, and the records must come back in just this order and number. A
// malformed input has an empty list and `closes` set.
struct ProtocolCase {
    const char *name;
    std::string input;
    std::vector<Expected> records;
    bool closes;
};

// The values the responder must report. 256 is also the number of connections a later test opens
// to fill its table, and 0 says that requests are not multiplexed on one connection.
std::string get_values_result()
{
    return params_of({{"FCGI_MAX_CONNS", "256"}, {"FCGI_MAX_REQS", "256"}, {"FCGI_MPXS_CONNS", "0"}});
}

// Among the malformed cases, 600 bytes of 1 would read as 150 proper pairs of one-byte name and
// value, so it is their amount that is refused. 80 00 10 00 announces a name of 4096 bytes where a
// single one follows. 80 03 0d 40 announces a query of 200000 bytes, and the connection must close
// on that length, for the value is never sent.
std::vector<ProtocolCase> protocol_cases()
{
    const std::string header_only = params_of({{"QUERY_STRING", "a=3&b=4"}});
    std::string one_byte_params;
    // Two of the values are longer than 127 bytes and get four-byte lengths, so the split below
    // also cuts inside a length, not just inside names and values.
    const std::string all_params = params_of({{"SERVER_SOFTWARE", std::string(200, 's')},
                                              {"QUERY_STRING", "a=3&b=4"},
                                              {"HTTP_X_LONG", std::string(300, 'h')}});
    // The 557 bytes give 557 records of 16 bytes each: 8 of header, 1 of content, 7 of padding.
    for (char c : all_params)
        one_byte_params += fcgi_record(PARAMS, 1, std::string(1, c));
    // Padding from 7 bytes up to 255, the largest its header byte can hold, also on the empty
    // records that end a stream. The responder has to skip it without taking it for content.
    std::string padded = fcgi_begin(1, RESPONDER, false);
    padded += fcgi_record(PARAMS, 1, header_only, 255) + fcgi_record(PARAMS, 1, "", 7) +
              fcgi_record(STDIN, 1, "", 200);
    // One STDOUT record with the whole answer, the empty one that ends the stream, then
    // END_REQUEST. The id is 1, so cases that get request 2 answered spell the list out again.
    const std::vector<Expected> answer = {{STDOUT, 1, BARE_ANSWER}, {STDOUT, 1, ""},
                                          {END_REQUEST, 1, end_request_body(REQUEST_COMPLETE)}};
    // Takes `first` by value and appends to that copy, so `answer` stays as it is for the other
    // cases.
    auto with = [](std::vector<Expected> first, const std::vector<Expected> &then) {
        first.insert(first.end(), then.begin(), then.end());
        return first;
    };
    // An unknown role, an abort and a second begin are each answered with END_REQUEST alone. In
    // second_request_id it comes for id 2 while request 1 is open; request 1 is then answered as
    // usual, and its own keep flag, false, closes the connection. UNKNOWN_TYPE carries id 0 and
    // the refused type in its first byte, 42 as 2a and 200 as c8. The literal before FCGI is split
    // because \x00 would otherwise take in F and C as hexadecimal digits.
    return {
        {"a_whole_request", query_request(1, false), answer, true},
        {"kept_connection_stays_open", query_request(1, true), answer, false},
        {"authorizer_role", fcgi_begin(1, AUTHORIZER, false), {{END_REQUEST, 1, end_request_body(UNKNOWN_ROLE)}}, true},
        {"filter_role_kept", fcgi_begin(1, FILTER, true) + query_request(2, false),
         with({{END_REQUEST, 1, end_request_body(UNKNOWN_ROLE)}},
              {{STDOUT, 2, BARE_ANSWER}, {STDOUT, 2, ""}, {END_REQUEST, 2, end_request_body(REQUEST_COMPLETE)}}),
         true},
        {"get_values",
         fcgi_record(GET_VALUES, 0, params_of({{"FCGI_MAX_CONNS", ""}, {"FCGI_MAX_REQS", ""}, {"FCGI_MPXS_CONNS", ""},
                                                {"FCGI_UNHEARD_OF", ""}})),
         {{GET_VALUES_RESULT, 0, get_values_result()}}, false},
        {"second_request_id",
         fcgi_begin(1, RESPONDER, false) + fcgi_record(PARAMS, 1, header_only) + fcgi_begin(2, RESPONDER, true) +
             fcgi_record(PARAMS, 2, header_only) + fcgi_record(PARAMS, 1, "") + fcgi_record(STDIN, 1, ""),
         with({{END_REQUEST, 2, end_request_body(CANT_MPX_CONN)}}, answer), true},
        {"abort_closes", fcgi_begin(1, RESPONDER, false) + fcgi_record(PARAMS, 1, header_only) +
                             fcgi_record(ABORT_REQUEST, 1, ""),
         {{END_REQUEST, 1, end_request_body(REQUEST_COMPLETE)}}, true},
        {"abort_on_kept_connection",
         fcgi_begin(1, RESPONDER, true) + fcgi_record(PARAMS, 1, header_only) + fcgi_record(ABORT_REQUEST, 1, "") +
             query_request(2, false),
         with({{END_REQUEST, 1, end_request_body(REQUEST_COMPLETE)}},
              {{STDOUT, 2, BARE_ANSWER}, {STDOUT, 2, ""}, {END_REQUEST, 2, end_request_body(REQUEST_COMPLETE)}}),
         true},
        {"unknown_management_type", fcgi_record(42, 0, "abc"),
         {{UNKNOWN_TYPE, 0, std::string("\x2a", 1) + std::string(7, '\0')}}, false},
        {"unknown_type_on_a_request", fcgi_record(200, 1, "abc") + query_request(1, false),
         with({{UNKNOWN_TYPE, 0, std::string("\xc8", 1) + std::string(7, '\0')}}, answer), true},
        {"padding_of_every_size", padded, answer, true},
        {"params_split_byte_by_byte",
         fcgi_begin(1, RESPONDER, false) + one_byte_params + fcgi_record(PARAMS, 1, "") + fcgi_record(STDIN, 1, ""),
         answer, true},
        {"records_of_other_ids_ignored",
         fcgi_record(PARAMS, 7, header_only) + fcgi_record(STDIN, 7, "x") + fcgi_record(ABORT_REQUEST, 7, "") +
             query_request(1, false),
         answer, true},
        // Malformed: the connection closes, nothing is answered.
        {"bad_version", std::string("\x02\x01\x00\x01\x00\x08\x00\x00", 8) + std::string(8, '\0'), {}, true},
        {"begin_body_too_long", fcgi_record(BEGIN_REQUEST, 1, std::string(9, '\0')), {}, true},
        {"get_values_past_its_bound", fcgi_record(GET_VALUES, 0, std::string(600, '\x01')), {}, true},
        {"get_values_length_past_what_is_left", fcgi_record(GET_VALUES, 0, std::string("\x0e\x00" "FCGI", 6)), {}, true},
        {"name_length_past_the_params_end",
         fcgi_begin(1, RESPONDER, false) + fcgi_record(PARAMS, 1, std::string("\x80\x00\x10\x00\x01", 5) + "Q") +
             fcgi_record(PARAMS, 1, "") + fcgi_record(STDIN, 1, ""),
         {}, true},
        {"same_request_id_begun_twice", fcgi_begin(1, RESPONDER, true) + fcgi_begin(1, RESPONDER, true), {}, true},
        {"body_before_params_end",
         fcgi_begin(1, RESPONDER, false) + fcgi_record(STDIN, 1, "a=3&b=4") + fcgi_record(PARAMS, 1, ""), {}, true},
        {"query_past_the_largest_area",
         fcgi_begin(1, RESPONDER, false) + fcgi_record(PARAMS, 1, std::string("\x0c\x80\x03\x0d\x40", 5) + "QUERY_STRING"),
         {}, true},
    };
}

// Sends a case in pieces, as a server's writes may come apart.
void send_in_pieces(FcgiClient &connection, const std::string &input)
{
    // 997 is not a multiple of 8, so the one case longer than that, the byte-by-byte split with
    // its 8944 bytes, goes out in nine pieces that end inside records. The pause gives the
    // responder a chance to read each piece on its own.
    for (size_t at = 0; at < input.size(); at += 997) {
        connection.send_raw(input.substr(at, 997));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST(FastCGIProtocol, EachRecordCaseGetsItsRecords)
{
    // One process serves the cases in turn, so a case that upset it would show in those after it,
    // and its standard error must still be empty at the end.
    Responder responder(responder_program("sumbare_query"));
    for (const ProtocolCase &c : protocol_cases()) {
        SCOPED_TRACE(c.name);
        FcgiClient connection(responder.socket_path());
        // Another connection, begun before the case and finished after it,
        // must be answered whatever the case did to its own.
        FcgiClient bystander(responder.socket_path());
        const std::string other = query_request(1, false);
        // Thirteen bytes are the header and five of the eight body bytes of BEGIN_REQUEST, so this
        // request has not fully begun while the case runs.
        bystander.send_raw(other.substr(0, 13));
        send_in_pieces(connection, c.input);
        bool closed = false;
        // Asks for one record more than expected. A surplus one is then seen, and the read goes on
        // until the connection ends, which is how `closed` gets set. A connection that stays open
        // costs the full 500 ms.
        const std::vector<FcgiRecord> records = connection.read_records(c.records.size() + 1, 500, &closed);
        ASSERT_GE(records.size(), c.records.size());
        // The message is built only when the check fails, and after the ASSERT_GE above that means
        // a surplus record, so back() has one to give.
        EXPECT_EQ(records.size(), c.records.size()) << "a record more than expected, of type " << records.back().type;
        // Compared record by record, so an answer split over two STDOUT records would fail here
        // even with the right bytes.
        for (size_t i = 0; i < c.records.size(); i++) {
            EXPECT_EQ(records[i].type, c.records[i].type) << "record " << i;
            EXPECT_EQ(records[i].request_id, c.records[i].request_id) << "record " << i;
            if (c.records[i].content != "*") {
                EXPECT_EQ(records[i].content, c.records[i].content) << "record " << i;
            }
        }
        EXPECT_EQ(closed, c.closes) << (c.closes ? "the connection must close" : "the connection must stay open");
        const FcgiAnswer answer = bystander.transfer(other.substr(13));
        EXPECT_TRUE(answer.ended);
        EXPECT_EQ(answer.out, BARE_ANSWER);
    }
    EXPECT_EQ(responder.error_output(), "");
}

// A kept connection that asked GET_VALUES, then sends a request: the
// management record left no trace.
TEST(FastCGIProtocol, KeptConnectionGoesOnAfterManagementRecords)
{
    Responder responder(responder_program("sumbare_query"));
    FcgiClient connection(responder.socket_path());
    for (int round = 0; round < 3; round++) {
        // Both records go out in one write and are answered in order: GET_VALUES_RESULT for the
        // first, UNKNOWN_TYPE for the unassigned type 77.
        connection.send_raw(fcgi_record(GET_VALUES, 0, params_of({{"FCGI_MPXS_CONNS", ""}})) + fcgi_record(77, 0, ""));
        const std::vector<FcgiRecord> records = connection.read_records(2, 2000);
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0].content, params_of({{"FCGI_MPXS_CONNS", "0"}}));
        EXPECT_EQ(records[1].type, UNKNOWN_TYPE);
        // Asks to keep the connection, since the next round uses it again.
        const FcgiAnswer answer = connection.transfer(query_request(1, true));
        EXPECT_EQ(answer.out, BARE_ANSWER);
        EXPECT_EQ(answer.protocol_status, 0);
    }
}

// One connection sends half a record header and stops; another is answered
// at once, many times over.
TEST(FastCGIProtocol, StalledHalfRecordDelaysNoOtherConnection)
{
    Responder responder(responder_program("sumbare_query"));
    const std::string request = query_request(1, true);
    std::vector<std::unique_ptr<FcgiClient>> stalled;
    // The cuts fall inside the first header, right after it with the body missing, halfway through
    // the body, and, at 64 - 9 = 55, one byte before the end of the empty PARAMS record.
    for (size_t cut : {size_t{3}, size_t{8}, size_t{12}, request.size() - 9}) {
        stalled.push_back(std::make_unique<FcgiClient>(responder.socket_path()));
        stalled.back()->send_raw(request.substr(0, cut));
    }
    FcgiClient other(responder.socket_path());
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 50; i++)
        ASSERT_EQ(other.transfer(request).out, BARE_ANSWER);
    // A wait of just 100 ms for the stalled connections at each of the 50 requests would already
    // use up the 5 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // The stalled ones are still served once they go on.
    for (size_t i = 0; i < stalled.size(); i++) {
        // Has to list the same cuts in the same order as the loop above, as each connection goes
        // on where its first part ended.
        const size_t cuts[] = {3, 8, 12, request.size() - 9};
        EXPECT_EQ(stalled[i]->transfer(request.substr(cuts[i])).out, BARE_ANSWER) << "stalled connection " << i;
    }
}

// Many kept connections at once to one process, each answered, twice.
TEST(FastCGIProtocol, TwoHundredKeptConnectionsAreAllAnswered)
{
    Responder responder(responder_program("sumbare_query"));
    std::vector<std::unique_ptr<FcgiClient>> connections;
    for (int i = 0; i < 200; i++) {
        connections.push_back(std::make_unique<FcgiClient>(responder.socket_path()));
        ASSERT_TRUE(connections.back()->is_open());
    }
    for (int round = 0; round < 2; round++) {
        // Everything is sent before anything is read, so the process has 200 requests at hand
        // together.
        for (auto &connection : connections)
            connection->send_raw(query_request(1, true));
        int answered = 0;
        for (auto &connection : connections) {
            const std::vector<FcgiRecord> records = connection->read_records(3, 5000);
            // The three records are the answer, the empty end of STDOUT and END_REQUEST. The size
            // is tested first, so a short list is not indexed past its end.
            answered += records.size() == 3 && records[0].content == BARE_ANSWER && records[2].type == END_REQUEST;
        }
        EXPECT_EQ(answered, 200) << "round " << round;
    }
    EXPECT_EQ(responder.error_output(), "");
}

// Requests sent back to back on one kept connection, in one write, as a
// server that pipelines them does: every one is answered, in order, at once;
// after the server ends its side, what it had sent is still answered before
// the connection closes.
TEST(FastCGIProtocol, RequestsSentTogetherAreAllAnsweredAtOnce)
{
    std::string twenty;
    for (int i = 0; i < 20; i++)
        twenty += query_request(1, true);
    const std::string large_query = "a=3&b=4&" + std::string(7000, 'x');
    const std::string large = fcgi_request_records({"QUERY_STRING=" + large_query, "CONTENT_LENGTH=30000"},
                                                   std::string(30000, 'z'), true);
    const struct {
        const char *name;
        std::string input;
        size_t requests;
        bool end_sending;
    } cases[] = {
        {"twenty_small", twenty, 20, false},
        {"two_large", large + large, 2, false},
        {"twenty_then_end_of_input", twenty, 20, true},
    };
    Responder responder(responder_program("sumbare_query"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FcgiClient connection(responder.socket_path());
        connection.send_raw(c.input);
        if (c.end_sending)
            connection.end_sending();
        bool closed = false;
        const std::vector<FcgiRecord> records = connection.read_records(3 * c.requests + 1, 1000, &closed);
        ASSERT_EQ(records.size(), 3 * c.requests) << "not every request was answered within 1 s";
        for (size_t i = 0; i < records.size(); i += 3) {
            EXPECT_EQ(records[i].content, BARE_ANSWER) << "answer " << i / 3;
            EXPECT_EQ(records[i + 2].type, END_REQUEST) << "answer " << i / 3;
        }
        EXPECT_EQ(closed, c.end_sending);
    }
    EXPECT_EQ(responder.error_output(), "");
}

// Every place taken by a kept connection between requests: a new connection
// takes the place of the one idle longest, within a second; the others stay
// open and go on.
TEST(FastCGIProtocol, FullTableGivesTheLongestIdlePlaceToANewConnection)
{
    const size_t table = 256;
    Responder responder(responder_program("sumbare_query"));
    std::vector<std::unique_ptr<FcgiClient>> held;
    for (size_t i = 0; i < table; i++) {
        held.push_back(std::make_unique<FcgiClient>(responder.socket_path()));
        ASSERT_EQ(held.back()->transfer(query_request(1, true)).out, BARE_ANSWER) << "connection " << i;
    }
    // Each new connection, once answered, is the one idle for the shortest
    // time: the next takes the place of the next connection held.
    std::vector<std::unique_ptr<FcgiClient>> extras;
    for (size_t round = 0; round < 3; round++) {
        SCOPED_TRACE("new connection " + std::to_string(round));
        extras.push_back(std::make_unique<FcgiClient>(responder.socket_path()));
        const auto start = std::chrono::steady_clock::now();
        extras.back()->send_raw(query_request(1, true));
        const std::vector<FcgiRecord> records = extras.back()->read_records(3, 1000);
        ASSERT_EQ(records.size(), 3u) << "not answered within 1 s";
        EXPECT_EQ(records[0].content, BARE_ANSWER);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        bool closed = false;
        held[round]->read_records(1, 1000, &closed);
        EXPECT_TRUE(closed) << "the longest idle connection must have given up its place";
    }
    for (size_t i = 3; i < table; i += 17)
        EXPECT_EQ(held[i]->transfer(query_request(1, true)).out, BARE_ANSWER) << "held connection " << i;
    EXPECT_EQ(responder.error_output(), "");
}

// Every place taken by a request under way: nothing can be freed, so a new
// connection waits in the listen queue, unanswered; it is answered as soon as
// one of them ends.
TEST(FastCGIProtocol, FullTableOfRequestsUnderWayLeavesNewConnectionsWaiting)
{
    const size_t table = 256, extra_count = 20;
    const std::string request = query_request(1, true);
    Responder responder(responder_program("sumbare_query"));
    std::vector<std::unique_ptr<FcgiClient>> held;
    for (size_t i = 0; i < table; i++) {
        held.push_back(std::make_unique<FcgiClient>(responder.socket_path()));
        ASSERT_TRUE(held.back()->is_open());
        held.back()->send_raw(request.substr(0, 20)); // in its parameters
    }
    std::vector<std::unique_ptr<FcgiClient>> waiting;
    for (size_t i = 0; i < extra_count; i++) {
        waiting.push_back(std::make_unique<FcgiClient>(responder.socket_path()));
        ASSERT_TRUE(waiting.back()->is_open()) << "the listen queue must take connection " << i;
        waiting.back()->send_raw(query_request(1, false));
    }
    for (auto &connection : waiting)
        EXPECT_TRUE(connection->read_records(1, 20).empty()) << "answered past a full table";
    // Those under way go on; each held connection that closes frees a place.
    for (size_t i = 0; i < extra_count; i++) {
        EXPECT_EQ(held[i]->transfer(request.substr(20)).out, BARE_ANSWER) << "held connection " << i;
        held[i]->close_now();
    }
    for (size_t i = 0; i < extra_count; i++) {
        const std::vector<FcgiRecord> records = waiting[i]->read_records(3, 1000);
        ASSERT_EQ(records.size(), 3u) << "waiting connection " << i;
        EXPECT_EQ(records[0].content, BARE_ANSWER);
    }
    EXPECT_EQ(responder.error_output(), "");
}

// A connection that has not brought one whole record within 10 s gives up its
// place: a table full of half-sent first records frees itself long before the
// requests' own 60 s.
TEST(FastCGIProtocol, HalfSentFirstRecordsHoldTheirPlacesForTenSecondsOnly)
{
    const size_t table = 256;
    Responder responder(responder_program("sumbare_query"));
    std::vector<std::unique_ptr<FcgiClient>> held;
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < table; i++) {
        held.push_back(std::make_unique<FcgiClient>(responder.socket_path()));
        held.back()->send_raw(query_request(1, true).substr(0, 5)); // half a header
    }
    FcgiClient extra(responder.socket_path());
    extra.send_raw(query_request(1, false));
    EXPECT_TRUE(extra.read_records(1, 1000).empty()) << "answered past a full table";
    const std::vector<FcgiRecord> records = extra.read_records(3, 15000);
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(records.size(), 3u) << "not answered once the half-sent records' places were free";
    EXPECT_EQ(records[0].content, BARE_ANSWER);
    EXPECT_GE(waited, std::chrono::milliseconds(10000));
    EXPECT_LT(waited, std::chrono::milliseconds(12500));
    bool closed = false;
    held[0]->read_records(1, 100, &closed);
    EXPECT_TRUE(closed) << "a half-sent first record kept its place";
    EXPECT_EQ(responder.error_output(), "");
}

bool exited_cleanly(int status)
{
    // -1 is the timeout of wait_for_exit(), not a wait status, so it is ruled out first. Death by
    // a signal fails here just as a nonzero exit status does.
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// SIGTERM while a request is half sent, cut at each kind of place: the
// responder finishes it, closes an idle kept connection at once, then exits 0.
TEST(FastCGIProtocol, StopFinishesRequestsHalfSent)
{
    const std::string request = query_request(1, true);
    // Offsets into the 64 bytes of the request: 5 is inside the first header, 16 just after
    // BEGIN_REQUEST, 22 six bytes into the header of the PARAMS record, and 56 just before the
    // empty STDIN record.
    const struct {
        const char *name;
        size_t cut;
    } cuts[] = {{"half_a_header", 5}, {"after_begin", 16}, {"half_the_params", 22}, {"before_stdin_end", request.size() - 8}};
    for (const auto &cut : cuts) {
        SCOPED_TRACE(cut.name);
        Responder responder(responder_program("sumbare_query"));
        FcgiClient idle(responder.socket_path());
        ASSERT_EQ(idle.transfer(query_request(1, true)).out, BARE_ANSWER);
        FcgiClient half(responder.socket_path());
        half.send_raw(request.substr(0, cut.cut));
        // Time for the responder to accept the connection and read the first part; a signal that
        // came sooner could find no request begun.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        kill(responder.pid(), SIGTERM);
        bool closed = false;
        idle.read_records(1, 1000, &closed);
        EXPECT_TRUE(closed) << "an idle kept connection must be closed at the stop";
        // Here -1 is the wanted result: the process must still be running, for the rest of the
        // request is yet to come.
        EXPECT_EQ(responder.wait_for_exit(200), -1) << "stopped with a request half sent";
        const FcgiAnswer answer = half.transfer(request.substr(cut.cut));
        EXPECT_EQ(answer.out, BARE_ANSWER);
        // The request asked to keep the connection, so it is the stop that makes the responder
        // close it.
        EXPECT_TRUE(half.closed_by_peer()) << "the connection must close after the last answer";
        EXPECT_TRUE(exited_cleanly(responder.wait_for_exit(3000)));
        EXPECT_EQ(responder.error_output(), "");
    }
}

// A datagram socket of the test's own as NOTIFY_SOCKET, by path and
// abstract name: READY=1 once listening, STOPPING=1 at SIGTERM.
class NotifySocket {
public:
    explicit NotifySocket(bool abstract)
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        char name[] = "/tmp/sumora-notify.XXXXXX";
        if (mkdtemp(name) == nullptr)
            std::abort();
        dir_ = name;
        // The @ stands for the leading zero byte of an abstract name, the way NOTIFY_SOCKET spells
        // it. The pid and the six random characters of the folder keep the name from meeting
        // another one in use.
        name_ = abstract ? "@sumora-notify-" + std::to_string(getpid()) + "-" + dir_.substr(dir_.size() - 6)
                         : dir_ + "/notify";
        std::memcpy(address.sun_path, name_.c_str(), name_.size());
        if (abstract)
            address.sun_path[0] = '\0';
        // Counts the name alone. In an abstract address each byte up to the given size belongs to
        // the name, so the size of the whole structure would bind a different name, one with
        // trailing zeros.
        socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&address), size) != 0)
            std::abort();
    }
    ~NotifySocket()
    {
        close(fd_);
        // An abstract name has no file to remove and goes with the descriptor; the folder was made
        // in both cases.
        if (name_[0] == '/')
            unlink(name_.c_str());
        rmdir(dir_.c_str());
    }
    const std::string &name() const { return name_; }
    // The next datagram within `ms`, or "".
    std::string next(int ms)
    {
        // poll() bounds the wait, since recv() on this socket would block. One recv() takes one
        // datagram, so two messages do not run together.
        pollfd ready = {fd_, POLLIN, 0};
        if (poll(&ready, 1, ms) <= 0)
            return "";
        char text[256];
        ssize_t got = recv(fd_, text, sizeof text, 0);
        return got > 0 ? std::string(text, static_cast<size_t>(got)) : "";
    }

private:
    int fd_ = -1;
    std::string dir_, name_;
};

TEST(FastCGIProtocol, TellsSystemdReadyAndStopping)
{
    for (const char *workers : {"1", "3"}) {
        for (bool abstract : {false, true}) {
            SCOPED_TRACE(std::string("workers ") + workers + (abstract ? ", abstract socket" : ", socket path"));
            // Bound before the responder starts, so READY=1 finds a receiver, and destroyed after
            // it, as the object made last goes first.
            NotifySocket notify(abstract);
            ResponderOptions options;
            options.env = {"NOTIFY_SOCKET=" + notify.name(), std::string("SUMORA_FCGI_WORKERS=") + workers};
            Responder responder(responder_program("sumbare_query"), options);
            EXPECT_EQ(notify.next(3000), "READY=1");
            FcgiClient connection(responder.socket_path());
            EXPECT_EQ(connection.exchange({"QUERY_STRING=a=3&b=4"}, "", false).out, BARE_ANSWER);
            kill(responder.pid(), SIGTERM);
            EXPECT_EQ(notify.next(3000), "STOPPING=1");
            EXPECT_TRUE(exited_cleanly(responder.wait_for_exit(5000)));
            // Waits for a third datagram that must not come, as it would if the workers reported
            // on their own too.
            EXPECT_EQ(notify.next(100), "") << "one datagram each, from one process";
            EXPECT_EQ(responder.error_output(), "");
        }
    }
}

// The socket as systemd passes it: descriptor 3, LISTEN_FDS=1, LISTEN_PID.
TEST(FastCGIProtocol, ServesTheSocketSystemdPasses)
{
    ResponderOptions options;
    options.systemd_socket = true;
    Responder responder(responder_program("ajax/sumbare_either"), options);
    for (int i = 0; i < 3; i++) {
        FcgiClient connection(responder.socket_path());
        // CONTENT_LENGTH matches the 7 bytes of a=3&b=4, which travel as the STDIN stream. Rounds
        // 0 and 2 ask to keep the connection, round 1 does not, and the answer must be the same.
        const FcgiAnswer answer =
            connection.exchange({"REQUEST_METHOD=POST", "CONTENT_LENGTH=7"}, "a=3&b=4", i % 2 == 0);
        EXPECT_EQ(answer.out, BARE_ANSWER);
    }
    kill(responder.pid(), SIGTERM);
    EXPECT_TRUE(exited_cleanly(responder.wait_for_exit(3000)));
    EXPECT_EQ(responder.error_output(), "");
}

std::vector<pid_t> wait_for_workers(const Responder &responder, size_t count)
{
    // A worker confines itself once it has told its parent that it serves;
    // one killed before that is one that failed to start.
    std::vector<pid_t> workers;
    for (int attempt = 0; attempt < 300; attempt++) {
        workers = responder.children();
        if (workers.size() == count &&
            std::all_of(workers.begin(), workers.end(),
                        [](pid_t pid) { return Responder::status_line(pid, "Seccomp") == "2"; }))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return workers;
}

// SUMORA_FCGI_WORKERS=3: three processes on the socket; one killed is
// replaced (the parent says so on standard error, at warning priority), the
// answers go on, and SIGTERM ends them all with exit status 0.
TEST(FastCGIProtocol, WorkerKilledIsReplaced)
{
    ResponderOptions options;
    options.env = {"SUMORA_FCGI_WORKERS=3"};
    Responder responder(responder_program("sumbare_query"), options);
    const std::vector<pid_t> first = wait_for_workers(responder, 3);
    ASSERT_EQ(first.size(), 3u);
    FcgiClient before(responder.socket_path());
    EXPECT_EQ(before.transfer(query_request(1, true)).out, BARE_ANSWER);
    kill(first[0], SIGKILL);
    std::vector<pid_t> now;
    for (int attempt = 0; attempt < 300; attempt++) {
        now = responder.children();
        // The count alone would not do: a killed process stays in the list until its parent has
        // collected it, so three could still be the old three.
        if (now.size() == 3 && std::find(now.begin(), now.end(), first[0]) == now.end())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(now.size(), 3u);
    EXPECT_EQ(std::find(now.begin(), now.end(), first[0]), now.end()) << "the killed worker was not replaced";
    // Opens new connections, for the kept one may have belonged to the killed worker.
    for (int i = 0; i < 20; i++) {
        FcgiClient connection(responder.socket_path());
        EXPECT_EQ(connection.transfer(query_request(1, false)).out, BARE_ANSWER);
    }
    const std::string errors = responder.error_output();
    // rfind() from position 0 tests for a prefix, and <4> is the syslog priority of a warning.
    // Signal 9 below is the SIGKILL sent above.
    EXPECT_EQ(errors.rfind("<4>", 0), 0u) << errors;
    EXPECT_NE(errors.find("signal 9"), std::string::npos) << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    kill(responder.pid(), SIGTERM);
    EXPECT_TRUE(exited_cleanly(responder.wait_for_exit(5000)));
    // Signal 0 is not delivered; it asks whether the process exists, and a failure means that it
    // is gone.
    for (pid_t worker : now)
        EXPECT_NE(kill(worker, 0), 0) << "worker " << worker << " outlived the stop";
}

// A wrong setting is said on standard error with a syslog priority, one line
// each, and the responder still serves.
TEST(FastCGIProtocol, ErrorsCarrySyslogPriorities)
{
    // `workers` is the number of child processes expected: 0 where the process serves by itself,
    // and 64 where a setting of 500 is cut down.
    const struct {
        const char *setting;
        size_t workers;
    } cases[] = {{"SUMORA_FCGI_WORKERS=many", 0}, {"SUMORA_FCGI_WORKERS=0", 0}, {"SUMORA_FCGI_WORKERS=500", 64},
                 {"NOTIFY_SOCKET=relative/path", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.setting);
        ResponderOptions options;
        options.env = {c.setting};
        Responder responder(responder_program("sumbare_query"), options);
        EXPECT_EQ(wait_for_workers(responder, c.workers).size(), c.workers);
        FcgiClient connection(responder.socket_path());
        EXPECT_EQ(connection.transfer(query_request(1, false)).out, BARE_ANSWER);
        // Read after the answer, when the responder has got past its start and its reading of the
        // settings.
        const std::string errors = responder.error_output();
        EXPECT_EQ(errors.rfind("<4>", 0), 0u) << errors;
        EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
        // With exactly one newline counted above, finding it at the end means a single whole line.
        EXPECT_EQ(errors.back(), '\n');
    }
}

// SIGTERM with half a management record in: the responder waits for the
// rest, answers it, and exits as soon as the connection is idle, not at the
// end of the stop's 8 s.
TEST(FastCGIProtocol, StopAnswersAHalfSentManagementRecordThenExits)
{
    const std::string get_values = fcgi_record(GET_VALUES, 0, params_of({{"FCGI_MAX_CONNS", ""}}));
    Responder responder(responder_program("sumbare_query"));
    FcgiClient connection(responder.socket_path());
    connection.send_raw(get_values.substr(0, 11));
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // accepted and read by now
    kill(responder.pid(), SIGTERM);
    EXPECT_EQ(responder.wait_for_exit(200), -1) << "stopped with a record half sent";
    connection.send_raw(get_values.substr(11));
    const std::vector<FcgiRecord> records = connection.read_records(1, 1000);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].type, GET_VALUES_RESULT);
    EXPECT_EQ(records[0].content, params_of({{"FCGI_MAX_CONNS", "256"}}));
    EXPECT_TRUE(exited_cleanly(responder.wait_for_exit(1000))) << "the stop waited on an idle connection";
    EXPECT_EQ(responder.error_output(), "");
}

// Workers that cannot set up their loop (too few descriptors for epoll and
// signalfd; the parent's fit) are started again after a pause that doubles,
// and when every one keeps failing the responder exits 1 without ever having
// said READY=1. A single process that cannot set up exits 1 at once, before
// READY=1 as well.
TEST(FastCGIProtocol, WorkersThatCannotStartBackOffThenTheResponderExits)
{
    const struct {
        const char *name;
        const char *workers;
        int max_open_files;
        int within_ms;
    } cases[] = {{"two_workers", "2", 5, 15000}, {"one_process", "1", 4, 2000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        NotifySocket notify(false);
        ResponderOptions options;
        options.env = {"NOTIFY_SOCKET=" + notify.name(), std::string("SUMORA_FCGI_WORKERS=") + c.workers};
        options.max_open_files = c.max_open_files;
        Responder responder(responder_program("sumbare_query"), options);
        const int status = responder.wait_for_exit(c.within_ms);
        ASSERT_NE(status, -1) << "still running";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
        EXPECT_EQ(notify.next(0), "") << "READY=1 from a responder that never served";
        const std::string errors = responder.error_output();
        if (std::string(c.workers) == "1") {
            EXPECT_EQ(errors.rfind("<3>cannot set up the event loop: ", 0), 0u) << errors;
            EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
            continue;
        }
        size_t at = 0;
        for (const char *pause : {"in 1 s", "in 1 s", "in 2 s", "in 2 s", "in 4 s", "in 4 s", "in 8 s", "in 8 s"}) {
            at = errors.find(std::string("before it could serve; starting another ") + pause, at);
            ASSERT_NE(at, std::string::npos) << "no start again " << pause << " in order:\n" << errors;
            at++;
        }
        EXPECT_NE(errors.find("<3>every worker failed to start 4 times in a row; giving up\n"), std::string::npos)
            << errors;
    }
}

// Every process that serves runs confined: no new privileges and a seccomp
// filter (the supervising parent its own, its workers theirs on top), and
// serves all the same.
TEST(FastCGIProtocol, EveryServingProcessIsConfined)
{
    for (const char *workers : {"1", "3"}) {
        SCOPED_TRACE(std::string("workers ") + workers);
        ResponderOptions options;
        options.env = {std::string("SUMORA_FCGI_WORKERS=") + workers};
        Responder responder(responder_program("ajax/sumbare_either"), options);
        FcgiClient first(responder.socket_path());
        EXPECT_EQ(first.exchange({"REQUEST_METHOD=GET", "QUERY_STRING=a=3&b=4"}, "", false).out, BARE_ANSWER);
        std::vector<pid_t> processes = wait_for_workers(responder, std::string(workers) == "1" ? 0 : 3);
        processes.push_back(responder.pid());
        for (pid_t pid : processes) {
            EXPECT_EQ(Responder::status_line(pid, "Seccomp"), "2") << "pid " << pid;
            EXPECT_EQ(Responder::status_line(pid, "NoNewPrivs"), "1") << "pid " << pid;
        }
        for (int i = 0; i < 10; i++) {
            FcgiClient connection(responder.socket_path());
            EXPECT_EQ(connection.exchange({"REQUEST_METHOD=POST", "CONTENT_LENGTH=7"}, "a=3&b=4", i % 2 == 0).out,
                      BARE_ANSWER);
        }
        kill(responder.pid(), SIGTERM);
        EXPECT_TRUE(exited_cleanly(responder.wait_for_exit(5000)));
        EXPECT_EQ(responder.error_output(), "");
    }
}

} // namespace
