// FastCGI records, version 1: the 8-byte header, the record types a
// responder meets, and a parser that turns a byte stream into events without
// ever holding a whole record. It copies nothing but the header and the small
// bodies of BEGIN_REQUEST and GET_VALUES; stream content is handed out as
// pieces of the caller's own input, so a record of any legal length costs
// the same few bytes of state.
#ifndef SUMORA_FASTCGI_RECORDS_H
#define SUMORA_FASTCGI_RECORDS_H

#include <stddef.h>
#include <stdint.h>

enum {
    FCGI_HEADER_SIZE = 8,
    FCGI_VERSION_1 = 1,

    FCGI_BEGIN_REQUEST = 1,
    FCGI_ABORT_REQUEST = 2,
    FCGI_END_REQUEST = 3,
    FCGI_PARAMS = 4,
    FCGI_STDIN = 5,
    FCGI_STDOUT = 6,
    FCGI_STDERR = 7,
    FCGI_DATA = 8,
    FCGI_GET_VALUES = 9,
    FCGI_GET_VALUES_RESULT = 10,
    FCGI_UNKNOWN_TYPE = 11,

    FCGI_RESPONDER = 1,
    FCGI_KEEP_CONN = 1,

    FCGI_REQUEST_COMPLETE = 0,
    FCGI_CANT_MPX_CONN = 1,
    FCGI_OVERLOADED = 2,
    FCGI_UNKNOWN_ROLE = 3,
};

// The largest GET_VALUES body the parser takes. A server asks for three
// names of about fifteen bytes; a longer body is a malformed stream.
enum { FCGI_GET_VALUES_MAX = 512 };

enum FcgiEventKind {
    FCGI_EVENT_NONE,         // the input is used up; more is needed
    FCGI_EVENT_BEGIN,        // BEGIN_REQUEST: request_id, role, flags
    FCGI_EVENT_ABORT,        // ABORT_REQUEST: request_id
    FCGI_EVENT_PARAMS,       // a piece of a PARAMS stream: data, size
    FCGI_EVENT_PARAMS_END,   // the empty PARAMS record
    FCGI_EVENT_STDIN,        // a piece of a STDIN stream: data, size
    FCGI_EVENT_STDIN_END,    // the empty STDIN record
    FCGI_EVENT_GET_VALUES,   // GET_VALUES on request id 0: data, size (the whole body)
    FCGI_EVENT_UNKNOWN_TYPE, // a record of a type this side does not take: type
    FCGI_EVENT_MALFORMED,    // the stream cannot be read on; nothing more comes
};

struct FcgiEvent {
    FcgiEventKind kind;
    unsigned type;
    uint16_t request_id;
    uint16_t role;
    unsigned char flags;
    const unsigned char *data;
    size_t size;
};

struct FcgiRecordParser {
    unsigned char header[FCGI_HEADER_SIZE];
    unsigned header_have;  // header bytes read; 8 while inside a record
    unsigned type;
    uint16_t request_id;
    uint32_t content_left; // content bytes of the current record still to come
    uint32_t padding_left;
    bool content_is_stream; // PARAMS or STDIN on a request id: content is passed on
    bool content_is_kept;   // BEGIN_REQUEST or GET_VALUES: content is collected here
    bool broken;            // a malformed stream was seen; every later call says so again
    unsigned char kept[FCGI_GET_VALUES_MAX];
    uint32_t kept_have;
};

void fcgi_parser_init(FcgiRecordParser *parser);

// Reads from `data` (`size` bytes) until one event is complete or the input
// is used up, fills `event` and gives how many bytes it took. An event of
// kind FCGI_EVENT_NONE took everything. Stream pieces point into `data`.
// Records of a type the application side never receives, and records on a
// request id of a type the management side does not know, give
// FCGI_EVENT_UNKNOWN_TYPE once their content and padding are skipped; DATA
// records (the Filter role's) are skipped without an event.
//
// Malformed, and closing the stream: a version other than 1, a BEGIN_REQUEST
// body other than 8 bytes, a GET_VALUES body past FCGI_GET_VALUES_MAX.
size_t fcgi_parse(FcgiRecordParser *parser, const unsigned char *data, size_t size, FcgiEvent *event);

// Gives the last `count` bytes of the stream piece just handed out back to
// the parser, which hands them out again from the next call's input.
void fcgi_parser_unread(FcgiRecordParser *parser, size_t count);

// Whether the parser sits between two records: no part of a header or a
// record is pending.
bool fcgi_parser_at_boundary(const FcgiRecordParser *parser);

// Writes a record header for `content_length` bytes of content and the
// padding that rounds the record to a multiple of 8; gives the padding.
unsigned fcgi_put_header(unsigned char header[FCGI_HEADER_SIZE], unsigned type, uint16_t request_id,
                         uint16_t content_length);

// Reads one name-value length from `data`; gives the bytes it took, or 0 when
// `size` does not hold the whole length.
size_t fcgi_get_length(const unsigned char *data, size_t size, uint32_t *length);

#endif
