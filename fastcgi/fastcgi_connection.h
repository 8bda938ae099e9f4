// One FastCGI connection as a state machine with no socket in it: bytes the
// server sent go in, the records of the answers come out. The event loop
// (fastcgi_loop.cpp) moves the bytes; a test or a fuzzer can do the same from
// memory. Each call to fcgi_connection_process says what the connection
// needs next, and the loop does exactly that.
//
// One request at a time (FCGI_MPXS_CONNS is 0). Every bound, and what
// happens at it:
//   - FCGI_CONN_IN_SIZE: bytes read ahead of the parser. The connection is
//     only read into once the parser has taken everything, so a server that
//     sends faster than the answers leave simply waits in its own send
//     buffer.
//   - FCGI_PARAMS_AREA: the parameters the handlers read (REQUEST_PARAM_NAMES)
//     are kept, every other one is skipped as it streams by. Kept values that
//     outgrow a connection's own area move to one of the FCGI_LARGE_AREAS
//     areas of FCGI_LARGE_AREA_SIZE bytes the connections of a process share
//     (FcgiAreas), held until the handler has run; while all are taken, the
//     connection waits for one. A kept value too long even for a large area
//     (Linux passes no environment string over 128 KiB to a CGI program)
//     closes the connection without an answer.
//   - FCGI_PARAMS_STREAM_LIMIT: a PARAMS stream longer than this closes the
//     connection.
//   - the body: at most TEXT_BUF_SIZE - 1 bytes, the most a handler reads
//     (the smaller of CONTENT_LENGTH and 8191, or up to the end of the STDIN
//     stream). Once those are in, the handler runs; what follows of the STDIN
//     stream is dropped as it comes, on a kept connection up to
//     UNREAD_BODY_LIMIT bytes, past which the connection is closed after the
//     answer (nothing of that body can then be taken for another request).
//   - FCGI_CONN_OUT_SIZE: the records waiting to be sent. An answer is only
//     composed when FCGI_ANSWER_MAX bytes are free, any other record when
//     FCGI_REPLY_MAX are; while they are not, no more input is taken, so a
//     server that does not read is never answered into an overflow.
//   - time: a new connection must bring its first whole record within
//     FCGI_FIRST_RECORD_TIMEOUT_MS, and a request begun must be answered
//     within FCGI_REQUEST_TIMEOUT_MS; a kept connection between requests has
//     no time bound (the server closes it, or the loop takes its place when
//     the table is full).
//   - a malformed stream (see fcgi_parse; also a name-value length running
//     past the end of the PARAMS stream, or a second BEGIN_REQUEST for the
//     request in progress) closes the connection: nothing more of it is read,
//     what is queued is still sent.
#ifndef SUMORA_FASTCGI_CONNECTION_H
#define SUMORA_FASTCGI_CONNECTION_H

#include "fastcgi_metrics.h"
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
    // The parameters the responder reads for itself, after the handlers'
    // (FCGI_OWN_PARAM_NAMES), kept only while a status or ping path is set,
    // and only up to FCGI_OWN_PARAM_MAX bytes each (a longer one is as if
    // absent): they never cost a request an area or a refusal.
    FCGI_OWN_PARAM_COUNT = 3,
    FCGI_OWN_PARAM_MAX = 256,
    FCGI_KEPT_PARAM_COUNT = REQUEST_PARAM_COUNT + FCGI_OWN_PARAM_COUNT,

    // The most a handler writes: the header block ("Content-type: ...",
    // "Content-length: 8191", the empty line: 46 bytes) and a body of at most
    // TEXT_BUF_SIZE - 1 bytes.
    FCGI_ANSWER_CONTENT_MAX = 64 + (TEXT_BUF_SIZE - 1),
    // A whole answer: its STDOUT record with the padding, the empty STDOUT
    // record that ends the stream, and END_REQUEST.
    FCGI_ANSWER_MAX = FCGI_HEADER_SIZE + FCGI_ANSWER_CONTENT_MAX + 7 + FCGI_HEADER_SIZE + FCGI_HEADER_SIZE + 8,
    // The largest record any other event queues (END_REQUEST, UNKNOWN_TYPE,
    // GET_VALUES_RESULT), header and padding included. One event queues at
    // most one such record.
    FCGI_REPLY_MAX = 128,
    // Room for an answer behind a few replies not yet sent.
    FCGI_CONN_OUT_SIZE = FCGI_ANSWER_MAX + 4 * FCGI_REPLY_MAX,
};

