// One FastCGI connection as a state machine with no socket in it: bytes the
// server sent go in, the records of the answers come out. The event loop
// (fastcgi_loop.cpp) moves the bytes; a test or a fuzzer can do the same from
// memory.
//
// One request at a time (FCGI_MPXS_CONNS is 0). Every bound, and what
// happens at it:
//   - FCGI_CONN_IN_SIZE: bytes read ahead of the parser. A full buffer is not
//     read into until the parser has taken some, so a server that sends faster
//     than the answers leave simply waits in its own send buffer.
//   - FCGI_PARAMS_AREA: the parameters the handlers read (REQUEST_PARAM_NAMES)
//     are kept, every other one is skipped as it streams by. Kept values that
//     outgrow a connection's own area move to one of FCGI_LARGE_AREAS shared
//     areas of FCGI_LARGE_AREA_SIZE bytes, held until the handler has run;
//     while all are taken, the connection reads no further until one is
//     free. A kept value too long even for a large area (Linux passes no
//     environment string over 128 KiB to a CGI program) closes the
//     connection without an answer.
//   - FCGI_PARAMS_STREAM_LIMIT: a PARAMS stream longer than this closes the
//     connection.
//   - the body: at most TEXT_BUF_SIZE - 1 bytes, the most a handler reads
//     (the smaller of CONTENT_LENGTH and 8191, or up to the end of the STDIN
//     stream). Once those are in, the handler runs; what follows of the STDIN
//     stream is dropped as it comes, on a kept connection up to
//     UNREAD_BODY_LIMIT bytes, past which the connection is closed after the
//     answer (nothing of that body can then be taken for another request).
//   - FCGI_CONN_OUT_SIZE: the records waiting to be sent. An answer is only
//     composed when its largest size fits; while it does not, no more input
//     is taken, so a server that does not read is never answered into an
//     overflow.
//   - a malformed stream (see fcgi_parse; also a name-value length running
//     past the end of the PARAMS stream, or a second BEGIN_REQUEST for the
//     request in progress) closes the connection: nothing more of it is read,
//     what is queued is still sent.
#ifndef SUMORA_FASTCGI_CONNECTION_H
#define SUMORA_FASTCGI_CONNECTION_H

#include "fastcgi_records.h"
#include "request_args.h"
#include "serve.h"

#include <stddef.h>
#include <stdint.h>

enum {
    FCGI_CONN_IN_SIZE = 4096,
    FCGI_PARAMS_AREA = 2048,
    FCGI_LARGE_AREA_SIZE = 131072 + 1024,
    FCGI_LARGE_AREAS = 4,
    // The answer: a STDOUT record of at most 8191 body bytes and the header
    // block, its padding, the empty STDOUT record and END_REQUEST; and room
    // for the small replies (END_REQUEST, UNKNOWN_TYPE, GET_VALUES_RESULT).
    FCGI_ANSWER_MAX = 8 + 64 + (TEXT_BUF_SIZE - 1) + 7 + 8 + 16,
    FCGI_REPLY_MAX = 128,
    FCGI_CONN_OUT_SIZE = FCGI_ANSWER_MAX + 4 * FCGI_REPLY_MAX,
    FCGI_KEPT_PARAM_COUNT = 3,
};

static const uint32_t FCGI_PARAMS_STREAM_LIMIT = 1u << 20;

// What the connection is doing.
enum FcgiConnPhase {
    FCGI_PHASE_IDLE,    // between requests
    FCGI_PHASE_PARAMS,  // a request begun, its PARAMS stream coming
    FCGI_PHASE_BODY,    // parameters in, the body the handler reads coming
    FCGI_PHASE_DRAIN,   // answered; the rest of the STDIN stream is dropped
    FCGI_PHASE_CLOSING, // nothing more is read; the queued output is sent, then the connection ends
};

// The figures GET_VALUES_RESULT gives for FCGI_MAX_CONNS and FCGI_MAX_REQS.
struct FcgiValues {
    unsigned max_conns;
    unsigned max_reqs;
};

