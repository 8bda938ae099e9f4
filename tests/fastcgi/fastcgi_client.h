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

// One record as it arrived.
struct FcgiRecord {
    unsigned type = 0, request_id = 0;
    std::string content;
};

// One connection to a responder's socket.
class FcgiClient {
public:
    explicit FcgiClient(const std::string &socket_path);
    ~FcgiClient();
    FcgiClient(const FcgiClient &) = delete;
    FcgiClient &operator=(const FcgiClient &) = delete;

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
    // Sends bytes as they are.
    void send_raw(const std::string &bytes);
    // Reads whole records until `count` have come, the connection ends or
    // `ms` pass. `closed` tells whether the responder closed the connection.
    std::vector<FcgiRecord> read_records(size_t count, int ms, bool *closed = nullptr);
    // Sends `bytes` while reading, as exchange() does, until END_REQUEST.
    FcgiAnswer transfer(const std::string &bytes);
    void close_now();
    // Ends this side's sending, as a server does after its last record.
    void end_sending();
    // Ends this side's sending and gives whether the responder then closes
    // the connection (its end arrives within 5 s).
    bool closed_by_peer();

private:
    int fd_ = -1;
    std::string received_;
};

// The FastCGI records of one request, as a web server sends them.
std::string fcgi_request_records(const std::vector<std::string> &env, const std::string &body, bool keep,
                                 bool end_stdin = true);

// One record of any type: `padding` bytes of padding, or by default what
// rounds the record to a multiple of 8.
std::string fcgi_record(unsigned type, unsigned request_id, const std::string &content, int padding = -1);
// BEGIN_REQUEST for `role`, with FCGI_KEEP_CONN when `keep`.
std::string fcgi_begin(unsigned request_id, unsigned role, bool keep);
// Name-value pairs in the protocol's encoding.
std::string fcgi_name_values(const std::vector<std::pair<std::string, std::string>> &pairs);

// Moves the first whole record of `received` into `record`; false when
// there is none yet.
bool take_fcgi_record(std::string &received, FcgiRecord &record);

// Moves the whole records at the start of `received` into `answer`, up to
// and with its END_REQUEST.
void take_fcgi_records(std::string &received, FcgiAnswer &answer);

// How a test starts a responder.
struct ResponderOptions {
    std::vector<std::string> env; // "NAME=value" added to the environment
    bool systemd_socket = false;  // the socket on descriptor 3 with LISTEN_FDS/LISTEN_PID, not on 0
    int backlog = 1024;
    int max_open_files = 0; // RLIMIT_NOFILE for the responder, when not 0
};

// A responder started with a listening Unix socket on descriptor 0 (or as
// systemd passes it) in a private folder; its standard error goes to a file.
// Stopped by PID.
class Responder {
public:
    explicit Responder(const std::string &program, const ResponderOptions &options = ResponderOptions());
    ~Responder();
    Responder(const Responder &) = delete;
    Responder &operator=(const Responder &) = delete;

    const std::string &socket_path() const { return socket_; }
    const std::string &folder() const { return dir_; }
    pid_t pid() const { return pid_; }
    // What the responder wrote to standard error so far.
    std::string error_output() const;
    // Waits up to `ms` for the responder to end; gives the wait status or -1.
    int wait_for_exit(int ms);
    // The responder's own child processes (its workers), from
    // /proc/PID/task/PID/children.
    std::vector<pid_t> children() const;
    // The responder's lines of /proc/PID/status, or of one of its workers.
    static std::string status_line(pid_t pid, const std::string &name);

private:
    std::string dir_, socket_;
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// Path of an installed responder ("sumbare_query", "ajax/sumbare_either"),
// under SUMORA_FCGI_DIR.
std::string responder_program(const std::string &name);

#endif
