// Composing a page in a fixed buffer: fixed text, numbers and escaped echoes.
#include "page_text.h"
#include "request_args.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The text of a page begun with `start` after `steps` ran on it.
template <typename Steps>
std::string composed(const char *start, Steps steps)
{
    // Not initialised, so the strlen below is right only if begin_page and each step leave the
    // text terminated.
    char content[TEXT_BUF_SIZE];
    PageText page;
    begin_page(&page, content, start);
    steps(&page);
    EXPECT_EQ(page.length, strlen(content)) << "the kept length must match the text";
    // The return type makes this a copy, taken before the buffer goes out of scope.
    return content;
}

TEST(AppendHtmlEscaped, ReplacesMarkupCharactersOnly)
{
    // "&" passes unchanged, as do percent signs, line ends and bytes above 127.
    const struct {
        const char *text;
        const char *shown;
    } table[] = {
        {"first=3&second=4", "first=3&second=4"},
        {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"a=\"x\"&b='y'", "a=&quot;x&quot;&b=&#39;y&#39;"},
        {"100%+%n%s", "100%+%n%s"},
        {"\xe9\r\n", "\xe9\r\n"},
    };
    for (const auto &row : table) {
        std::string shown = composed("[", [&](PageText *page) { append_html_escaped(page, row.text, TEXT_BUF_SIZE); });
        EXPECT_EQ(shown, std::string("[") + row.shown);
    }
}

TEST(AppendHtmlEscaped, NeverSplitsAnEscapeWhenCut)
{
    // room counts bytes as shown, without the terminating zero: "ab&lt;" fits in exactly 6. At 5,
    // the "c" after the dropped escape is not written either.
    const struct {
        const char *text;
        size_t room;
        const char *shown;
    } table[] = {
        {"ab<c", 5, "ab"},   // "&lt;" needs 4, only 3 left after "ab"
        {"ab<c", 6, "ab&lt;"},
        {"ab<c", 7, "ab&lt;c"},
        {"'x", 4, ""},       // "&#39;" needs 5
        {"abc", 0, ""},
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.text + std::string(" in ") + std::to_string(row.room));
        EXPECT_EQ(composed("", [&](PageText *page) { append_html_escaped(page, row.text, row.room); }), row.shown);
    }
}

TEST(AppendHtmlEscaped, StopsAtBufferCapacityWhateverTheRoom)
{
    // guard lies directly behind content, so a write past the end shows up as a changed "G".
    struct {
        char content[TEXT_BUF_SIZE];
        char guard[8];
    } buffer;
    memset(buffer.guard, 'G', sizeof buffer.guard);
    PageText page;
    // The temporary string dies at the end of this statement, so begin_page has to copy the text
    // rather than keep the pointer.
    begin_page(&page, buffer.content, std::string(8000, 'p').c_str());
    append_html_escaped(&page, std::string(1000, '<').c_str(), 100000);
    // 8000 and 188 make 8188; one more escape would need 8192 bytes, and no part of it is written.
    EXPECT_EQ(page.length, 8000u + 188u); // 47 escapes of 4 bytes
    EXPECT_EQ(strlen(buffer.content), page.length);
    EXPECT_EQ(std::string(buffer.guard, 8), std::string(8, 'G'));
}

TEST(AppendNumber, WritesTheDecimalForm)
{
    // INT32_MIN has no positive counterpart in 32 bits, so negating it first would overflow. 10
    // and -120 check that final zeros are kept.
    const struct {
        int32_t value;
        const char *shown;
    } table[] = {
        {0, "0"}, {7, "7"}, {-7, "-7"}, {10, "10"}, {-120, "-120"},
        {INT32_MAX, "2147483647"}, {INT32_MIN, "-2147483648"},
    };
    for (const auto &row : table)
        EXPECT_EQ(composed("n=", [&](PageText *page) { append_number(page, row.value); }),
                  std::string("n=") + row.shown);
}

TEST(AppendAnswerLine, ShowsBothNumbersAndTheWrappedSum)
{
    // The line brings the "<p>" of the next paragraph but not its own, which the text before it
    // must supply.
    EXPECT_EQ(composed("", [](PageText *page) { append_answer_line(page, ArgPair{INT32_MAX, 1}); }),
              "The answer is: 2147483647 + 1 = -2147483648\n<p>");
}

TEST(AppendText, CutsAtCapacity)
{
    // Leaves space for two characters and the terminating zero. Plain text may be cut anywhere, so
    // "12" is kept; the number that follows finds the buffer full and adds nothing.
    const std::string nearly_full(TEXT_BUF_SIZE - 3, 'x');
    EXPECT_EQ(composed(nearly_full.c_str(), [](PageText *page) {
                  append_text(page, "12345");
                  append_number(page, 9);
              }),
              nearly_full + "12");
}

} // namespace
