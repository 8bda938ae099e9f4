// Request input shared by every Sumora program: where the argument text
// comes from (query string, request body, or either by request method) and
// how it becomes the two numbers that get added.
#ifndef SUMORA_REQUEST_ARGS_H
#define SUMORA_REQUEST_ARGS_H

#include <stdint.h>

#include <stddef.h>

// Capacity of every text buffer, terminator included: at most 8191 characters.
enum { TEXT_BUF_SIZE = 8192 };

// Where one request comes from: its CGI variables and its body. A CGI
// process reads its environment and standard input; a FastCGI responder reads
// the request's parameters and its input stream.
struct RequestSource {
    // The value of the variable `name`, or a null pointer when it is absent.
    const char *(*param)(void *context, const char *name);
    // Reads up to `size` body bytes into `into`, fewer only at end of input,
    // and gives how many it read.
    size_t (*read_body)(void *context, char *into, size_t size);
    void *context;
};

// Every variable name the readers below ask a request source for. A FastCGI
// responder keeps these parameters of a request and skips the others.
enum { REQUEST_PARAM_COUNT = 3 };
static constexpr const char *REQUEST_PARAM_NAMES[REQUEST_PARAM_COUNT] = {"QUERY_STRING", "CONTENT_LENGTH",
                                                                        "REQUEST_METHOD"};

struct ArgPair {
    int32_t n1;
    int32_t n2;
};

// The request body of the programs that read one. `length` is the converted
// CONTENT_LENGTH, -1 while the variable has not been seen; `buf` holds what
// was actually read, zero-terminated. Only the first `length` characters of
// standard input are read, and never more than `buf` holds.
struct RequestBody {
    char buf[TEXT_BUF_SIZE];
    int32_t length;
};

// Each returns the argument text, or a null pointer when there is none.
// The query text is the request's own string and is not copied.
const char *read_query_text(const RequestSource *request);
const char *read_body_text(const RequestSource *request, RequestBody *body);
const char *read_method_text(const RequestSource *request, RequestBody *body);

// Splits `text` at its first "&" into `arg1` and `arg2` (each cut to 8191
// characters) and converts both. A text without "&" is all first argument.
// `text` itself is never modified.
ArgPair parse_arg_pair(const char *text, char arg1[TEXT_BUF_SIZE], char arg2[TEXT_BUF_SIZE]);

// The number after the first "=" of `arg`, or of the whole argument when it
// has no "=".
int32_t arg_value(const char *arg);

// Decimal conversion with the rules of atoi (leading white space, one
// optional sign, digits up to the first non-digit, 0 without digits), except
// that values beyond the 32-bit range saturate instead of being undefined.
int32_t decimal_value(const char *text);

// n1 + n2 wrapped modulo 2^32, read back as a signed value.
int32_t wrapped_sum(ArgPair numbers);

#endif
