// Composition of the addition pages in a TEXT_BUF_SIZE buffer.
//
// A page is fixed text and a few numbers. The fixed text is copied, and the
// numbers are written in the "%d" form by a small decimal writer: one call
// of the C library's formatted output costs more than the rest of the page.
// Every step keeps the text zero-terminated and cuts what does not fit at the
// buffer's end.
#ifndef SUMORA_PAGE_TEXT_H
#define SUMORA_PAGE_TEXT_H

#include "request_args.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

// A body under composition: the text in `content` and its length so far,
// kept so that no step has to measure the page again.
struct PageText {
    char *content;
    size_t length;
};

// Starts the page in `content` (TEXT_BUF_SIZE bytes) with its first piece.
void begin_page(PageText *page, char content[TEXT_BUF_SIZE], const char *first_piece);

void append_bytes(PageText *page, const char *text, size_t size);

inline void append_text(PageText *page, const char *text)
{
    append_bytes(page, text, strlen(text));
}

// The most characters decimal_text writes: "-2147483648".
enum { DECIMAL_TEXT_SIZE = 11 };

// Writes `value` in decimal into `text`, with no terminator: a minus sign
// when negative, no leading zeros. Gives how many characters it wrote.
size_t decimal_text(int32_t value, char text[DECIMAL_TEXT_SIZE]);

// `value` in decimal, as decimal_text writes it.
void append_number(PageText *page, int32_t value);

// "The answer is: N1 + N2 = SUM\n<p>", the line both pages share.
void append_answer_line(PageText *page, ArgPair numbers);

// `text` with '<', '>', '"' and '\'' replaced by their HTML character
// references, adding at most `room` characters. An escape that would not fit
// whole is left out together with everything after it.
void append_html_escaped(PageText *page, const char *text, size_t room);

#endif
