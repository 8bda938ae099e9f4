/*
 * Builds FastCGI records as byte strings, exchanges them with a responder over a Unix socket and
 * can start that responder as a child process. A request goes from "NAME=value" strings through
 * the put_ helpers into one buffer that FcgiClient writes out. Bytes coming back gather in
 * received_, from which the take_ functions cut whole records, so a record may arrive in pieces
 * and surplus bytes wait for the next call. transfer() and read_records() share that buffer.
 * Responder listens before it forks, so a client can connect as soon as its constructor returns.
 */
#include "fastcgi_client.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

enum : unsigned char {
    BEGIN_REQUEST = 1, END_REQUEST = 3, PARAMS = 4, STDIN = 5, STDOUT = 6, STDERR = 7,
};
constexpr unsigned char KEEP_CONN = 1;
constexpr unsigned short RESPONDER = 1;
constexpr unsigned short REQUEST_ID = 1;

// Content must stay under 65536 bytes, as the header has two bytes for its length. The outer
// modulo turns a padding of 8 into 0: 13 bytes get 3 of padding, 16 get none.
void put_record(std::string &into, unsigned char type, const std::string &content)
{
    const size_t padding = (8 - content.size() % 8) % 8;
    const unsigned char header[8] = {1, type, REQUEST_ID >> 8, REQUEST_ID & 0xff,
                                     static_cast<unsigned char>(content.size() >> 8),
                                     static_cast<unsigned char>(content.size() & 0xff),
                                     static_cast<unsigned char>(padding), 0};
    into.append(reinterpret_cast<const char *>(header), sizeof header);
    into += content;
    into.append(padding, '\0');
}

// A stream's content in records of at most 32 KiB, then its empty end record.
void put_stream(std::string &into, unsigned char type, const std::string &content, bool end)
{
    // 70000 bytes become records of 32768, 32768 and 4464. Empty content writes nothing here,
    // which matters because an empty record would end the stream early.
    for (size_t at = 0; at < content.size(); at += 32768)
        put_record(into, type, content.substr(at, 32768));
    if (end)
        put_record(into, type, "");
}

// Lengths below 128 take one byte; longer ones take four, high byte first, with the top bit as the
// marker. 300 becomes 80 00 01 2C in hex. The length must fit in 31 bits.
void put_length(std::string &into, size_t length)
{
    if (length < 128) {
        into += static_cast<char>(length);
        return;
    }
    into += static_cast<char>(0x80 | (length >> 24));
    into += static_cast<char>((length >> 16) & 0xff);
    into += static_cast<char>((length >> 8) & 0xff);
    into += static_cast<char>(length & 0xff);
}

std::string stdin_records(const std::string &body, bool end)
{
    std::string records;
    put_stream(records, STDIN, body, end);
    return records;
}

} // namespace

// Unlike put_record, takes any request id and padding, so a test can shape a record freely. The
// padding's size goes into one header byte, so an explicit value must not exceed 255.
std::string fcgi_record(unsigned type, unsigned request_id, const std::string &content, int padding)
{
    const size_t pad = padding < 0 ? (8 - content.size() % 8) % 8 : static_cast<size_t>(padding);
    const unsigned char header[8] = {1, static_cast<unsigned char>(type), static_cast<unsigned char>(request_id >> 8),
                                     static_cast<unsigned char>(request_id & 0xff),
                                     static_cast<unsigned char>(content.size() >> 8),
                                     static_cast<unsigned char>(content.size() & 0xff),
                                     static_cast<unsigned char>(pad), 0};
    return std::string(reinterpret_cast<const char *>(header), sizeof header) + content + std::string(pad, '\0');
}

std::string fcgi_begin(unsigned request_id, unsigned role, bool keep)
{
    const std::string body = {static_cast<char>(role >> 8), static_cast<char>(role & 0xff),
                              static_cast<char>(keep ? KEEP_CONN : 0), 0, 0, 0, 0, 0};
    return fcgi_record(BEGIN_REQUEST, request_id, body);
}

std::string fcgi_name_values(const std::vector<std::pair<std::string, std::string>> &pairs)
{
    std::string encoded;
    for (const auto &pair : pairs) {
        // Both lengths come before both texts: the pair "A", "xyz" is encoded as 1, 3, then
        // "Axyz".
        put_length(encoded, pair.first.size());
        put_length(encoded, pair.second.size());
        encoded += pair.first + pair.second;
    }
    return encoded;
}

