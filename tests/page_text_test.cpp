// Composing a body in a fixed buffer: formatted pieces and escaped echoes.
#include "page_text.h"
#include "request_args.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(AppendHtmlEscaped, ReplacesMarkupCharactersOnly)
{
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
        char content[TEXT_BUF_SIZE] = "[";
        append_html_escaped(content, row.text, TEXT_BUF_SIZE);
        EXPECT_EQ(std::string(content), std::string("[") + row.shown);
    }
}

TEST(AppendHtmlEscaped, NeverSplitsAnEscapeWhenCut)
{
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
        char content[TEXT_BUF_SIZE] = "";
        append_html_escaped(content, row.text, row.room);
        EXPECT_STREQ(content, row.shown);
    }
}

TEST(AppendHtmlEscaped, StopsAtBufferCapacityWhateverTheRoom)
{
    struct {
        char content[TEXT_BUF_SIZE];
        char guard[8];
    } page;
    memset(page.guard, 'G', sizeof page.guard);
    std::string prefix(8000, 'p');
    strcpy(page.content, prefix.c_str());
    append_html_escaped(page.content, std::string(1000, '<').c_str(), 100000);
    EXPECT_EQ(strlen(page.content), 8000u + 188u); // 47 escapes of 4 bytes
    EXPECT_EQ(std::string(page.guard, 8), std::string(8, 'G'));
}

TEST(AppendPiece, FormatsAndCutsAtCapacity)
{
    char content[TEXT_BUF_SIZE] = "Sum: ";
    append_piece(content, "%d + %d = %d", 3, 4, 7);
    EXPECT_STREQ(content, "Sum: 3 + 4 = 7");

    std::string nearly_full(TEXT_BUF_SIZE - 3, 'x');
    strcpy(content, nearly_full.c_str());
    append_piece(content, "%s", "12345");
    EXPECT_EQ(std::string(content), nearly_full + "12");
}

} // namespace