struct FcgiNameValue {
    // Reading a name-value pair: 0 name length, 1 value length, 2 name, 3 value.
    unsigned stage;
    unsigned char length_bytes[4];
    unsigned length_have;
    uint32_t name_length, value_length, left;
    char name[16]; // a kept name is shorter; a longer one is only counted
    uint32_t name_have;
    int slot; // the kept parameter the value goes to, or -1
};

// The bytes a request touches (the scalars, the start of the kept
// parameters, of the input and of the output) lie in the first two pages of
// a connection, which is page-aligned: a kept connection that has answered
// small requests keeps 8 KiB resident, the rest of its 24 KiB only when
// bodies and answers are large.
struct alignas(4096) FcgiConnection {
    FcgiRecordParser parser;
    FcgiConnPhase phase;
    uint16_t request_id;
    bool keep;            // FCGI_KEEP_CONN of the request in progress
    bool close_when_done; // end the connection after the request in progress
    bool clean_close;     // closing with everything the server sent read
    bool stdin_ended;
    bool answered;
    int64_t begun_ms; // when the request in progress (or the connection) began
    unsigned requests; // requests begun on this connection

    uint32_t in_have;
    uint32_t out_start, out_have;

    FcgiNameValue pair;
    uint32_t params_seen;
    char *params; // own_params, or a large area while one is held
    int large_area; // the large area held, or -1
    bool waiting_for_area;
    uint32_t params_used, params_room;
    int32_t param_at[FCGI_KEPT_PARAM_COUNT]; // offset of each kept value, -1 when absent

    uint32_t body_have;
    uint32_t body_wanted;
    size_t body_read; // what the handler has taken
    uint32_t drained;

    char own_params[FCGI_PARAMS_AREA];
    unsigned char in[FCGI_CONN_IN_SIZE];
    unsigned char out[FCGI_CONN_OUT_SIZE];
    char body[TEXT_BUF_SIZE];
};

void fcgi_connection_init(FcgiConnection *conn, int64_t now_ms);

// Copies up to `size` bytes into the connection's input buffer; gives how
// many fitted.
size_t fcgi_connection_put_input(FcgiConnection *conn, const void *bytes, size_t size);

// Takes what the input buffer holds: parses it, runs the handler for a
// complete request, queues every record that answers. Stops early only while
// the output buffer lacks the room of the next answer.
void fcgi_connection_process(FcgiConnection *conn, Handler handler, const FcgiValues *values, int64_t now_ms);

// The server sent its last byte (end of file): a request whose parameters
// are in is answered with the body it has; any other ends the connection.
void fcgi_connection_input_ended(FcgiConnection *conn, Handler handler, const FcgiValues *values,
                                 int64_t now_ms);

// The bytes waiting to be sent, and the acknowledgement that `count` of them
// went out.
const unsigned char *fcgi_connection_output(const FcgiConnection *conn, size_t *size);
void fcgi_connection_sent(FcgiConnection *conn, size_t count);

// Gives back a large area the connection holds. The loop calls it when it
// closes the connection; a request that ends gives its own back.
void fcgi_connection_release(FcgiConnection *conn);

// Whether the connection waits for a large area, and how many times one was
// given back so far: a loop that sees the count change runs the waiting
// connections again.
bool fcgi_connection_waiting(const FcgiConnection *conn);
unsigned fcgi_large_area_releases(void);

// Whether the loop should read more now: not closing and room in the buffer.
bool fcgi_connection_wants_input(const FcgiConnection *conn);

// Whether the connection holds no request and no part of a record: an idle
// kept connection, safe to close at a stop.
bool fcgi_connection_is_idle(const FcgiConnection *conn);

// Whether the connection is to end once its output is sent.
bool fcgi_connection_is_closing(const FcgiConnection *conn);

// Whether the connection has held a request, or a record, or a new
// connection its first byte, for longer than `timeout_ms`. A kept connection
// between requests never expires: the server decides when to close it.
bool fcgi_connection_expired(const FcgiConnection *conn, int64_t now_ms, int64_t timeout_ms);

// Whether a closing connection has read all the server sent: it may be
// closed at once, without waiting for the server's end.
bool fcgi_connection_closes_cleanly(const FcgiConnection *conn);

// A stop has begun: the connection ends after the request in progress.
void fcgi_connection_stop(FcgiConnection *conn);

#endif
