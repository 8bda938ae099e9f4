#include "program_harness.h"

#include "response.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

int sumbare_query_main();
int sumbare_body_main();
int sumbare_either_main();
int sumpage_query_main();
int sumpage_body_main();

const char *const PROGRAM_NAMES[PROGRAM_COUNT] = {"sumbare_query", "sumbare_body", "sumbare_either",
                                                  "sumpage_query", "sumpage_body"};
static int (*const PROGRAM_MAINS[PROGRAM_COUNT])() = {sumbare_query_main, sumbare_body_main,
                                                      sumbare_either_main, sumpage_query_main,
                                                      sumpage_body_main};

static jmp_buf program_ended;

// The harness's own end of a run: back to run_program instead of exit.
void end_process(void)
{
    longjmp(program_ended, 1);
}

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
    std::string flags = next_line(input, at) + "0000";
    FuzzRequest request;
    request.program = static_cast<unsigned char>(flags[0]) % PROGRAM_COUNT;
    request.has_method = flags[1] == '1';
    request.has_query = flags[2] == '1';
    request.has_length = flags[3] == '1';
    request.method = next_line(input, at);
    request.query = next_line(input, at);
    request.length = next_line(input, at);
    request.body = at < input.size() ? input.substr(at) : "";
    return request;
}

// Sets or removes one CGI variable. The "NAME=value" text lives in `entry`,
// which the harness owns and the environment points into: setenv would keep
// a copy of every value ever set, and a long run would grow without bound.
static void set_or_unset(std::string &entry, const char *name, bool present, const std::string &value)
{
    unsetenv(name);
    if (!present)
        return;
    entry = std::string(name) + "=" + value.substr(0, value.find('\0'));
    putenv(&entry[0]);
}

std::string run_program(const FuzzRequest &request)
{
    // The programs drain a pipe or socket on standard input: the fuzzer's own
    // standard input must be neither.
    static bool input_detached = false;
    if (!input_detached) {
        int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        close(null_fd);
        input_detached = true;
    }
    static std::string method_entry, query_entry, length_entry;
    set_or_unset(method_entry, "REQUEST_METHOD", request.has_method, request.method);
    set_or_unset(query_entry, "QUERY_STRING", request.has_query, request.query);
    set_or_unset(length_entry, "CONTENT_LENGTH", request.has_length, request.length);

    FILE *saved_in = stdin, *saved_out = stdout;
    std::string body = request.body;
    stdin = body.empty() ? fopen("/dev/null", "r") : fmemopen(&body[0], body.size(), "r");
    char *output = nullptr;
    size_t output_size = 0;
    stdout = open_memstream(&output, &output_size);

    if (setjmp(program_ended) == 0) {
        PROGRAM_MAINS[request.program]();
        abort(); // a program that returns has missed its one way out
    }
    fclose(stdout);
    fclose(stdin);
    stdout = saved_out;
    stdin = saved_in;
    std::string written(output, output_size);
    free(output);
    return written;
}