// Leaves `received` untouched until header, content and padding are all there, so a caller can
// append more bytes and try again. With a content length of 13 and padding of 3, that takes 24
// bytes.
bool take_fcgi_record(std::string &received, FcgiRecord &record)
{
    if (received.size() < 8)
        return false;
    // Unsigned bytes are needed here: a plain char may be signed, and a length byte of 128 or more
    // would then turn negative.
    const auto *header = reinterpret_cast<const unsigned char *>(received.data());
    const size_t length = (size_t{header[4]} << 8) | header[5];
    const size_t total = 8 + length + header[6];
    if (received.size() < total)
        return false;
    record.type = header[1];
    record.request_id = (unsigned{header[2]} << 8) | header[3];
    record.content = received.substr(8, length);
    // Comes last because `header` points into `received` and is no longer valid after the erase.
    received.erase(0, total);
    return true;
}

// Appends to what `answer` already holds, so it can be called after each read. The request id is
// not checked, and records of other types are dropped.
void take_fcgi_records(std::string &received, FcgiAnswer &answer)
{
    while (received.size() >= 8) {
        const auto *header = reinterpret_cast<const unsigned char *>(received.data());
        const size_t length = (size_t{header[4]} << 8) | header[5];
        const size_t total = 8 + length + header[6];
        if (received.size() < total)
            return;
        const std::string content = received.substr(8, length);
        if (header[1] == STDOUT)
            answer.out += content;
        else if (header[1] == STDERR)
            answer.err += content;
        else if (header[1] == END_REQUEST && length >= 5) {
            const auto *body = reinterpret_cast<const unsigned char *>(content.data());
            answer.app_status = (unsigned{body[0]} << 24) | (unsigned{body[1]} << 16) |
                                (unsigned{body[2]} << 8) | body[3];
            answer.protocol_status = body[4];
            answer.ended = true;
        }
        received.erase(0, total);
        if (answer.ended)
            return; // what follows belongs to the next request
    }
}

std::string fcgi_request_records(const std::vector<std::string> &env, const std::string &body, bool keep,
                                 bool end_stdin)
{
    std::string records;
    // The braces make a string of exactly eight chars, zeros included; a string literal passed as
    // a C string would stop at its first zero.
    const std::string begin = {0, static_cast<char>(RESPONDER), static_cast<char>(keep ? KEEP_CONN : 0),
                               0, 0, 0, 0, 0};
    put_record(records, BEGIN_REQUEST, begin);
    std::string params;
    for (const std::string &entry : env) {
        // Splits at the first equals sign, so "A=b=c" gives name "A" and value "b=c". An entry
        // without one becomes a name with an empty value.
        const size_t equals = entry.find('=');
        const std::string name = entry.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : entry.substr(equals + 1);
        put_length(params, name.size());
        put_length(params, value.size());
        params += name + value;
    }
    put_stream(records, PARAMS, params, true);
    put_stream(records, STDIN, body, end_stdin);
    return records;
}

FcgiClient::FcgiClient(const std::string &socket_path)
{
    // Applies to the whole process. Without it, writing to a connection the responder has closed
    // would kill the test instead of failing with EPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // The path needs room for its terminating zero. One that is too long leaves fd_ at -1, which
    // is_open() reports as false, just like a failed connect.
    if (socket_path.size() >= sizeof address.sun_path)
        return;
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        close_now();
    // Set only after connecting, so connect() itself may wait. The read and write loops depend on
    // it: they expect EAGAIN where a blocking descriptor would hang past their deadlines.
    if (fd_ >= 0)
        fcntl(fd_, F_SETFL, O_NONBLOCK);
}

FcgiClient::~FcgiClient()
{
    close_now();
}

// Can be called repeatedly: the -1 keeps a second call from closing a descriptor number that has
// since been reused. received_ is kept, so read_records() can still hand out records that arrived
// earlier.
void FcgiClient::close_now()
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

FcgiAnswer FcgiClient::exchange(const std::vector<std::string> &env, const std::string &body, bool keep)
{
    return transfer(fcgi_request_records(env, body, keep));
}

void FcgiClient::begin(const std::vector<std::string> &env, const std::string &first_part, bool keep)
{
    send_raw(fcgi_request_records(env, first_part, keep, false));
}

// An empty `rest` sends just the empty STDIN record that ends the stream begin() left open.
FcgiAnswer FcgiClient::finish(const std::string &rest)
{
    return transfer(stdin_records(rest, true));
}