static_assert(FCGI_ANSWER_CONTENT_MAX <= 0xffff, "an answer is one STDOUT record");
static_assert(FCGI_CONN_OUT_SIZE >= FCGI_ANSWER_MAX && FCGI_CONN_OUT_SIZE >= FCGI_REPLY_MAX,
              "the output buffer holds the largest record the connection queues");

// The path a server names the request by (SCRIPT_NAME, as php-fpm matches
// its status path, or DOCUMENT_URI when there is none), and what the
// scraper accepts (OpenMetrics or the text format).
static constexpr const char *FCGI_OWN_PARAM_NAMES[FCGI_OWN_PARAM_COUNT] = {"SCRIPT_NAME", "DOCUMENT_URI",
                                                                           "HTTP_ACCEPT"};

static const uint32_t FCGI_PARAMS_STREAM_LIMIT = 1u << 20;

// A new connection that has not brought one whole record within this long
// is closed, as a web server drops a client that has not sent its request
// head within its header timeout (10 s in every shipped config).
static const int64_t FCGI_FIRST_RECORD_TIMEOUT_MS = 10000;
// A request begun and not answered within this long is dropped, its
// connection closed: a stalled record or a server that stopped sending the
// body. 60 s is the same bound as the CGI programs' drain: a server in front
// times out a slow client itself, and the slowest body Apache's
// mod_reqtimeout lets through the shipped 16 KiB limit takes about 53 s.
static const int64_t FCGI_REQUEST_TIMEOUT_MS = 60000;

// The figures GET_VALUES_RESULT gives for FCGI_MAX_CONNS and FCGI_MAX_REQS.
struct FcgiValues {
    unsigned max_conns;
    unsigned max_reqs;
};

// The large parameter areas the connections of one process share, and how
// many times one was given back: a connection that waits for an area runs
// again once that count has moved.
struct FcgiAreas {
    char area[FCGI_LARGE_AREAS][FCGI_LARGE_AREA_SIZE];
    bool taken[FCGI_LARGE_AREAS];
    unsigned releases;
};

void fcgi_areas_init(FcgiAreas *areas);

// What the connections of one process have in common.
struct FcgiService {
    Handler handler;
    FcgiValues values;
    FcgiAreas *areas;
    // The process's own slot of the pool's figures, the whole area (for the
    // status answer), and the paths answered by the responder itself; each
    // may be nullptr: nothing is counted, no path is the responder's.
    FcgiMetricsSlot *slot;
    const FcgiMetrics *metrics;
    const FcgiOwnPaths *paths;
};

// What the connection is doing.
enum FcgiConnPhase {
    FCGI_PHASE_IDLE,    // between requests
    FCGI_PHASE_PARAMS,  // a request begun, its PARAMS stream coming
    FCGI_PHASE_BODY,    // parameters in, the body the handler reads coming; not answered yet
    FCGI_PHASE_DRAIN,   // answered; the rest of the STDIN stream is dropped
    FCGI_PHASE_CLOSING, // nothing more is read; the queued output is sent, then the connection ends
};

// Why a closing connection ends.
enum FcgiCloseReason {
    FCGI_CLOSE_DONE,      // the server has sent all it meant to: closed as soon as the output is out
    FCGI_CLOSE_MALFORMED, // the stream broke the protocol
    FCGI_CLOSE_BOUND,     // the parameters or the body passed a bound
    FCGI_CLOSE_OVERFLOW,  // an answer did not fit its room: a fault of the responder itself
};

