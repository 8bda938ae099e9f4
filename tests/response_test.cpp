// The response writer on its own: send_response in a child process whose
// standard output is a pipe, compared byte for byte.
#include "response.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Written {
    std::string out;
    int exit_status;
};

Written written_for(const char *content)
{
    int out[2];
    if (pipe(out) != 0)
        std::abort();
    pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        dup2(out[1], 1);
        send_response(content);
    }
    close(out[1]);
    Written result;
    char chunk[4096];
    ssize_t got;
    while ((got = read(out[0], chunk, sizeof chunk)) > 0)
        result.out.append(chunk, static_cast<size_t>(got));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

TEST(SendResponse, WritesHeaderBlockThenTheBodyUnchanged)
{
    const std::string largest(8191, 'x');
    const struct {
        std::string body;
        std::string expected;
    } table[] = {
        {"", "Content-type: text/html\nContent-length: 0\n\n"},
        {"7", "Content-type: text/html\nContent-length: 1\n\n7"},
        {"a\nb\n", "Content-type: text/html\nContent-length: 4\n\na\nb\n"},
        {"100%", "Content-type: text/html\nContent-length: 4\n\n100%"},
        {"%d%s", "Content-type: text/html\nContent-length: 4\n\n%d%s"},
        {"-5", "Content-type: text/html\nContent-length: 2\n\n-5"},
        {"123456789", "Content-type: text/html\nContent-length: 9\n\n123456789"},
        {"1234567890", "Content-type: text/html\nContent-length: 10\n\n1234567890"},
        {"\xe9\xff<b>", "Content-type: text/html\nContent-length: 5\n\n\xe9\xff<b>"},
        {largest, "Content-type: text/html\nContent-length: 8191\n\n" + largest},
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.body.substr(0, 20));
        Written result = written_for(row.body.c_str());
        EXPECT_EQ(result.out, row.expected);
        EXPECT_EQ(result.exit_status, 0);
    }
}

TEST(SendResponse, IgnoresBytesBehindTheTerminator)
{
    const char content[] = "42\0hidden";
    EXPECT_EQ(written_for(content).out, "Content-type: text/html\nContent-length: 2\n\n42");
}

} // namespace
