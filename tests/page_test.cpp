// The two addition pages, byte for byte.
#include "cgi_case.h"

#include <string>

namespace {

const char *const QUERY = "sumpage_query";
const char *const BODY = "sumpage_body";

// Differs from body_page in the capital THE and in the single newline after the greeting. Pages
// are compared byte for byte, so both matter.
std::string query_page(const std::string &answer)
{
    return "Welcome to Sumora: THE Internet addition portal.\n"
           "<p>The answer is: " + answer + "\n"
           "<p>Thanks for visiting!\n";
}

// The echo is inserted as given, so callers pass it already escaped and cut. length is the number
// the page prints, not the header's spelling: "016" is expected as "16".
std::string body_page(const std::string &length, const std::string &echo, const std::string &answer)
{
    return "Welcome to Sumora: the Internet addition portal.\n\n"
           "<p>Environment variable CONTENT_LENGTH = " + length + "\n"
           "<p>The entity body from the POST method was [" + echo + "]\n\n"
           "<p>The answer is: " + answer + "\n"
           "<p>Thanks for visiting!\n";
}

// Written out in full, headers included, so these two answers do not depend on the page helpers
// being right.
TEST(AdditionPage, WorkedExamplesAreExact)
{
    CgiRequest post;
    post.env = {"CONTENT_LENGTH=16"};
    post.input = "first=3&second=4";
    EXPECT_EQ(run_cgi(cgi_program(BODY), post).out,
              "Content-type: text/html\nContent-length: 210\n\n"
              "Welcome to Sumora: the Internet addition portal.\n"
              "\n"
              "<p>Environment variable CONTENT_LENGTH = 16\n"
              "<p>The entity body from the POST method was [first=3&second=4]\n"
              "\n"
              "<p>The answer is: 3 + 4 = 7\n"
              "<p>Thanks for visiting!\n");

    CgiRequest get;
    get.env = {"QUERY_STRING=first=3&second=4"};
    EXPECT_EQ(run_cgi(cgi_program(QUERY), get).out,
              "Content-type: text/html\nContent-length: 101\n\n"
              "Welcome to Sumora: THE Internet addition portal.\n"
              "<p>The answer is: 3 + 4 = 7\n"
              "<p>Thanks for visiting!\n");
}

TEST(AdditionPage, QueryPageShowsTheSumOfTheQueryString)
{
    // A missing or unreadable number counts as 0, a third argument is ignored, and the sum wraps
    // at 32 bits. The last row sends 10 and 20 in the body but expects 7: this page takes its
    // numbers from the query alone.
    expect_responses({
        {QUERY, {"QUERY_STRING=3&4"}, "", query_page("3 + 4 = 7")},
        {QUERY, {}, "", query_page("0 + 0 = 0")},
        {QUERY, {"QUERY_STRING="}, "", query_page("0 + 0 = 0")},
        {QUERY, {"QUERY_STRING=a=-12&b=5"}, "", query_page("-12 + 5 = -7")},
        {QUERY, {"QUERY_STRING=a=2147483647&b=1"}, "", query_page("2147483647 + 1 = -2147483648")},
        {QUERY, {"QUERY_STRING=a=1&b=2&c=3"}, "", query_page("1 + 2 = 3")},
        {QUERY, {"QUERY_STRING=a=x&b=4"}, "", query_page("0 + 4 = 4")},
        {QUERY, {"QUERY_STRING=a=<b>&b=4"}, "", query_page("0 + 4 = 4")},
        {QUERY,
         {"REQUEST_METHOD=POST", "QUERY_STRING=a=3&b=4", "CONTENT_LENGTH=9"},
         "a=10&b=20",
         query_page("3 + 4 = 7")},
    });
}

TEST(AdditionPage, BodyPageShowsLengthEchoAndSum)
{
    // The length limits what is read: 7 bytes of "a=3&b=45" leave b as 4. Percent codes are not
    // decoded, so "%2B5" counts as 0. A zero byte ends the echo, though the printed length stays
    // 11.
    expect_responses({
        {BODY, {"CONTENT_LENGTH=016"}, "first=3&second=4", body_page("16", "first=3&second=4", "3 + 4 = 7")},
        {BODY, {"CONTENT_LENGTH=3"}, "3&4", body_page("3", "3&4", "3 + 4 = 7")},
        {BODY, {"CONTENT_LENGTH=7"}, "a=3&b=45", body_page("7", "a=3&b=4", "3 + 4 = 7")},
        {BODY, {"CONTENT_LENGTH=10"}, "a=7&b=%2B5", body_page("10", "a=7&b=%2B5", "7 + 0 = 7")},
        {BODY, {"CONTENT_LENGTH=11"}, "a=1&b=2&c=3", body_page("11", "a=1&b=2&c=3", "1 + 2 = 3")},
        {BODY, {"CONTENT_LENGTH=11"}, std::string("a=1&b=2\0xyz", 11), body_page("11", "a=1&b=2", "1 + 2 = 3")},
        {BODY, {"QUERY_STRING=a=3&b=4", "CONTENT_LENGTH=9"}, "a=10&b=20", body_page("9", "a=10&b=20", "10 + 20 = 30")},
        {BODY, {"CONTENT_LENGTH=6"}, "%n%s%d", body_page("6", "%n%s%d", "0 + 0 = 0")},
    });
}

// Inputs without a defined page of their own show what the sound reading of
// the request leaves: no body read gives an empty echo, never stale memory.
TEST(AdditionPage, BodyPageForMissingOrOddLengths)
{
    // A missing length prints as -1, and zero or negative lengths read nothing even when a body is
    // sent. A length beyond the body shows what arrived. Numbers too large stop at 2147483647,
    // both for the length and for a, where adding 1 then wraps.
    expect_responses({
        {BODY, {}, "a=3&b=4", body_page("-1", "", "0 + 0 = 0")},
        {BODY, {"CONTENT_LENGTH=0"}, "a=3&b=4", body_page("0", "", "0 + 0 = 0")},
        {BODY, {"CONTENT_LENGTH=-5"}, "a=3&b=4", body_page("-5", "", "0 + 0 = 0")},
        {BODY, {"CONTENT_LENGTH=16"}, "a=3&b=4", body_page("16", "a=3&b=4", "3 + 4 = 7")},
        {BODY, {"CONTENT_LENGTH=3"}, "a=3", body_page("3", "a=3", "3 + 0 = 3")},
        {BODY, {"CONTENT_LENGTH=99999999999"}, "1&2", body_page("2147483647", "1&2", "1 + 2 = 3")},
        {BODY, {"CONTENT_LENGTH=20"}, "a=99999999999&b=1", body_page("20", "a=99999999999&b=1", "2147483647 + 1 = -2147483648")},
    });
    // With no CONTENT_LENGTH the page is the fixed text alone: 194 bytes.
    EXPECT_EQ(body_page("-1", "", "0 + 0 = 0").size(), 194u);
}

TEST(AdditionPage, EchoedBodyIsEscapedForHtml)
{
    // The sum comes from the raw body and only the echo is escaped, so b=2 still counts. The
    // printed length is also that of the raw body, and "&" stays as it is.
    const std::string attack = "<script>alert(1)</script>&b=2";
    const std::string quotes = "a=\"1\"&b='2'";
    expect_responses({
        {BODY, {"CONTENT_LENGTH=" + std::to_string(attack.size())}, attack,
         body_page(std::to_string(attack.size()), "&lt;script&gt;alert(1)&lt;/script&gt;&b=2", "0 + 2 = 2")},
        {BODY, {"CONTENT_LENGTH=" + std::to_string(quotes.size())}, quotes,
         body_page(std::to_string(quotes.size()), "a=&quot;1&quot;&b=&#39;2&#39;", "0 + 0 = 0")},
    });
}

// Room left for the echo on a page whose other parts are as below: 8191
// bytes less the fixed text and the numbers.
size_t echo_room(const std::string &length, const std::string &answer)
{
    // Measures the page with an empty echo. For "8191" and "0 + 0 = 0" that is 196 bytes, which
    // leaves 7995.
    return 8191 - body_page(length, "", answer).size();
}

TEST(AdditionPage, LongBodyIsCutSoThatTheWholePageFits)
{
    const std::string plain(8191, 'x');
    const size_t plain_room = echo_room("8191", "0 + 0 = 0");
    const std::string angles(8191, '<');
    // Each "<" takes 4 bytes as "&lt;", so 7995 bytes hold 1998 of them and the last 3 stay
    // unused.
    const size_t angle_escapes = plain_room / 4;

    // Puts "<" where only 2 bytes of room remain. The echo ends there for good: the "y" characters
    // after it are not shown, although two would fit.
    std::string escape_at_cut(plain_room - 2, 'x');
    escape_at_cut += "<";
    escape_at_cut += std::string(8191 - escape_at_cut.size(), 'y');

    expect_responses({
        {BODY, {"CONTENT_LENGTH=8191"}, plain,
         body_page("8191", plain.substr(0, plain_room), "0 + 0 = 0")},
        {BODY, {"CONTENT_LENGTH=8191"}, angles,
         body_page("8191", [&] {
             std::string shown;
             for (size_t i = 0; i < angle_escapes; i++)
                 shown += "&lt;";
             return shown;
         }(), "0 + 0 = 0")},
        // The escape would straddle the cut: it is left out whole.
        {BODY, {"CONTENT_LENGTH=8191"}, escape_at_cut,
         body_page("8191", std::string(plain_room - 2, 'x'), "0 + 0 = 0")},
        {BODY, {"CONTENT_LENGTH=9000"}, std::string(9000, 'x'),
         body_page("9000", plain.substr(0, plain_room), "0 + 0 = 0")},
    });
    // Confirms that the expected page itself fills the limit to the last byte.
    EXPECT_EQ(body_page("8191", plain.substr(0, plain_room), "0 + 0 = 0").size(), 8191u);
}

TEST(AdditionPage, CutLeavesRoomForTheLongestAnswerLine)
{
    // The two arguments with their "&" signs take 28 bytes, so the body is exactly 8191 long. The
    // sum, twice the smallest 32-bit number, wraps to 0.
    const std::string body = "a=-2147483648&b=-2147483648&" + std::string(8191 - 28, 'x');
    const std::string answer = "-2147483648 + -2147483648 = 0";
    // This answer has 29 characters instead of 9, so the room shrinks from 7995 to 7975. An echo
    // cut for the short answer would push the page 20 bytes over.
    const size_t room = echo_room("8191", answer);
    expect_responses({
        {BODY, {"CONTENT_LENGTH=8191"}, body, body_page("8191", body.substr(0, room), answer)},
    });
}

} // namespace