// What the connection needs next, from whoever moves its bytes.
enum FcgiNext {
    FCGI_NEXT_READ,      // every byte given is taken: read more; send what is queued meanwhile
    FCGI_NEXT_WRITE,     // the queued output must leave first: send it, then run the connection again
    FCGI_NEXT_WAIT_AREA, // waits for a large parameter area: run it again once one is given back
    FCGI_NEXT_CLOSE,     // nothing more is read: send what is queued, then close
};

// Where a name-value pair of the PARAMS stream is being read.
enum FcgiPairStage {
    FCGI_PAIR_NAME_LENGTH,
    FCGI_PAIR_VALUE_LENGTH,
    FCGI_PAIR_NAME,
    FCGI_PAIR_AREA, // the name is in; its value waits for a large area
    FCGI_PAIR_VALUE,
};

struct FcgiNameValue {
    FcgiPairStage stage;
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
    FcgiCloseReason close_reason; // while CLOSING
    uint16_t request_id;
    bool keep;              // FCGI_KEEP_CONN of the request in progress
    bool stdin_ended;       // BODY: the STDIN stream has ended; the handler runs with what came
    bool input_ended;       // the server has sent its last byte
    bool stopping;          // a stop has begun: the connection ends after what it has begun
    bool first_record_in;   // one whole record has arrived
    // When the present wait began: the connection's start until its first
    // record, then the start of each request (its first byte) and of each
    // stretch between requests.
    int64_t since_ms;
    uint64_t began_ns; // the request's first record, for its duration

    uint32_t in_have;
    uint32_t out_start, out_have;

    FcgiNameValue pair;
    uint32_t params_seen;
    char *params;   // own_params, or the large area held
    int large_area; // the large area held, or -1
    uint32_t params_used;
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

// Where the next bytes read go, and how many fit; fcgi_connection_received
// then says how many were put there.
unsigned char *fcgi_connection_input_room(FcgiConnection *conn, size_t *size);
void fcgi_connection_received(FcgiConnection *conn, size_t count, int64_t now_ms);
// Copies up to `size` bytes in as a read would; gives how many fitted.
size_t fcgi_connection_put_input(FcgiConnection *conn, const void *bytes, size_t size, int64_t now_ms);

// The server sent its last byte (end of file). What is buffered is still
// answered: a request whose parameters are in gets its answer with the body
// it has; then the connection closes.
void fcgi_connection_input_ended(FcgiConnection *conn);

// A stop has begun: the connection ends after the request in progress and
// whatever the server has already sent, and at once when it is between
// requests with nothing pending. A connection that has brought nothing yet
// is waited for: its server connected to send a request.
void fcgi_connection_stop(FcgiConnection *conn);

// Takes what the input buffer holds: parses it, runs the handler for each
// complete request, queues every record that answers; gives what the
// connection needs next. Calling it when nothing has changed does no harm.
FcgiNext fcgi_connection_process(FcgiConnection *conn, const FcgiService *service, int64_t now_ms);

// The bytes waiting to be sent, and the acknowledgement that `count` of them
// went out.
const unsigned char *fcgi_connection_output(const FcgiConnection *conn, size_t *size);
void fcgi_connection_sent(FcgiConnection *conn, size_t count);

// Gives back a large area the connection holds. The loop calls it when it
// closes the connection; a request that ends gives its own back.
void fcgi_connection_release(FcgiConnection *conn, FcgiAreas *areas);

// Whether the connection holds no request, no part of a record and no
// output: a kept connection between requests once it has carried a record,
// whose place the loop may take for a new connection when the table is full.
bool fcgi_connection_is_idle(const FcgiConnection *conn);

// Whether a request has begun and is not answered yet: a connection closed
// now ends it without an answer.
bool fcgi_connection_in_request(const FcgiConnection *conn);

// Whether the connection has passed its time bound at `now_ms`: its first
// record, its request, or the output a closing connection still has to send.
bool fcgi_connection_expired(const FcgiConnection *conn, int64_t now_ms);

#endif
