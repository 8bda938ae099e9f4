/*
 * Turns a connection's bytes into events, however the reads cut them up, and encodes and decodes
 * the small header and length fields. fcgi_parse keeps its place in the parser between calls: it
 * gathers a header, start_record decides what the content is for, the content is passed on, kept
 * or skipped, and once the padding is through end_record names the closing event. The parser must
 * be initialised first; after each event the caller comes back with the bytes not yet taken.
 */
#include "fastcgi_records.h"

#include <string.h>

void fcgi_parser_init(FcgiRecordParser *parser)
{
    // Stops short of kept, whose bytes count only up to kept_have and so need no clearing;
    // kept_have lies behind the buffer and is zeroed by itself.
    memset(parser, 0, offsetof(FcgiRecordParser, kept));
    parser->kept_have = 0;
}

bool fcgi_parser_at_boundary(const FcgiRecordParser *parser)
{
    return parser->header_have == 0;
}

void fcgi_parser_unread(FcgiRecordParser *parser, size_t count)
{
    if (count == 0)
        return;
    // If the piece ended a record without padding, fcgi_parse has already set header_have to 0;
    // putting it back to 8 reopens that record, whose type and request id are still in the parser.
    // That holds only until the next fcgi_parse call, and the next input must begin with the bytes
    // given back.
    parser->content_left += (uint32_t)count;
    parser->header_have = FCGI_HEADER_SIZE;
}

// Whether the application side takes records of `type` on request id `id`.
static bool known_type(unsigned type, uint16_t id)
{
    if (id == 0)
        return type == FCGI_GET_VALUES;
    return type == FCGI_BEGIN_REQUEST || type == FCGI_ABORT_REQUEST || type == FCGI_PARAMS ||
           type == FCGI_STDIN || type == FCGI_DATA;
}

static void clear_event(FcgiEvent *event)
{
    event->kind = FCGI_EVENT_NONE;
    event->type = 0;
    event->request_id = 0;
    event->role = 0;
    event->flags = 0;
    event->data = nullptr;
    event->size = 0;
}

// The header is complete: decides what the record's content is for. Gives
// false for a malformed header.
static bool start_record(FcgiRecordParser *parser)
{
    const unsigned char *h = parser->header;
    if (h[0] != FCGI_VERSION_1)
        return false;
    parser->type = h[1];
    parser->request_id = (uint16_t)((h[2] << 8) | h[3]);
    // High byte first: 0x01 0x0A gives 256 + 10 = 266 content bytes.
    parser->content_left = (uint32_t)((h[4] << 8) | h[5]);
    parser->padding_left = h[6];
    parser->kept_have = 0;
    parser->content_is_stream = false;
    parser->content_is_kept = false;
    if (!known_type(parser->type, parser->request_id))
        return true; // skipped, then reported
    switch (parser->type) {
    case FCGI_BEGIN_REQUEST:
        // end_record reads role and flags from kept without looking at kept_have, and relies on
        // this check.
        if (parser->content_left != 8)
            return false;
        parser->content_is_kept = true;
        break;
    case FCGI_GET_VALUES:
        // Keeps the memcpy in fcgi_parse inside kept, which is exactly this long.
        if (parser->content_left > FCGI_GET_VALUES_MAX)
            return false;
        parser->content_is_kept = true;
        break;
    case FCGI_PARAMS:
    case FCGI_STDIN:
        // An empty record is the stream's end, reported once its padding
        // is skipped; any other hands its content on as it comes.
        parser->content_is_stream = parser->content_left > 0;
        break;
    default: // ABORT_REQUEST's body carries nothing; DATA is skipped
        break;
    }
    return true;
}

// The record's content and padding are all read: the event it ends with.
static void end_record(FcgiRecordParser *parser, FcgiEvent *event)
{
    event->request_id = parser->request_id;
    event->type = parser->type;
    parser->header_have = 0;
    if (!known_type(parser->type, parser->request_id)) {
        event->kind = FCGI_EVENT_UNKNOWN_TYPE;
        return;
    }
    switch (parser->type) {
    case FCGI_BEGIN_REQUEST:
        event->kind = FCGI_EVENT_BEGIN;
        event->role = (uint16_t)((parser->kept[0] << 8) | parser->kept[1]);
        event->flags = parser->kept[2];
        break;
    case FCGI_GET_VALUES:
        event->kind = FCGI_EVENT_GET_VALUES;
        // Points into the parser, not the caller's input, because the body may have come in
        // several reads; the next kept record overwrites it.
        event->data = parser->kept;
        event->size = parser->kept_have;
        break;
    case FCGI_ABORT_REQUEST:
        event->kind = FCGI_EVENT_ABORT;
        break;
    case FCGI_PARAMS: // only an empty stream record ends here: the stream's end
        event->kind = FCGI_EVENT_PARAMS_END;
        break;
    case FCGI_STDIN:
        event->kind = FCGI_EVENT_STDIN_END;
        break;
    // The kind stays FCGI_EVENT_NONE, so fcgi_parse goes on to the next record in the same input.
    default: // DATA
        break;
    }
}