// Reads nothing meanwhile, and returns silently on a write error or after 20 s. The poll waits in
// slices of 100 ms so that the deadline is checked again.
void FcgiClient::send_raw(const std::string &bytes)
{
    size_t sent = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (fd_ >= 0 && sent < bytes.size() && std::chrono::steady_clock::now() < deadline) {
        ssize_t put = write(fd_, bytes.data() + sent, bytes.size() - sent);
        if (put > 0) {
            sent += static_cast<size_t>(put);
        } else if (errno == EAGAIN || errno == EINTR) {
            pollfd ready = {fd_, POLLOUT, 0};
            poll(&ready, 1, 100);
        } else {
            return;
        }
    }
}

// Writes `bytes` while reading records, until FCGI_END_REQUEST, the
// connection's end, or 20 s. The responder may answer before it has read
// everything, so both directions move at once.
FcgiAnswer FcgiClient::transfer(const std::string &bytes)
{
    FcgiAnswer answer;
    std::string &received = received_;
    // Bytes left by an earlier call come first. If they already hold an END_REQUEST, the loop is
    // skipped and nothing is sent.
    take_fcgi_records(received, answer);
    size_t sent = 0;
    bool readable = fd_ >= 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (readable && !answer.ended && std::chrono::steady_clock::now() < deadline) {
        // POLLOUT is requested only while bytes remain; otherwise a writable socket would make
        // every poll return at once and the loop would spin.
        pollfd ready = {fd_, static_cast<short>(POLLIN | (sent < bytes.size() ? POLLOUT : 0)), 0};
        if (poll(&ready, 1, 100) < 0 && errno != EINTR)
            break;
        if ((ready.revents & POLLOUT) && sent < bytes.size()) {
            ssize_t put = write(fd_, bytes.data() + sent, bytes.size() - sent);
            if (put > 0)
                sent += static_cast<size_t>(put);
            else if (errno != EAGAIN && errno != EINTR)
                sent = bytes.size(); // the responder no longer reads
        }
        // A hangup can arrive with data still queued, so reading goes on until read() reports the
        // end.
        if (ready.revents & (POLLIN | POLLHUP | POLLERR)) {
            char chunk[65536];
            ssize_t got = read(fd_, chunk, sizeof chunk);
            if (got > 0)
                received.append(chunk, static_cast<size_t>(got));
            else if (got == 0 || (errno != EAGAIN && errno != EINTR))
                readable = false;
        }
        // Runs even after the connection has ended, so records from the last bytes still count.
        take_fcgi_records(received, answer);
    }
    return answer;
}

// Records beyond `count` stay in received_ for the next call. `closed` becomes true only if a read
// meets the end or an error, not when `count` is reached first. With `ms` at 0, only buffered
// records are returned.
std::vector<FcgiRecord> FcgiClient::read_records(size_t count, int ms, bool *closed)
{
    std::vector<FcgiRecord> records;
    if (closed != nullptr)
        *closed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        FcgiRecord record;
        while (records.size() < count && take_fcgi_record(received_, record))
            records.push_back(record);
        if (records.size() >= count || fd_ < 0 || std::chrono::steady_clock::now() >= deadline)
            break;
        pollfd ready = {fd_, POLLIN, 0};
        poll(&ready, 1, 20);
        char chunk[65536];
        // Tried whatever poll() said; with nothing to read, the non-blocking descriptor gives
        // EAGAIN and the loop goes on.
        ssize_t got = read(fd_, chunk, sizeof chunk);
        if (got > 0) {
            received_.append(chunk, static_cast<size_t>(got));
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            if (closed != nullptr)
                *closed = true;
            FcgiRecord last;
            while (records.size() < count && take_fcgi_record(received_, last))
                records.push_back(last);
            break;
        }
    }
    return records;
}

// Shuts down only the sending direction, so answers can still be read; later writes on this
// connection fail.
void FcgiClient::end_sending()
{
    if (fd_ >= 0)
        shutdown(fd_, SHUT_WR);
}

// Data that arrives while waiting is thrown away rather than added to received_, so read wanted
// records first. A read error also counts as closed, while a client without an open descriptor
// gives false.
bool FcgiClient::closed_by_peer()
{
    // This side sends nothing more, as a server that has its answer: libfcgi
    // reads a closing connection until that end (or 2 s without data).
    if (fd_ >= 0)
        shutdown(fd_, SHUT_WR);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (fd_ >= 0 && std::chrono::steady_clock::now() < deadline) {
        pollfd ready = {fd_, POLLIN, 0};
        poll(&ready, 1, 100);
        char chunk[4096];
        ssize_t got = read(fd_, chunk, sizeof chunk);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR))
            return true;
    }
    return false;
}

