#include "page_text.h"

#include "request_args.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

void append_piece(char *content, const char *format, ...)
{
    size_t used = strlen(content);
    va_list values;
    va_start(values, format);
    vsnprintf(content + used, TEXT_BUF_SIZE - used, format, values);
    va_end(values);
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

void append_html_escaped(char *content, const char *text, size_t room)
{
    size_t used = strlen(content);
    if (room > TEXT_BUF_SIZE - 1 - used)
        room = TEXT_BUF_SIZE - 1 - used;
    char *out = content + used;
    for (const char *p = text; *p != '\0'; p++) {
        const char *reference = html_reference(*p);
        size_t size = reference != nullptr ? strlen(reference) : 1;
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
}