size_t fcgi_parse(FcgiRecordParser *parser, const unsigned char *data, size_t size, FcgiEvent *event)
{
    clear_event(event);
    if (parser->broken) {
        event->kind = FCGI_EVENT_MALFORMED;
        return size;
    }
    size_t at = 0;
    for (;;) {
        if (parser->header_have < FCGI_HEADER_SIZE) {
            while (parser->header_have < FCGI_HEADER_SIZE && at < size)
                parser->header[parser->header_have++] = data[at++];
            if (parser->header_have < FCGI_HEADER_SIZE)
                return at;
            if (!start_record(parser)) {
                parser->broken = true;
                event->kind = FCGI_EVENT_MALFORMED;
                return size;
            }
        }
        if (parser->content_left > 0) {
            if (at == size)
                return at;
            size_t take = size - at;
            if (take > parser->content_left)
                take = parser->content_left;
            // Hands out what this input holds without waiting for the rest: 100 content bytes
            // arriving as 60 and then 40 give two events.
            if (parser->content_is_stream) {
                event->kind = parser->type == FCGI_PARAMS ? FCGI_EVENT_PARAMS : FCGI_EVENT_STDIN;
                event->type = parser->type;
                event->request_id = parser->request_id;
                event->data = data + at;
                event->size = take;
                parser->content_left -= (uint32_t)take;
                at += take;
                // With padding still due, header_have stays 8, so the next call skips the padding
                // before it gathers a new header.
                if (parser->content_left == 0 && parser->padding_left == 0)
                    parser->header_have = 0;
                return at;
            }
            if (parser->content_is_kept) {
                memcpy(parser->kept + parser->kept_have, data + at, take);
                parser->kept_have += (uint32_t)take;
            }
            parser->content_left -= (uint32_t)take;
            at += take;
            if (parser->content_left > 0)
                return at;
        }
        if (parser->padding_left > 0) {
            size_t take = size - at;
            if (take > parser->padding_left)
                take = parser->padding_left;
            parser->padding_left -= (uint32_t)take;
            at += take;
            if (parser->padding_left > 0)
                return at;
        }
        // Content and padding are through. A stream record with content has
        // handed it out already and ends quietly.
        if (parser->content_is_stream) {
            parser->header_have = 0;
        } else {
            // Reached even with the input used up, so a record without content or padding gives
            // its event in the call that completes its header.
            end_record(parser, event);
            if (event->kind != FCGI_EVENT_NONE)
                return at;
        }
        if (at == size)
            return at;
    }
}

unsigned fcgi_put_header(unsigned char header[FCGI_HEADER_SIZE], unsigned type, uint16_t request_id,
                         uint16_t content_length)
{
    // The outer remainder turns 8 into 0 for lengths already even: 13 bytes get 8 - 5 = 3, 16 get
    // none.
    const unsigned padding = (8u - content_length % 8u) % 8u;
    header[0] = FCGI_VERSION_1;
    header[1] = (unsigned char)type;
    header[2] = (unsigned char)(request_id >> 8);
    header[3] = (unsigned char)(request_id & 0xff);
    header[4] = (unsigned char)(content_length >> 8);
    header[5] = (unsigned char)(content_length & 0xff);
    header[6] = (unsigned char)padding;
    header[7] = 0;
    return padding;
}

size_t fcgi_get_length(const unsigned char *data, size_t size, uint32_t *length)
{
    if (size == 0)
        return 0;
    // A clear top bit means the byte is the length itself, 0 to 127. A set one marks a four-byte
    // length, high byte first, with the mark masked off: 80 00 01 2C in hex is 300.
    if ((data[0] & 0x80) == 0) {
        *length = data[0];
        return 1;
    }
    if (size < 4)
        return 0;
    *length = ((uint32_t)(data[0] & 0x7f) << 24) | ((uint32_t)data[1] << 16) | ((uint32_t)data[2] << 8) | data[3];
    return 4;
}