std::string responder_program(const std::string &name)
{
    const char *dir = std::getenv("SUMORA_FCGI_DIR");
    return std::string(dir != nullptr ? dir : "fcgi-bin") + "/" + name;
}

Responder::Responder(const std::string &program, const ResponderOptions &options)
{
    // Must be a writable array, since mkdtemp() replaces the X's in place. The resulting socket
    // path has a fixed length of 35 characters, which fits sun_path.
    char folder[] = "/tmp/sumora-responder.XXXXXX";
    if (mkdtemp(folder) == nullptr)
        std::abort();
    dir_ = folder;
    socket_ = dir_ + "/socket";
    int listening = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket_.c_str(), socket_.size() + 1);
    if (listening < 0 || bind(listening, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(listening, options.backlog) != 0)
        std::abort();
    const std::string errors = dir_ + "/stderr";
    pid_ = fork();
    if (pid_ == 0) {
        int null_in = open("/dev/null", O_RDONLY);
        int null = open("/dev/null", O_WRONLY);
        int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (options.systemd_socket) {
            // The systemd convention passes sockets from descriptor 3 upwards. LISTEN_PID must
            // name the process that receives them, so it is set after the fork; exec keeps the
            // PID.
            dup2(listening, 3);
            dup2(null_in, 0);
            setenv("LISTEN_FDS", "1", 1);
            setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
        } else {
            dup2(listening, 0);
        }
        dup2(null, 1);
        dup2(err, 2);
        // Keeps the test's other descriptors out of the responder. In the systemd case the loop
        // starts at 4 to spare the socket on 3.
        for (int fd = options.systemd_socket ? 4 : 3; fd < 1024; fd++)
            close(fd);
        // putenv() stores the pointer and not a copy; the strings in `options` stay alive until
        // exec copies the environment.
        for (const std::string &entry : options.env)
            putenv(const_cast<char *>(entry.c_str()));
        // Lowered only after the opens and dup2 calls, which a small limit could make fail.
        if (options.max_open_files > 0) {
            const rlimit limit = {static_cast<rlim_t>(options.max_open_files),
                                  static_cast<rlim_t>(options.max_open_files)};
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        // A signal mask survives fork and exec, so one inherited from the test could keep SIGTERM
        // from reaching the responder.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execl(program.c_str(), program.c_str(), static_cast<char *>(nullptr));
        // Reached only when exec fails. _exit() skips the exit handlers and stdio buffers copied
        // from the test process.
        _exit(127);
    }
    // The responder now holds the listening socket alone, so once it and its workers are gone, new
    // connections are refused.
    close(listening);
}

// Asks with SIGTERM, waits up to 5 s, then kills. reaped_ prevents signalling a PID that may
// belong to another process by now. The files go before the folder, as rmdir() removes only an
// empty one.
Responder::~Responder()
{
    if (!reaped_ && pid_ > 0) {
        kill(pid_, SIGTERM);
        if (wait_for_exit(5000) == -1) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    unlink(socket_.c_str());
    unlink((dir_ + "/stderr").c_str());
    rmdir(dir_.c_str());
}

std::string Responder::error_output() const
{
    std::ifstream file(dir_ + "/stderr");
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Lists children forked by the main thread; the result is empty when the process is gone.
std::vector<pid_t> Responder::children() const
{
    std::vector<pid_t> pids;
    std::ifstream file("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children");
    for (long pid; file >> pid;)
        pids.push_back(static_cast<pid_t>(pid));
    return pids;
}

// For "Threads:" followed by a tab and 4, asking for "Threads" gives "4". The colon in the
// comparison stops a name from matching a longer one that starts the same. Gives an empty string
// if the process or the line does not exist.
std::string Responder::status_line(pid_t pid, const std::string &name)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(file, line);)
        if (line.rfind(name + ":", 0) == 0)
            return line.substr(name.size() + 1 + line.substr(name.size() + 1).find_first_not_of(" \t"));
    return "";
}

// Returns the raw wait status, to be read with WIFEXITED and its relatives: a failed exec's exit
// code 127 shows as 32512. The status can be collected once; later calls wait out `ms` and give
// -1.
int Responder::wait_for_exit(int ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}
