// The pool's figures as a scraper reads them through FastCGI: which requests
// the status and ping paths take (and that every other request is answered
// exactly as before), both formats, each outcome counted exactly, the table
// full and an eviction, a worker killed, all from confined workers.
#include "../cgi_run.h"
#include "fastcgi_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

enum : unsigned { BEGIN_REQUEST = 1, ABORT_REQUEST = 2, PARAMS = 4, STDIN = 5, RESPONDER = 1, AUTHORIZER = 2 };

const char BARE_ANSWER[] = "Content-type: text/html\nContent-length: 1\n\n7";
const char TEXT_TYPE[] = "Content-type: text/plain; version=0.0.4; charset=utf-8\n";
const char OPENMETRICS_TYPE[] = "Content-type: application/openmetrics-text; version=1.0.0; charset=utf-8\n";
const char PROMETHEUS_ACCEPT[] = "application/openmetrics-text;version=1.0.0,application/openmetrics-text;"
                                 "version=0.0.1;q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1";
const char STATUS[] = "/fcgi-status/sumbare_query";
const char PING[] = "/fcgi-ping/sumbare_query";

std::vector<std::string> own_paths()
{
    return {std::string("SUMORA_FCGI_STATUS_PATH=") + STATUS, std::string("SUMORA_FCGI_PING_PATH=") + PING};
}

std::string query_request(unsigned id, bool keep)
{
    return fcgi_begin(id, RESPONDER, keep) + fcgi_record(PARAMS, id, fcgi_name_values({{"QUERY_STRING", "a=3&b=4"}})) +
           fcgi_record(PARAMS, id, "") + fcgi_record(STDIN, id, "");
}

// The samples of a status answer: "name{labels}" -> value.
using Samples = std::map<std::string, double>;

Samples samples_of(const std::string &body)
{
    Samples samples;
    std::istringstream lines(body);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        const size_t space = line.rfind(' ');
        samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return samples;
}

// The status answer's body, after its header block (checked against the format asked for).
std::string status_body(const std::string &socket, bool openmetrics)
{
    FcgiClient client(socket);
    std::vector<std::string> env = {"REQUEST_METHOD=GET", std::string("SCRIPT_NAME=") + STATUS};
    if (openmetrics)
        env.push_back(std::string("HTTP_ACCEPT=") + PROMETHEUS_ACCEPT);
    const FcgiAnswer answer = client.exchange(env, "", false);
    const std::string type = openmetrics ? OPENMETRICS_TYPE : TEXT_TYPE;
    EXPECT_EQ(answer.out.rfind(type, 0), 0u) << answer.out.substr(0, 200);
    const size_t end = answer.out.find("\n\n");
    EXPECT_NE(end, std::string::npos);
    const std::string body = answer.out.substr(end + 2);
    EXPECT_NE(answer.out.find("Content-length: " + std::to_string(body.size()) + "\n"), std::string::npos);
    return body;
}

Samples scrape(const Responder &responder)
{
    return samples_of(status_body(responder.socket_path(), false));
}

// Polls the status until `sample` reaches `value`, for at most `ms`; gives the last scrape.
Samples scrape_until(const Responder &responder, const std::string &sample, double value, int ms = 3000)
{
    Samples last;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
        last = scrape(responder);
        if (last[sample] == value)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // a poll's pace, under its deadline
    } while (std::chrono::steady_clock::now() < deadline);
    return last;
}

std::string answered()
{
    return "sumora_requests_total{outcome=\"answered\"}";
}

