/*
 * Starts a program in a child process joined to the caller by three pipes. Both public runners go
 * through run_process and differ in the program's directory and in whether a wrapper applies. The
 * child sets up its descriptors and execs, while the parent loops on poll, feeding input and
 * collecting output together so that neither blocks the other on a full pipe. The child is reaped
 * after the loop, and its exit status or signal completes the result.
 */
#include "cgi_run.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A program that has not finished by then has hung: the test fails instead of waiting on.
constexpr auto kRunLimit = std::chrono::seconds(20);

// Does one read per call, so poll decides when to call again. End of file or an error clears
// `open`; an interrupted read leaves it set for another try.
void append_from(int fd, std::string &into, bool &open)
{
    char chunk[65536];
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got > 0)
        into.append(chunk, static_cast<size_t>(got));
    else if (got == 0 || errno != EINTR)
        open = false;
}

CgiResult run_process(const std::string &program, const CgiRequest &request, const char *wrapper);

} // namespace

std::string cgi_program(const std::string &name)
{
    const char *dir = std::getenv("SUMORA_CGI_DIR");
    return std::string(dir != nullptr ? dir : SUMORA_BUILD_CGI_DIR) + "/" + name;
}

std::string cgi_response(const std::string &body)
{
    return "Content-type: text/html\nContent-length: " + std::to_string(body.size()) + "\n\n" + body;
}

CgiResult run_cgi(const std::string &program, const CgiRequest &request)
{
    return run_process(program, request, std::getenv("SUMORA_CGI_WRAPPER"));
}

bool run_reference_cgi(const std::string &name, const CgiRequest &request, CgiResult &result)
{
    const char *dir = std::getenv("SUMORA_REFERENCE_CGI_DIR");
    if (dir == nullptr)
        return false;
    result = run_process(std::string(dir) + "/" + name, request, nullptr);
    return true;
}

namespace {

CgiResult run_process(const std::string &program, const CgiRequest &request, const char *wrapper)
{
    // Writing to a program that has closed its input must come back as an error, not kill the test
    // process. An ignored signal stays ignored across execve, so the program starts that way too.
    std::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    // Close-on-exec removes the child's spare pipe ends; if it kept in[1], it would never see the
    // end of its own input. The copies dup2 makes do not carry the flag.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        std::abort();

    std::vector<char *> envp;
    for (const std::string &entry : request.env)
        envp.push_back(const_cast<char *>(entry.c_str()));
    envp.push_back(nullptr);
    std::vector<std::string> words;
    if (wrapper != nullptr) {
        std::istringstream split(wrapper);
        for (std::string word; split >> word;)
            words.push_back(word);
    }
    words.push_back(program);
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        if (request.input_from == InputFrom::Closed)
            close(0);
        else
            dup2(in[0], 0);
        if (request.output == OutputTo::DevFull) {
            int full = open("/dev/full", O_WRONLY);
            dup2(full, 1);
        } else {
            dup2(out[1], 1);
        }
        dup2(err[1], 2);
        execve(argv[0], argv.data(), envp.data());
        // Reached only when execve fails; _exit skips the exit handlers and stdio buffers
        // inherited from the parent.
        _exit(127);
    }
    close(in[0]);
    // The parent must drop its copies of the write ends, or the reads below would never reach end
    // of file.
    close(out[1]);
    close(err[1]);
    if (request.output == OutputTo::ClosedPipe || request.output == OutputTo::DevFull) {
        close(out[0]);
        out[0] = -1;
    }

    CgiResult result;
    int in_fd = in[1];
    // A blocking write could stall on a full pipe while the program itself waits for its output to
    // be read.
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
    bool out_open = out[0] >= 0, err_open = true;
    if (request.input.empty() && request.input_from != InputFrom::OpenPipe) {
        close(in_fd);
        in_fd = -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
    auto next_piece_at = std::chrono::steady_clock::now();
    while (out_open || err_open) {
        const auto now = std::chrono::steady_clock::now();
        if (now > deadline) {
            kill(pid, SIGKILL);
            break;
        }
        pollfd fds[3] = {{out_open ? out[0] : -1, POLLIN, 0},
                         {err_open ? err[0] : -1, POLLIN, 0},
                         {in_fd, POLLOUT, 0}};
        if (in_fd >= 0 && result.input_accepted == request.input.size())
            fds[2].fd = -1; // everything written; an OpenPipe stays open
        int wait_ms = 100;
        if (fds[2].fd >= 0 && now < next_piece_at) {
            fds[2].fd = -1; // the next piece is not due yet
            auto due = std::chrono::duration_cast<std::chrono::milliseconds>(next_piece_at - now);
            // The cast rounds down, so 0.4 ms left would become 0 and spin; adding 1 sleeps past
            // the due time.
            wait_ms = static_cast<int>(due.count()) + 1;
        }
        if (poll(fds, 3, wait_ms) < 0 && errno != EINTR)
            break;
        // Any event counts, since a hang-up may arrive without POLLIN and only the read clears the
        // flag.
        if (fds[0].revents)
            append_from(out[0], result.out, out_open);
        if (fds[1].revents)
            append_from(err[0], result.err, err_open);
        if (fds[2].fd >= 0 && fds[2].revents) {
            size_t size = request.input.size() - result.input_accepted;
            if (request.piece_size > 0 && size > request.piece_size)
                size = request.piece_size;
            ssize_t put = write(in_fd, request.input.data() + result.input_accepted, size);
            if (put > 0) {
                result.input_accepted += static_cast<size_t>(put);
                next_piece_at = std::chrono::steady_clock::now() +
                                std::chrono::milliseconds(request.pause_ms);
            } else if (errno != EAGAIN && errno != EINTR) {
                close(in_fd); // the program closed its end: stop writing
                in_fd = -1;
            }
            if (in_fd >= 0 && result.input_accepted == request.input.size() &&
                request.input_from != InputFrom::OpenPipe) {
                close(in_fd);
                in_fd = -1;
            }
        }
    }
    int status = 0;
    // Reaped before in_fd is closed, so under OpenPipe the program never sees end of input. After
    // the deadline's kill, status carries SIGKILL and exit_status stays -1.
    waitpid(pid, &status, 0);
    if (in_fd >= 0)
        close(in_fd);
    if (out[0] >= 0)
        close(out[0]);
    close(err[0]);
    if (WIFEXITED(status))
        result.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    return result;
}

} // namespace
