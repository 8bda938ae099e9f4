// Splitting the argument text and converting each argument.
#include "request_args.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace {

// Only the first "&" splits, so "a=1&b=2&c=3" leaves "b=2&c=3" as the second half, and that
// converts to 2 because the digits end at the next "&". Names before "=" play no part in the
// numbers, and percent escapes stay undecoded: "%2D3" gives 0, not -3.
TEST(ParseArgPair, SplitsAtFirstAmpersandAndConvertsBothHalves)
{
    const struct {
        const char *text;
        const char *arg1;
        const char *arg2;
        int32_t n1;
        int32_t n2;
    } table[] = {
        {"a=3&b=4", "a=3", "b=4", 3, 4},
        {"x=3&y=4", "x=3", "y=4", 3, 4},
        {"3&4", "3", "4", 3, 4},
        {"a=3&4", "a=3", "4", 3, 4},
        {"3&b=4", "3", "b=4", 3, 4},
        {"a&b=4", "a", "b=4", 0, 4},
        {"a=1&b=2&c=3", "a=1", "b=2&c=3", 1, 2},
        {"&b=4", "", "b=4", 0, 4},
        {"a=3&", "a=3", "", 3, 0},
        {"a=&b=", "a=", "b=", 0, 0},
        {"a= 12&b=+5", "a= 12", "b=+5", 12, 5},
        {"a=-12&b=7abc", "a=-12", "b=7abc", -12, 7},
        {"a=%2D3&b=4", "a=%2D3", "b=4", 0, 4},
        {"a==5&b=4", "a==5", "b=4", 0, 4},
        {"a=3=4&b=1", "a=3=4", "b=1", 3, 1},
        // A text without "&" is all first argument.
        {"a=3", "a=3", "", 3, 0},
        {"5", "5", "", 5, 0},
        {"", "", "", 0, 0},
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.text);
        char arg1[TEXT_BUF_SIZE], arg2[TEXT_BUF_SIZE];
        // The parser gets a separate copy, so the last check in the loop compares it with the
        // untouched literal and would show a write into the input.
        std::string text = row.text;
        ArgPair numbers = parse_arg_pair(text.c_str(), arg1, arg2);
        EXPECT_STREQ(arg1, row.arg1);
        EXPECT_STREQ(arg2, row.arg2);
        EXPECT_EQ(numbers.n1, row.n1);
        EXPECT_EQ(numbers.n2, row.n2);
        EXPECT_EQ(text, row.text) << "the argument text must stay as it was";
    }
}

TEST(ParseArgPair, CutsEachHalfToBufferCapacity)
{
    // Both halves are longer than the 8191 characters expected back, which leave one byte for the
    // terminator. The second half must still start after the "&" at index 10000, not where the
    // first copy stopped.
    const std::string first(10000, '1');
    const std::string text = first + "&" + std::string(20000, '2');
    // Guard bytes after each buffer show any write past its end.
    struct {
        char arg[TEXT_BUF_SIZE];
        char guard[16];
    } one, two;
    // The guards are filled before the call, and as char arrays they follow the buffers without
    // padding, so even a terminator written one byte too far changes them.
    memset(one.guard, 'G', sizeof one.guard);
    memset(two.guard, 'G', sizeof two.guard);
    ArgPair numbers = parse_arg_pair(text.c_str(), one.arg, two.arg);
    EXPECT_EQ(std::string(one.arg), std::string(8191, '1'));
    EXPECT_EQ(std::string(two.arg), std::string(8191, '2'));
    EXPECT_EQ(std::string(one.guard, 16), std::string(16, 'G'));
    EXPECT_EQ(std::string(two.guard, 16), std::string(16, 'G'));
    // The cut text is still 8191 digits, far beyond 32 bits, so the conversion saturates.
    EXPECT_EQ(numbers.n1, INT32_MAX);
    EXPECT_EQ(numbers.n2, INT32_MAX);
}

// A request source over fixed values: one variable and a body, counting what
// the reader asks for.
struct FixedRequest {
    // Null stands for a variable that is not set, which differs from a set but empty one.
    const char *content_length;
    std::string body;
    // Sizes add up over calls, while reads counts the calls themselves, so a request for zero
    // bytes would still be noticed.
    size_t asked = 0;
    int reads = 0;
};

const char *fixed_param(void *context, const char *name)
{
    auto *request = static_cast<FixedRequest *>(context);
    return std::string(name) == "CONTENT_LENGTH" ? request->content_length : nullptr;
}

// Each call copies from the start of the body and writes no terminator, so the reader has to end
// the text itself. A count below size plays the part of input that ends early.
size_t fixed_body(void *context, char *into, size_t size)
{
    auto *request = static_cast<FixedRequest *>(context);
    request->asked += size;
    request->reads++;
    size_t count = std::min(size, request->body.size());
    request->body.copy(into, count);
    return count;
}