// Which request the responder answers itself, by the paths set and the
// parameters the server passes; every other one is the program's, byte for byte.
TEST(FastCGIMetrics, StatusAndPingPathsTakeOnlyTheirOwnRequests)
{
    enum Kind { PROGRAM, STATUS_TEXT, STATUS_OPENMETRICS, PONG };
    const struct Case {
        const char *name;
        bool paths_set;
        std::vector<std::string> params;
        Kind kind;
    } cases[] = {
        {"status_by_script_name", true, {std::string("SCRIPT_NAME=") + STATUS}, STATUS_TEXT},
        {"status_by_document_uri", true, {std::string("DOCUMENT_URI=") + STATUS}, STATUS_TEXT},
        {"script_name_before_document_uri", true,
         {"SCRIPT_NAME=/cgi-bin/sumbare_query", std::string("DOCUMENT_URI=") + STATUS, "QUERY_STRING=a=3&b=4"},
         PROGRAM},
        {"openmetrics_when_accepted", true,
         {std::string("SCRIPT_NAME=") + STATUS, std::string("HTTP_ACCEPT=") + PROMETHEUS_ACCEPT},
         STATUS_OPENMETRICS},
        {"text_for_any_other_accept", true,
         {std::string("SCRIPT_NAME=") + STATUS, "HTTP_ACCEPT=text/plain;version=0.0.4"}, STATUS_TEXT},
        {"ping", true, {std::string("SCRIPT_NAME=") + PING, "QUERY_STRING=a=3&b=4"}, PONG},
        {"prefix_of_the_path", true, {"SCRIPT_NAME=/fcgi-status", "QUERY_STRING=a=3&b=4"}, PROGRAM},
        {"path_with_more", true, {std::string("SCRIPT_NAME=") + STATUS + "/x", "QUERY_STRING=a=3&b=4"}, PROGRAM},
        {"path_in_the_query", true, {std::string("QUERY_STRING=") + STATUS}, PROGRAM},
        {"program_path", true, {"SCRIPT_NAME=/cgi-bin/sumbare_query", "QUERY_STRING=a=3&b=4"}, PROGRAM},
        {"status_path_not_set", false, {std::string("SCRIPT_NAME=") + STATUS, "QUERY_STRING=a=3&b=4"}, PROGRAM},
        {"overlong_accept_is_ignored", true,
         {"SCRIPT_NAME=/cgi-bin/sumbare_query", "HTTP_ACCEPT=" + std::string(5000, 'a'), "QUERY_STRING=a=3&b=4"},
         PROGRAM},
    };
    ResponderOptions with_paths;
    with_paths.env = own_paths();
    Responder on(responder_program("sumbare_query"), with_paths);
    Responder off(responder_program("sumbare_query"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FcgiClient client((c.paths_set ? on : off).socket_path());
        std::vector<std::string> env = c.params;
        env.push_back("REQUEST_METHOD=GET");
        const FcgiAnswer answer = client.exchange(env, "", true);
        EXPECT_TRUE(answer.ended);
        EXPECT_EQ(answer.protocol_status, 0);
        switch (c.kind) {
        case PROGRAM: {
            CgiRequest cgi;
            cgi.env = env;
            CgiResult reference;
            ASSERT_TRUE(run_reference_cgi("sumbare_query", cgi, reference));
            EXPECT_EQ(answer.out, reference.out);
            break;
        }
        case STATUS_TEXT:
            EXPECT_EQ(answer.out.rfind(TEXT_TYPE, 0), 0u) << answer.out.substr(0, 120);
            EXPECT_EQ(answer.out.find("# EOF"), std::string::npos);
            EXPECT_NE(answer.out.find("\n# TYPE sumora_requests_total counter\n"), std::string::npos);
            break;
        case STATUS_OPENMETRICS:
            EXPECT_EQ(answer.out.rfind(OPENMETRICS_TYPE, 0), 0u) << answer.out.substr(0, 120);
            EXPECT_EQ(answer.out.substr(answer.out.size() - 6), "# EOF\n");
            EXPECT_NE(answer.out.find("\n# TYPE sumora_requests counter\n"), std::string::npos);
            break;
        case PONG:
            EXPECT_EQ(answer.out, "Content-type: text/plain\nContent-length: 4\n\npong");
            break;
        }
    }
    EXPECT_EQ(on.error_output(), "");
    EXPECT_EQ(off.error_output(), "");
}

// Every sample the status gives, in both formats: the same names and values
// (OpenMetrics names its counter families without "_total"), a histogram
// whose buckets only grow up to its count, and values that fit their units.
TEST(FastCGIMetrics, BothFormatsGiveTheSameWellFormedFigures)
{
    ResponderOptions options;
    options.env = own_paths();
    Responder responder(responder_program("sumbare_query"), options);
    for (int i = 0; i < 5; i++) {
        FcgiClient client(responder.socket_path());
        EXPECT_EQ(client.transfer(query_request(1, false)).out, BARE_ANSWER);
    }
    const std::string text = status_body(responder.socket_path(), false);
    const std::string om = status_body(responder.socket_path(), true);
    Samples a = samples_of(text), b = samples_of(om);
    // The status answers themselves, the start time and the figures of the process go on moving.
    for (const char *moving : {"sumora_status_answers_total", "sumora_process_cpu_seconds_total",
                               "sumora_connections{state=\"active\"}", "sumora_connections_accepted_total"}) {
        a.erase(moving);
        b.erase(moving);
    }
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.size(), 43u);
    for (const auto &sample : a)
        EXPECT_EQ(sample.first.rfind("sumora_", 0), 0u) << sample.first;
    // Each family has its HELP and TYPE once; OpenMetrics ends with # EOF, once.
    EXPECT_NE(text.find("# TYPE sumora_request_duration_seconds histogram\n"), std::string::npos);
    EXPECT_NE(om.find("# TYPE sumora_workers_killed counter\n"), std::string::npos);
    EXPECT_EQ(om.find("# EOF\n"), om.size() - 6);
    EXPECT_EQ(text.find("# EOF"), std::string::npos);
    const char *bounds[] = {"2.5e-06", "5e-06", "1e-05", "2.5e-05", "5e-05", "0.0001", "0.00025", "0.0005",
                            "0.001",   "0.0025", "0.01", "0.1",     "1",     "10",     "+Inf"};
    double before = 0;
    for (const char *bound : bounds) {
        const std::string name = std::string("sumora_request_duration_seconds_bucket{le=\"") + bound + "\"}";
        ASSERT_EQ(a.count(name), 1u) << name;
        EXPECT_GE(a[name], before) << name;
        before = a[name];
    }
    EXPECT_EQ(before, 5);
    EXPECT_EQ(a["sumora_request_duration_seconds_count"], 5);
    EXPECT_GT(a["sumora_request_duration_seconds_sum"], 0);
    EXPECT_LT(a["sumora_request_duration_seconds_sum"], 5.0);
    EXPECT_EQ(a[answered()], 5);
    EXPECT_EQ(a["sumora_workers"], 1);
    EXPECT_EQ(a["sumora_workers_started_total"], 1);
    EXPECT_EQ(a["sumora_connections_limit"], 256);
    EXPECT_GT(a["sumora_process_resident_memory_max_bytes"], 64 * 1024);
    EXPECT_GE(a["sumora_process_open_fds"], 3);
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_NEAR(a["sumora_process_start_time_seconds"], now, 60);
}

