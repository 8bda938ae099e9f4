// Runs one program's handler inside the fuzzer: its CGI variables and body
// given by a request source over the fuzz input, its answer caught in memory
// by a response sink.
#ifndef SUMORA_FUZZ_PROGRAM_HARNESS_H
#define SUMORA_FUZZ_PROGRAM_HARNESS_H

#include <string>

struct FuzzRequest {
    int program; // index into the program list below
    bool has_method, has_query, has_length;
    bool keep_connection; // the FastCGI run asks for the connection to be kept
    std::string method, query, length, body;
};

enum { PROGRAM_COUNT = 5 };
extern const char *const PROGRAM_NAMES[PROGRAM_COUNT];

// Reads a request from fuzz input: a first line of a program digit (0 to 4),
// three presence flags ('1' or '0') for REQUEST_METHOD, QUERY_STRING and
// CONTENT_LENGTH and a flag for a kept FastCGI connection, then one line each
// for the three values; the rest is the body. Missing flags and lines are
// '0' and empty.
FuzzRequest parse_fuzz_request(const std::string &input);

// The whole answer of one run: the handler called with the request in memory.
std::string run_program(const FuzzRequest &request);

// The same request through the FastCGI responder's connection state machine:
// its records, as a web server sends them, fed in and the output records
// taken out; gives the stdout stream's content, or aborts when the records do
// not end with FCGI_END_REQUEST or the connection is not kept as asked.
std::string run_program_fastcgi(const FuzzRequest &request);

#endif
