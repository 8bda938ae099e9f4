/*
 * Builds a page as zero-terminated text in a buffer of TEXT_BUF_SIZE bytes that the caller owns.
 * begin_page ties the buffer to the PageText and must come first; the appending functions then
 * write at page->length and move it on. What does not fit is cut without a report.
 */
#include "page_text.h"

void begin_page(PageText *page, char content[TEXT_BUF_SIZE], const char *first_piece)
{
    page->content = content;
    page->length = 0;
    content[0] = '\0';
    append_text(page, first_piece);
}

void append_bytes(PageText *page, const char *text, size_t size)
{
    // Relies on length being at most TEXT_BUF_SIZE - 1; beyond that the unsigned subtraction would
    // wrap to a huge room. One byte stays reserved for the final zero.
    size_t room = TEXT_BUF_SIZE - 1 - page->length;
    if (size > room)
        size = room;
    memcpy(page->content + page->length, text, size);
    page->length += size;
    page->content[page->length] = '\0';
}

// Writes no terminating zero: the returned count is the only mark of the end.
size_t decimal_text(int32_t value, char text[DECIMAL_TEXT_SIZE])
{
    // Digits are produced backwards from the unsigned magnitude, which also
    // holds the magnitude of -2147483648.
    char digits[DECIMAL_TEXT_SIZE];
    char *end = digits + sizeof digits;
    char *p = end;
    // Example: -5 converts to 4294967291, and 0 minus that wraps to 5.
    uint32_t magnitude = value < 0 ? 0u - (uint32_t)value : (uint32_t)value;
    // Runs at least once, so 0 gives the digit "0".
    do {
        *--p = (char)('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0)
        *--p = '-';
    size_t count = (size_t)(end - p);
    memcpy(text, p, count);
    return count;
}

void append_number(PageText *page, int32_t value)
{
    char text[DECIMAL_TEXT_SIZE];
    size_t count = decimal_text(value, text);
    append_bytes(page, text, count);
}

void append_answer_line(PageText *page, ArgPair numbers)
{
    append_text(page, "The answer is: ");
    append_number(page, numbers.n1);
    append_text(page, " + ");
    append_number(page, numbers.n2);
    append_text(page, " = ");
    append_number(page, wrapped_sum(numbers));
    append_text(page, "\n<p>");
}

static const char *html_reference(char c)
{
    switch (c) {
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\'': return "&#39;";
    default: return nullptr;
    }
}

void append_html_escaped(PageText *page, const char *text, size_t room)
{
    // `room` counts bytes written, not characters read, and is lowered to what the page still
    // holds.
    if (room > TEXT_BUF_SIZE - 1 - page->length)
        room = TEXT_BUF_SIZE - 1 - page->length;
    char *out = page->content + page->length;
    for (const char *p = text; *p != '\0'; p++) {
        const char *reference = html_reference(*p);
        size_t size = reference != nullptr ? strlen(reference) : 1;
        // A reference goes in whole or not at all: with 3 bytes of room, "<" needs 4 and ends the
        // text there.
        if (size > room)
            break;
        if (reference != nullptr)
            memcpy(out, reference, size);
        else
            *out = *p;
        out += size;
        room -= size;
    }
    *out = '\0';
    page->length = (size_t)(out - page->content);
}
