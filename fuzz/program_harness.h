// Runs one program's handler inside the fuzzer: its CGI variables and body
// given by a request source over the fuzz input, its answer caught in memory
// by a response sink.
#ifndef SUMORA_FUZZ_PROGRAM_HARNESS_H
#define SUMORA_FUZZ_PROGRAM_HARNESS_H

#include <string>

struct FuzzRequest {
    int program; // index into the program list below
    bool has_method, has_query, has_length;
    std::string method, query, length, body;
};

enum { PROGRAM_COUNT = 5 };
extern const char *const PROGRAM_NAMES[PROGRAM_COUNT];

// Reads a request from fuzz input: a first line of a program digit (0 to 4)
// and three presence flags ('1' or '0') for REQUEST_METHOD, QUERY_STRING and
// CONTENT_LENGTH, then one line each for the three values; the rest is the
// body. Missing lines are empty.
FuzzRequest parse_fuzz_request(const std::string &input);

// The whole answer of one run.
std::string run_program(const FuzzRequest &request);

#endif
