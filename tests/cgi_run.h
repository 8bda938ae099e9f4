// Runs one built CGI program as a web server would: an environment holding
// exactly the given variables, the given bytes on standard input, and
// standard output and standard error captured whole.
#ifndef SUMORA_TESTS_CGI_RUN_H
#define SUMORA_TESTS_CGI_RUN_H

#include <string>
#include <vector>

enum class OutputTo { Pipe, ClosedPipe, DevFull };
enum class InputFrom { Pipe, OpenPipe, Closed };

struct CgiRequest {
    std::vector<std::string> env; // "NAME=value" entries, nothing else
    std::string input;            // bytes written to standard input
    OutputTo output = OutputTo::Pipe;
    // Pipe: closed after `input`; OpenPipe: kept open while the program
    // runs, as a server that still holds the body back; Closed: no fd 0.
    InputFrom input_from = InputFrom::Pipe;
    // When set, `input` goes in pieces of this many bytes with a pause
    // after each, as a slow client's body arrives through the server.
    size_t piece_size = 0;
    int pause_ms = 0;
};

struct CgiResult {
    std::string out;
    std::string err;
    int exit_status = -1; // -1 unless the program exited normally
    int signal = 0;       // the signal that ended it, if any
    size_t input_accepted = 0; // bytes of `input` the pipe took before it closed
};

// Path of a built program, e.g. "sumbare_query" or "ajax/sumbare_either",
// under SUMORA_CGI_DIR when that is set, else under the build tree.
std::string cgi_program(const std::string &name);

// Runs `program`, or, when SUMORA_CGI_WRAPPER is set (for instance to
// "valgrind -q --error-exitcode=1"), that command with the program's path as
// its last argument. The environment is the request's either way.
CgiResult run_cgi(const std::string &program, const CgiRequest &request);

// When the programs are reached some other way (SUMORA_CGI_WRAPPER relays
// each run to a FastCGI responder), SUMORA_REFERENCE_CGI_DIR names the CGI
// programs whose bytes they must match. Gives the answer of the CGI program
// `name` there for `request`, run directly, or false when no reference is set.
bool run_reference_cgi(const std::string &name, const CgiRequest &request, CgiResult &result);

// The exact response the programs send for `body`.
std::string cgi_response(const std::string &body);

#endif
