// The three bare-answer programs: the sum alone, under the full header block.
#include "cgi_case.h"

#include <string>

namespace {

const char *const QUERY = "sumbare_query";
const char *const BODY = "sumbare_body";
const char *const EITHER = "ajax/sumbare_either";

TEST(BareAnswer, ExactResponseForTheExampleRequest)
{
    CgiRequest request;
    request.env = {"QUERY_STRING=a=3&b=4"};
    CgiResult result = run_cgi(cgi_program(QUERY), request);
    // Written out in full, so this check does not lean on cgi_response, which builds the expected
    // text for the table rows.
    EXPECT_EQ(result.out, "Content-type: text/html\nContent-length: 1\n\n7");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_status, 0);
}

TEST(BareAnswer, QueryProgramTakesOnlyTheQueryString)
{
    // Each value starts after the first "=" of its half and ends at the first character that is no
    // digit: "b=2&c=3" gives 2, and "a==5" gives 0 because "=5" is no number. Nothing is
    // percent-decoded, so "%2D3" also reads as 0. 2147483647 + 1 wraps to -2147483648. The last
    // row's body would give 30, so 7 shows it was ignored.
    expect_responses({
        {QUERY, {"QUERY_STRING=3&4"}, "", "7"},
        {QUERY, {}, "", "0"},
        {QUERY, {"QUERY_STRING=a=-12&b=5"}, "", "-7"},
        {QUERY, {"QUERY_STRING=a=5&b=-5"}, "", "0"},
        {QUERY, {"QUERY_STRING=a=2147483647&b=1"}, "", "-2147483648"},
        {QUERY, {"QUERY_STRING=a=-2147483648&b=-1"}, "", "2147483647"},
        {QUERY, {"QUERY_STRING=a=1&b=2&c=3"}, "", "3"},
        {QUERY, {"QUERY_STRING=a=%2D3&b=4"}, "", "4"},
        {QUERY, {"QUERY_STRING=a==5&b=4"}, "", "4"},
        {QUERY, {"QUERY_STRING=a= 12&b=+5"}, "", "17"},
        {QUERY,
         {"REQUEST_METHOD=POST", "QUERY_STRING=a=3&b=4", "CONTENT_LENGTH=9"},
         "a=10&b=20",
         "7"},
    });
}

TEST(BareAnswer, BodyProgramTakesOnlyTheDeclaredBody)
{
    // The declared length cuts the text: 7 bytes of "a=3&b=45" leave "a=3&b=4", so 7 and not 48.
    // The length is read as leniently as an argument: " 16" and "16abc" mean 16, while "abc" or no
    // length gives an empty body. The explicit size 9 keeps the zero byte inside the string, which
    // a plain literal would end at.
    expect_responses({
        {BODY, {"CONTENT_LENGTH=16"}, "first=3&second=4", "7"},
        {BODY, {"CONTENT_LENGTH=3"}, "3&4", "7"},
        {BODY, {}, "a=3&b=4", "0"},
        {BODY,
         {"REQUEST_METHOD=GET", "QUERY_STRING=a=1&b=2", "CONTENT_LENGTH=7"},
         "a=5&b=6",
         "11"},
        {BODY, {"CONTENT_LENGTH=7"}, "a=3&b=45", "7"},
        {BODY, {"CONTENT_LENGTH= 16"}, "first=3&second=4", "7"},
        {BODY, {"CONTENT_LENGTH=16abc"}, "first=3&second=4", "7"},
        {BODY, {"CONTENT_LENGTH=abc"}, "a=3&b=4", "0"},
        {BODY, {"CONTENT_LENGTH=9"}, std::string("a=3&b=4\0x", 9), "7"},
    });
}

TEST(BareAnswer, EitherProgramDispatchesOnTheExactMethod)
{
    // This query sums to 7 and the body "a=5&b=6" to 11, so an answer of 0 shows that neither was
    // used.
    const std::string any_query = "QUERY_STRING=a=3&b=4";
    const std::string any_length = "CONTENT_LENGTH=7";
    // Case and trailing space count: "get", "Post" and "GET " match no method.
    expect_responses({
        {EITHER, {"REQUEST_METHOD=GET", "QUERY_STRING=first=12&second=30"}, "", "42"},
        {EITHER, {"REQUEST_METHOD=POST", "CONTENT_LENGTH=8"}, "x=-5&y=2", "-3"},
        {EITHER, {"REQUEST_METHOD=POST", any_query}, "", "0"},
        {EITHER, {"REQUEST_METHOD=GET", any_length}, "a=3&b=4", "0"},
        {EITHER, {"REQUEST_METHOD=GET", "QUERY_STRING=a=1&b=2", any_length}, "a=5&b=6", "3"},
        {EITHER, {"REQUEST_METHOD=POST", "QUERY_STRING=a=1&b=2", any_length}, "a=5&b=6", "11"},
        {EITHER, {"REQUEST_METHOD=HEAD", any_query, any_length}, "a=5&b=6", "0"},
        {EITHER, {"REQUEST_METHOD=PUT", any_query, any_length}, "a=5&b=6", "0"},
        {EITHER, {"REQUEST_METHOD=get", any_query, any_length}, "a=5&b=6", "0"},
        {EITHER, {"REQUEST_METHOD=Post", any_query, any_length}, "a=5&b=6", "0"},
        {EITHER, {"REQUEST_METHOD=GET ", any_query, any_length}, "a=5&b=6", "0"},
        {EITHER, {"REQUEST_METHOD=", any_query, any_length}, "a=5&b=6", "0"},
        {EITHER, {any_query, any_length}, "a=5&b=6", "0"},
    });
}