// The length reported is the declared number, not the bytes received or the capped request:
// "99999" asks for 8191 bytes yet reports 99999, and "-5" asks for none but still reports -5.
TEST(ReadBodyText, AsksForTheDeclaredLengthWithinTheBuffer)
{
    const std::string large(9000, 'x');
    const struct {
        const char *content_length;
        std::string body;
        size_t asked;
        int32_t length;
        std::string text;
    } table[] = {
        {"16", "first=3&second=4", 16, 16, "first=3&second=4"},
        {"7", "a=3&b=45", 7, 7, "a=3&b=4"},
        {"10", "a=3", 10, 10, "a=3"}, // input ends early: the text is what came
        {"0", "a=3", 0, 0, ""},
        {"-5", "a=3", 0, -5, ""},
        {"abc", "a=3", 0, 0, ""},
        {"99999", large, 8191, 99999, large.substr(0, 8191)},
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.content_length);
        FixedRequest fixed{row.content_length, row.body};
        const RequestSource source = {fixed_param, fixed_body, &fixed};
        RequestBody body;
        // No row expects -1, so a length that was never stored fails the check below.
        body.length = -1;
        const char *text = read_body_text(&source, &body);
        // A fatal check is needed here, since building a std::string from null below would be
        // undefined.
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(fixed.asked, row.asked);
        EXPECT_EQ(body.length, row.length);
        EXPECT_EQ(std::string(text), row.text);
    }

    // Without the variable the result is null, nothing is read and the length keeps its old value,
    // whereas a declared "0" yields an empty text.
    FixedRequest absent{nullptr, "a=3&b=4"};
    const RequestSource source = {fixed_param, fixed_body, &absent};
    RequestBody body;
    body.length = -1;
    EXPECT_EQ(read_body_text(&source, &body), nullptr);
    EXPECT_EQ(absent.reads, 0);
    EXPECT_EQ(body.length, -1);
}

// Without "=" the whole argument is converted. In "a==5" the value text is "=5", which starts with
// no digit and gives 0, while "a=3=4" yields "3=4" and stops at 3.
TEST(ArgValue, TakesTheTextAfterTheFirstEqualsSign)
{
    const struct {
        const char *arg;
        int32_t value;
    } table[] = {
        {"a=3", 3}, {"3", 3}, {"=3", 3}, {"a==5", 0}, {"a=3=4", 3},
        {"name", 0}, {"", 0}, {"a=", 0}, {"b=7abc", 7},
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.arg);
        EXPECT_EQ(arg_value(row.arg), row.value);
    }
}

// The last two rows catch overflow that wraps instead of saturating: in 32 bits 4294967296 would
// become 0 and 42949672950 would become -10. The row of leading zeros shows that the size of the
// number decides, not the count of digits.
TEST(DecimalValue, FollowsAtoiRulesAndSaturates)
{
    const struct {
        const char *text;
        int32_t value;
    } table[] = {
        {"16", 16}, {" 16", 16}, {"16abc", 16}, {"016", 16}, {"abc", 0}, {"", 0},
        {"+5", 5}, {"-12", -12}, {"=5", 0}, {" \t\n\v\f\r7", 7}, {"- 7", 0}, {"+-7", 0},
        {"1e3", 1}, {"0x10", 0}, {"-0", 0},
        {"2147483647", INT32_MAX}, {"2147483648", INT32_MAX}, {"99999999999", INT32_MAX},
        {"-2147483648", INT32_MIN}, {"-2147483649", INT32_MIN}, {"-99999999999", INT32_MIN},
        {"000000000000000000000042", 42},
        {"4294967296", INT32_MAX}, {"42949672950", INT32_MAX},
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(decimal_value(row.text), row.value);
    }
}

// Signed overflow is undefined in C++, so the sum can't rely on plain int32_t addition. INT32_MAX
// twice is 4294967294, and taking away 2^32 leaves -2.
TEST(WrappedSum, WrapsModulo2To32)
{
    const struct {
        int32_t n1, n2, sum;
    } table[] = {
        {3, 4, 7}, {-12, 5, -7}, {5, -5, 0},
        {INT32_MAX, 1, INT32_MIN}, {INT32_MIN, -1, INT32_MAX},
        {INT32_MAX, INT32_MAX, -2}, {INT32_MIN, INT32_MIN, 0},
    };
    for (const auto &row : table)
        EXPECT_EQ(wrapped_sum(ArgPair{row.n1, row.n2}), row.sum) << row.n1 << " + " << row.n2;
}

} // namespace
