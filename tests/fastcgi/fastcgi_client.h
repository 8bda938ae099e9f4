// The server's side of the FastCGI protocol, written from the protocol's
// record layout alone (no libfcgi), and a responder started on a listening
// socket of its own, as spawn-fcgi or lighttpd's bin-path would start it.
#ifndef SUMORA_TESTS_FASTCGI_CLIENT_H
#define SUMORA_TESTS_FASTCGI_CLIENT_H

#include <sys/types.h>

#include <string>
#include <vector>

struct FcgiAnswer {
    std::string out, err; // the stdout and stderr streams' content
    bool ended = false;   // an FCGI_END_REQUEST record arrived
    unsigned app_status = 0;
    int protocol_status = -1;
};

// One connection to a responder's socket.
class FcgiConnection {
public:
    explicit FcgiConnection(const std::string &socket_path);
    ~FcgiConnection();
    FcgiConnection(const FcgiConnection &) = delete;
    FcgiConnection &operator=(const FcgiConnection &) = delete;

    bool is_open() const { return fd_ >= 0; }
    // Sends one request (`env`: "NAME=value" parameters, `body`: the whole
    // stdin stream), asking the responder to keep the connection when `keep`,
    // and reads until its FCGI_END_REQUEST, the connection's end or 20 s.
    FcgiAnswer exchange(const std::vector<std::string> &env, const std::string &body, bool keep);
    // The request's records without the end of its stdin stream, for a body
    // that is still on its way; finish() sends `rest` and the end and reads
    // the answer.
    void begin(const std::vector<std::string> &env, const std::string &first_part, bool keep);
    FcgiAnswer finish(const std::string &rest);
    // Sends bytes as they are, and closes.
    void send_raw(const std::string &bytes);
    void close_now();
    // Ends this side's sending and gives whether the responder then closes
    // the connection (its end arrives within 5 s).
    bool closed_by_peer();

private:
    FcgiAnswer transfer(const std::string &bytes);
    int fd_ = -1;
};

// The FastCGI records of one request, as a web server sends them.
std::string fcgi_request_records(const std::vector<std::string> &env, const std::string &body, bool keep,
                                 bool end_stdin = true);

// Moves every whole record at the start of `received` into `answer`.
void take_fcgi_records(std::string &received, FcgiAnswer &answer);

// A responder started with a listening Unix socket on descriptor 0 in a
// private folder; its standard error goes to a file. Stopped by PID.
class Responder {
public:
    explicit Responder(const std::string &program);
    ~Responder();
    Responder(const Responder &) = delete;
    Responder &operator=(const Responder &) = delete;

    const std::string &socket_path() const { return socket_; }
    pid_t pid() const { return pid_; }
    // What the responder wrote to standard error so far.
    std::string error_output() const;
    // Waits up to `ms` for the responder to end; gives the wait status or -1.
    int wait_for_exit(int ms);

private:
    std::string dir_, socket_;
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// Path of an installed responder ("sumbare_query", "ajax/sumbare_either"),
// under SUMORA_FCGI_DIR.
std::string responder_program(const std::string &name);

#endif