// Inputs with no defined answer of their own get the sound one: the text
// without "&" is all first argument, and every read stays inside its buffer.
TEST(BareAnswer, TextWithoutAmpersandIsTheFirstArgument)
{
    // The absent second argument counts as 0, so "a=3" gives 3 + 0.
    expect_responses({
        {QUERY, {"QUERY_STRING="}, "", "0"},
        {QUERY, {"QUERY_STRING=a=3"}, "", "3"},
        {QUERY, {"QUERY_STRING=5"}, "", "5"},
        {BODY, {"CONTENT_LENGTH=0"}, "a=3&b=4", "0"},
        {BODY, {"CONTENT_LENGTH="}, "a=3&b=4", "0"},
        {BODY, {"CONTENT_LENGTH=3"}, "a=3", "3"},
        {EITHER, {"REQUEST_METHOD=GET", "QUERY_STRING="}, "", "0"},
    });
}

TEST(BareAnswer, BodyReadStaysWithinItsBuffer)
{
    // The "5" sits at index 8191, just past what the body buffer holds.
    const std::string past_capacity = "a=1&b=" + std::string(8185, '0') + "5";
    ASSERT_EQ(past_capacity.size(), 8192u);
    // Here the "5" is at index 8190, the last byte kept, so the sum is 1 + 5 = 6; in the longer
    // text it is dropped and 1 + 0 = 1 remains.
    const std::string full = "a=1&b=" + std::string(8184, '0') + "5";
    ASSERT_EQ(full.size(), 8191u);
    // A negative length reads nothing, and a length of 16 for a 7-byte body stops at end of input.
    expect_responses({
        {BODY, {"CONTENT_LENGTH=-5"}, "a=3&b=4", "0"},
        {BODY, {"CONTENT_LENGTH=-2147483648"}, "a=3&b=4", "0"},
        {BODY, {"CONTENT_LENGTH=8191"}, full, "6"},
        {BODY, {"CONTENT_LENGTH=8192"}, past_capacity, "1"},
        {BODY, {"CONTENT_LENGTH=99999999999"}, past_capacity, "1"},
        {BODY, {"CONTENT_LENGTH=16"}, "a=3&b=4", "7"},
        {EITHER, {"REQUEST_METHOD=POST", "CONTENT_LENGTH=9000"}, past_capacity, "1"},
    });
}

TEST(BareAnswer, QueryArgumentIsCutToBufferCapacity)
{
    // arg2 is 8192 characters; its last one, the "5", is cut off.
    const std::string long_second = "b=" + std::string(8189, '0') + "5";
    // 2 + 8188 + 1 = 8191 characters, so this "5" is kept and the sum is 5 + 1 = 6.
    const std::string long_first = "a=" + std::string(8188, '0') + "5";
    expect_responses({
        {QUERY, {"QUERY_STRING=a=1&" + long_second}, "", "1"},
        {QUERY, {"QUERY_STRING=" + long_first + "&b=1"}, "", "6"},
        // Linux passes no single environment string over 128 KiB to a program.
        {QUERY, {"QUERY_STRING=a=1&b=2&" + std::string(128 * 1024 - 64, 'x')}, "", "3"},
    });
}

TEST(BareAnswer, NumbersBeyond32BitsSaturateAndTheSumWraps)
{
    // Each number is clamped before the sum wraps: 2147483648 becomes 2147483647, and less 1 gives
    // 2147483646. Two values of -2147483648 add to -4294967296, which wraps to 0. 4294967299 is
    // 2^32 + 3, so plain truncation would give 3 instead of the limit.
    expect_responses({
        {QUERY, {"QUERY_STRING=a=99999999999&b=0"}, "", "2147483647"},
        {QUERY, {"QUERY_STRING=a=-99999999999&b=0"}, "", "-2147483648"},
        {QUERY, {"QUERY_STRING=a=99999999999&b=1"}, "", "-2147483648"},
        {QUERY, {"QUERY_STRING=a=-99999999999&b=-99999999999"}, "", "0"},
        {QUERY, {"QUERY_STRING=a=2147483648&b=-1"}, "", "2147483646"},
        {BODY, {"CONTENT_LENGTH=20"}, "a=4294967299&b=0", "2147483647"},
    });
}

} // namespace