// Each way a request can end is counted once, under its own outcome, and the
// status and ping answers are not requests.
TEST(FastCGIMetrics, EachOutcomeIsCountedExactly)
{
    ResponderOptions options;
    options.env = own_paths();
    Responder responder(responder_program("sumbare_query"), options);
    for (int i = 0; i < 7; i++) {
        FcgiClient client(responder.socket_path());
        EXPECT_EQ(client.transfer(query_request(1, false)).out, BARE_ANSWER);
    }
    {
        FcgiClient kept(responder.socket_path());
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(kept.transfer(query_request(1, true)).out, BARE_ANSWER);
        FcgiClient ping(responder.socket_path());
        EXPECT_EQ(ping.exchange({std::string("SCRIPT_NAME=") + PING}, "", false).out.substr(44), "pong");
    }
    // Refused: a role not served, a second request at once, a parameter stream past its bound.
    {
        FcgiClient role(responder.socket_path());
        role.send_raw(fcgi_begin(1, AUTHORIZER, false));
        EXPECT_EQ(role.read_records(1, 2000).size(), 1u);
        FcgiClient second(responder.socket_path());
        second.send_raw(fcgi_begin(1, RESPONDER, true) + fcgi_begin(2, RESPONDER, true));
        EXPECT_EQ(second.read_records(1, 2000).size(), 1u);
        FcgiClient bound(responder.socket_path());
        const std::string pair = fcgi_name_values({{"X_FILLER", std::string(60000, 'x')}});
        std::string stream = fcgi_begin(1, RESPONDER, false);
        for (int i = 0; i < 18; i++)
            stream += fcgi_record(PARAMS, 1, pair);
        bound.send_raw(stream);
        EXPECT_TRUE(bound.closed_by_peer());
    }
    // Aborted: by the server's ABORT_REQUEST, and by a server gone mid-request.
    {
        FcgiClient abort(responder.socket_path());
        abort.send_raw(fcgi_begin(1, RESPONDER, false) + fcgi_record(ABORT_REQUEST, 1, ""));
        EXPECT_EQ(abort.read_records(1, 2000).size(), 1u);
        FcgiClient gone(responder.socket_path());
        gone.send_raw(fcgi_begin(1, RESPONDER, false) + fcgi_record(PARAMS, 1, fcgi_name_values({{"A", "b"}})));
        gone.end_sending();
        EXPECT_TRUE(gone.closed_by_peer());
    }
    // Malformed: a second BEGIN_REQUEST for the same id, and bytes that are no FastCGI.
    {
        FcgiClient twice(responder.socket_path());
        twice.send_raw(fcgi_begin(1, RESPONDER, true) + fcgi_begin(1, RESPONDER, true));
        EXPECT_TRUE(twice.closed_by_peer());
        FcgiClient garbage(responder.socket_path());
        garbage.send_raw("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_TRUE(garbage.closed_by_peer());
    }
    // The connection refused a second request at once ends with its first
    // one under way when this client goes: aborted too.
    const Samples s = scrape_until(responder, "sumora_requests_total{outcome=\"aborted\"}", 3);
    EXPECT_EQ(s.at(answered()), 10);
    EXPECT_EQ(s.at("sumora_request_duration_seconds_count"), 10);
    EXPECT_EQ(s.at("sumora_requests_total{outcome=\"refused\"}"), 3);
    EXPECT_EQ(s.at("sumora_requests_total{outcome=\"aborted\"}"), 3);
    EXPECT_EQ(s.at("sumora_requests_total{outcome=\"malformed\"}"), 2);
    EXPECT_EQ(s.at("sumora_requests_total{outcome=\"timed_out\"}"), 0);
    // The ping and the scrapes are status answers; every connection was accepted once.
    EXPECT_GE(s.at("sumora_status_answers_total"), 2);
    EXPECT_EQ(s.at("sumora_connections_accepted_total"), 7 + 1 + 3 + 2 + 2 + s.at("sumora_status_answers_total"));
    EXPECT_EQ(responder.error_output(), "");
}

// A table full of kept idle connections gives one's place to a new
// connection (an eviction); a table full of requests under way keeps new
// connections waiting (the table full); the most held at once is 256.
TEST(FastCGIMetrics, FullTableAndEvictionsAreCounted)
{
    ResponderOptions options;
    options.env = own_paths();
    Responder responder(responder_program("sumbare_query"), options);
    std::vector<std::unique_ptr<FcgiClient>> held;
    for (int i = 0; i < 256; i++) {
        held.push_back(std::make_unique<FcgiClient>(responder.socket_path()));
        ASSERT_EQ(held.back()->transfer(query_request(1, true)).out, BARE_ANSWER) << "connection " << i;
    }
    // The scrape itself takes the place of the idle connection held longest.
    Samples s = scrape(responder);
    EXPECT_EQ(s.at("sumora_connection_evictions_total"), 1);
    EXPECT_EQ(s.at("sumora_connections_max"), 256);
    EXPECT_EQ(s.at("sumora_connection_table_full_total"), 0);
    // Every place in a request under way: the next connection waits.
    const std::string request = query_request(1, true);
    for (size_t i = 1; i < held.size(); i++)
        held[i]->send_raw(request.substr(0, 20));
    held[0] = std::make_unique<FcgiClient>(responder.socket_path());
    held[0]->send_raw(request.substr(0, 20));
    FcgiClient waiting(responder.socket_path());
    waiting.send_raw(query_request(1, false));
    EXPECT_TRUE(waiting.read_records(1, 300).empty()) << "answered past a full table";
    // Servers that go away mid-request free their places (never idle, so
    // nothing more is evicted).
    for (size_t i = 0; i < 4; i++)
        held[i]->close_now();
    EXPECT_EQ(waiting.read_records(3, 2000).size(), 3u);
    s = scrape_until(responder, "sumora_requests_total{outcome=\"aborted\"}", 4);
    EXPECT_EQ(s.at("sumora_requests_total{outcome=\"aborted\"}"), 4);
    EXPECT_GE(s.at("sumora_connection_table_full_total"), 1);
    EXPECT_EQ(s.at("sumora_connection_evictions_total"), 1);
    EXPECT_EQ(s.at(answered()), 256 + 1);
    EXPECT_EQ(responder.error_output(), "");
}

// Workers under their filters answer the status from the one shared area:
// whichever worker a scrape reaches, the pool's counts; a worker killed is
// counted by its signal and its replacement goes on from its figures.
TEST(FastCGIMetrics, ConfinedWorkersShareThePoolsFigures)
{
    ResponderOptions options;
    options.env = own_paths();
    options.env.push_back("SUMORA_FCGI_WORKERS=3");
    Responder responder(responder_program("sumbare_query"), options);
    std::vector<pid_t> workers;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline && scrape(responder)["sumora_workers"] != 3)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    workers = responder.children();
    ASSERT_EQ(workers.size(), 3u);
    for (pid_t pid : workers) {
        EXPECT_EQ(Responder::status_line(pid, "Seccomp"), "2") << "pid " << pid;
        EXPECT_EQ(Responder::status_line(pid, "NoNewPrivs"), "1") << "pid " << pid;
    }
    for (int i = 0; i < 60; i++) {
        FcgiClient client(responder.socket_path());
        EXPECT_EQ(client.transfer(query_request(1, false)).out, BARE_ANSWER);
    }
    // Scrapes reach different workers; each gives the same count.
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(scrape(responder).at(answered()), 60);
    kill(workers[1], SIGKILL);
    Samples s = scrape_until(responder, "sumora_workers_killed_total{signal=\"SIGKILL\"}", 1);
    EXPECT_EQ(s["sumora_workers_killed_total{signal=\"SIGKILL\"}"], 1);
    s = scrape_until(responder, "sumora_workers_started_total", 4);
    EXPECT_EQ(s["sumora_workers_started_total"], 4);
    s = scrape_until(responder, "sumora_workers", 3);
    EXPECT_EQ(s["sumora_workers"], 3);
    EXPECT_EQ(s["sumora_workers_wanted"], 3);
    EXPECT_EQ(s["sumora_workers_exited_total"], 0);
    EXPECT_EQ(s.at(answered()), 60) << "a killed worker's requests stay counted";
    for (pid_t pid : responder.children())
        EXPECT_EQ(Responder::status_line(pid, "Seccomp"), "2") << "pid " << pid;
    const std::string errors = responder.error_output();
    EXPECT_NE(errors.find("signal 9"), std::string::npos) << errors;
}

// A path that is no path is refused with a warning, and only that path is off.
TEST(FastCGIMetrics, WrongPathIsSaidAndOff)
{
    ResponderOptions options;
    options.env = {"SUMORA_FCGI_STATUS_PATH=fcgi-status", std::string("SUMORA_FCGI_PING_PATH=") + PING};
    Responder responder(responder_program("sumbare_query"), options);
    FcgiClient ping(responder.socket_path());
    EXPECT_EQ(ping.exchange({std::string("SCRIPT_NAME=") + PING}, "", true).out.substr(44), "pong");
    const FcgiAnswer status = ping.exchange({"SCRIPT_NAME=fcgi-status", "QUERY_STRING=a=3&b=4"}, "", true);
    EXPECT_EQ(status.out, BARE_ANSWER);
    const std::string errors = responder.error_output();
    EXPECT_EQ(errors.rfind("<4>SUMORA_FCGI_STATUS_PATH=fcgi-status is no path", 0), 0u) << errors;
}

} // namespace
