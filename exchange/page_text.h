// Composition helpers for response bodies built in a TEXT_BUF_SIZE buffer.
#ifndef SUMORA_PAGE_TEXT_H
#define SUMORA_PAGE_TEXT_H

#include <stddef.h>

// Formats one piece and appends it to the zero-terminated `content`. A piece
// that does not fit is cut at the buffer's end; `content` stays terminated.
void append_piece(char *content, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Appends `text` to `content` with '<', '>', '"' and '\'' replaced by their
// HTML character references, adding at most `room` characters. An escape that
// would not fit whole is left out together with everything after it.
void append_html_escaped(char *content, const char *text, size_t room);

#endif
