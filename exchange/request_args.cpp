#include "request_args.h"

#include <string.h>

const char *read_query_text(const RequestSource *request)
{
    return request->param(request->context, "QUERY_STRING");
}

const char *read_body_text(const RequestSource *request, RequestBody *body)
{
    const char *len = request->param(request->context, "CONTENT_LENGTH");
    if (len == nullptr)
        return nullptr;
    body->length = decimal_value(len);

    // Read what was declared, but never more than buf holds and never past
    // the end of input: a negative length reads nothing, an oversized one
    // stops at capacity, a short body stops where it ends.
    int32_t limit = body->length;
    if (limit < 0)
        limit = 0;
    if (limit > TEXT_BUF_SIZE - 1)
        limit = TEXT_BUF_SIZE - 1;
    size_t i = request->read_body(request->context, body->buf, (size_t)limit);
    body->buf[i] = '\0';
    return body->buf;
}

const char *read_method_text(const RequestSource *request, RequestBody *body)
{
    const char *buf1 = request->param(request->context, "REQUEST_METHOD");
    if (buf1 == nullptr)
        return nullptr;
    if (strcmp(buf1, "GET") == 0) {
        const char *buf2 = read_query_text(request);
        return buf2;
    }
    if (strcmp(buf1, "POST") == 0)
        return read_body_text(request, body);
    return nullptr;
}

// Copies `count` characters of `src` into a text buffer, cut to its capacity.
static void copy_argument(char dst[TEXT_BUF_SIZE], const char *src, size_t count)
{
    if (count > TEXT_BUF_SIZE - 1)
        count = TEXT_BUF_SIZE - 1;
    memcpy(dst, src, count);
    dst[count] = '\0';
}

ArgPair parse_arg_pair(const char *text, char arg1[TEXT_BUF_SIZE], char arg2[TEXT_BUF_SIZE])
{
    const char *p = strchr(text, '&');
    if (p != nullptr) {
        copy_argument(arg1, text, (size_t)(p - text));
        copy_argument(arg2, p + 1, strlen(p + 1));
    } else {
        copy_argument(arg1, text, strlen(text));
        arg2[0] = '\0';
    }
    ArgPair numbers;
    numbers.n1 = arg_value(arg1);
    numbers.n2 = arg_value(arg2);
    return numbers;
}

int32_t arg_value(const char *arg)
{
    const char *p = strchr(arg, '=');
    return decimal_value(p != nullptr ? p + 1 : arg);
}

static int is_atoi_space(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int32_t decimal_value(const char *text)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    while (is_atoi_space(*p))
        p++;
    int negative = 0;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        p++;
    }
    // The magnitude is built in unsigned arithmetic and stops at the limit
    // of the sign's range, so no digit string can overflow it.
    const uint32_t limit = negative ? 2147483648u : 2147483647u;
    uint32_t magnitude = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        uint32_t digit = (uint32_t)(*p - '0');
        if (magnitude > (limit - digit) / 10) {
            magnitude = limit;
            break;
        }
        magnitude = magnitude * 10 + digit;
    }
    if (!negative)
        return (int32_t)magnitude;
    if (magnitude == 2147483648u)
        return INT32_MIN;
    return -(int32_t)magnitude;
}

int32_t wrapped_sum(ArgPair numbers)
{
    uint32_t sum = (uint32_t)numbers.n1 + (uint32_t)numbers.n2;
    // Read the 32 bits back as two's complement without relying on an
    // out-of-range conversion.
    if (sum <= 2147483647u)
        return (int32_t)sum;
    return -(int32_t)(~sum) - 1;
}
