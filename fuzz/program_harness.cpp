#include "program_harness.h"

#include "handlers.h"

#include <cstdlib>
#include <cstring>

#ifdef SUMORA_FUZZ_FASTCGI
#include "fastcgi_client.h"
#include "fastcgi_connection.h"

#include <memory>
#endif

const char *const PROGRAM_NAMES[PROGRAM_COUNT] = {"sumbare_query", "sumbare_body", "sumbare_either",
                                                  "sumpage_query", "sumpage_body"};
static const Handler PROGRAM_HANDLERS[PROGRAM_COUNT] = {sumbare_query, sumbare_body, sumbare_either,
                                                        sumpage_query, sumpage_body};

static std::string next_line(const std::string &input, size_t &at)
{
    if (at >= input.size())
        return "";
    size_t end = input.find('\n', at);
    if (end == std::string::npos)
        end = input.size();
    std::string line = input.substr(at, end - at);
    at = end + 1;
    return line;
}

FuzzRequest parse_fuzz_request(const std::string &input)
{
    size_t at = 0;
    std::string flags = next_line(input, at) + "00000";
    FuzzRequest request;
    request.program = static_cast<unsigned char>(flags[0]) % PROGRAM_COUNT;
    request.has_method = flags[1] == '1';
    request.has_query = flags[2] == '1';
    request.has_length = flags[3] == '1';
    request.keep_connection = flags[4] == '1';
    request.method = next_line(input, at);
    request.query = next_line(input, at);
    request.length = next_line(input, at);
    request.body = at < input.size() ? input.substr(at) : "";
    return request;
}

// The programs' mains, renamed, are linked but never run: the harness calls
// the handlers itself.
void serve(Handler /*handler*/)
{
    abort();
}

namespace {

// A variable's value as a server would pass it: a C string, so it ends at
// its first zero byte.
struct Variable {
    bool present;
    std::string value;
};

struct MemoryRequest {
    Variable method, query, length;
    const std::string *body;
    size_t body_at;
};

Variable variable(bool present, const std::string &value)
{
    return {present, value.substr(0, value.find('\0'))};
}

const char *memory_param(void *context, const char *name)
{
    MemoryRequest *request = static_cast<MemoryRequest *>(context);
    const Variable *found = nullptr;
    if (strcmp(name, "REQUEST_METHOD") == 0)
        found = &request->method;
    else if (strcmp(name, "QUERY_STRING") == 0)
        found = &request->query;
    else if (strcmp(name, "CONTENT_LENGTH") == 0)
        found = &request->length;
    return found != nullptr && found->present ? found->value.c_str() : nullptr;
}

size_t memory_body(void *context, char *into, size_t size)
{
    MemoryRequest *request = static_cast<MemoryRequest *>(context);
    size_t left = request->body->size() - request->body_at;
    size_t count = size < left ? size : left;
    memcpy(into, request->body->data() + request->body_at, count);
    request->body_at += count;
    return count;
}

void memory_write(void *context, const char *bytes, size_t size)
{
    static_cast<std::string *>(context)->append(bytes, size);
}

} // namespace

std::string run_program(const FuzzRequest &request)
{
    MemoryRequest input = {variable(request.has_method, request.method),
                           variable(request.has_query, request.query),
                           variable(request.has_length, request.length), &request.body, 0};
    std::string written;
    const RequestSource source = {memory_param, memory_body, &input};
    const ResponseSink sink = {memory_write, &written};
    PROGRAM_HANDLERS[request.program](&source, &sink);
    return written;
}

#ifdef SUMORA_FUZZ_FASTCGI
std::string run_program_fastcgi(const FuzzRequest &request)
{
    // Parameter values go as they came, zero bytes included: the responder
    // must end each at its first zero byte, as a CGI environment does.
    std::vector<std::string> env;
    if (request.has_method)
        env.push_back("REQUEST_METHOD=" + request.method);
    if (request.has_query)
        env.push_back("QUERY_STRING=" + request.query);
    if (request.has_length)
        env.push_back("CONTENT_LENGTH=" + request.length);
    const std::string records = fcgi_request_records(env, request.body, request.keep_connection);

    // The connection state machine of the responder, fed the records as a
    // server's writes would bring them (in pieces of a few KiB) while it asks
    // for input, its output taken as it comes.
    static FcgiAreas areas;
    fcgi_areas_init(&areas);
    const FcgiService service = {PROGRAM_HANDLERS[request.program], {256, 256}, &areas, nullptr, nullptr, nullptr};
    auto conn = std::make_unique<FcgiConnection>();
    fcgi_connection_init(conn.get(), 0);
    std::string received;
    size_t at = 0;
    FcgiNext next = FCGI_NEXT_READ;
    for (int round = 0; round < 100000 && next != FCGI_NEXT_CLOSE; round++) {
        if (next == FCGI_NEXT_READ) {
            if (at == records.size())
                break;
            at += fcgi_connection_put_input(conn.get(), records.data() + at, records.size() - at, 0);
        } else if (next != FCGI_NEXT_WRITE) {
            abort(); // one connection alone never waits for an area
        }
        next = fcgi_connection_process(conn.get(), &service, 0);
        size_t size = 0;
        const unsigned char *bytes = fcgi_connection_output(conn.get(), &size);
        received.append(reinterpret_cast<const char *>(bytes), size);
        fcgi_connection_sent(conn.get(), size);
    }
    // A kept connection waits for the next request; one not kept closes.
    if (request.keep_connection != (next != FCGI_NEXT_CLOSE) || at != records.size())
        abort();
    fcgi_connection_release(conn.get(), &areas);
    FcgiAnswer answer;
    take_fcgi_records(received, answer);
    if (!answer.ended || answer.protocol_status != 0 || !answer.err.empty() || !received.empty())
        abort();
    return answer.out;
}
#endif
