// The response writer on its own: what send_response hands its sink,
// compared byte for byte.
#include "response.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Appending lets the writer deliver its output in any number of pieces; only the joined bytes are
// compared. The context must point to a std::string.
void append_to(void *context, const char *bytes, size_t size)
{
    static_cast<std::string *>(context)->append(bytes, size);
}

struct Written {
    std::string out;
};

// The sink holds a pointer into the local result, which is valid because it is used only during
// the send_response call.
Written written_for(const char *content)
{
    Written result;
    const ResponseSink sink = {append_to, &result.out};
    send_response(&sink, content);
    return result;
}

// The length counts bytes, so "\xe9\xff<b>" is 5, and the rows of 9 and 10 characters cover the
// step to a two-digit length. Bodies with "%" must come through literally, not as format
// directives.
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
        // The cut keeps the failure trace short for the 8191-byte body.
        SCOPED_TRACE(row.body.substr(0, 20));
        Written result = written_for(row.body.c_str());
        EXPECT_EQ(result.out, row.expected);
    }
}

// The array holds more bytes after the embedded zero, but the body is a C string, so both the
// length and the output end at "42".
TEST(SendResponse, IgnoresBytesBehindTheTerminator)
{
    const char content[] = "42\0hidden";
    EXPECT_EQ(written_for(content).out, "Content-type: text/html\nContent-length: 2\n\n42");
}

} // namespace
