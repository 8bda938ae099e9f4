#include "fastcgi_connection.h"

#include "page_text.h"
#include "unread_input.h"

#include <string.h>

static_assert((int)FCGI_KEPT_PARAM_COUNT == (int)REQUEST_PARAM_COUNT, "one slot per parameter the handlers read");

namespace {

// ---- the large parameter areas, shared by the connections of a process ----

char large_areas[FCGI_LARGE_AREAS][FCGI_LARGE_AREA_SIZE];
bool large_area_taken[FCGI_LARGE_AREAS];
unsigned large_area_releases;

void release_area(FcgiConnection *conn)
{
    if (conn->large_area >= 0) {
        large_area_taken[conn->large_area] = false;
        large_area_releases++;
    }
    conn->large_area = -1;
    conn->params = conn->own_params;
    conn->params_room = FCGI_PARAMS_AREA;
    conn->waiting_for_area = false;
}

// Moves the kept parameters to a free large area; gives false when none is free.
bool take_large_area(FcgiConnection *conn)
{
    for (int i = 0; i < FCGI_LARGE_AREAS; i++) {
        if (large_area_taken[i])
            continue;
        large_area_taken[i] = true;
        memcpy(large_areas[i], conn->own_params, conn->params_used);
        conn->large_area = i;
        conn->params = large_areas[i];
        conn->params_room = FCGI_LARGE_AREA_SIZE;
        return true;
    }
    return false;
}

// ---- output --------------------------------------------------------------

// Makes `size` bytes of room at the end of the queued output, moving what is
// queued to the front when that helps. Gives whether the room is there.
bool make_room(FcgiConnection *conn, size_t size)
{
    if (conn->out_start + conn->out_have + size <= FCGI_CONN_OUT_SIZE)
        return true;
    if (conn->out_have + size > FCGI_CONN_OUT_SIZE)
        return false;
    memmove(conn->out, conn->out + conn->out_start, conn->out_have);
    conn->out_start = 0;
    return true;
}

unsigned char *out_end(FcgiConnection *conn)
{
    return conn->out + conn->out_start + conn->out_have;
}

// Queues one record with `size` bytes of content (at most FCGI_REPLY_MAX
// with its header); the caller has made the room.
void queue_record(FcgiConnection *conn, unsigned type, uint16_t id, const unsigned char *content, uint16_t size)
{
    if (!make_room(conn, (size_t)FCGI_HEADER_SIZE + size + 7))
        return;
    unsigned char *at = out_end(conn);
    unsigned padding = fcgi_put_header(at, type, id, size);
    if (size > 0)
        memcpy(at + FCGI_HEADER_SIZE, content, size);
    memset(at + FCGI_HEADER_SIZE + size, 0, padding);
    conn->out_have += FCGI_HEADER_SIZE + size + padding;
}

void queue_end_request(FcgiConnection *conn, uint16_t id, unsigned protocol_status)
{
    const unsigned char body[8] = {0, 0, 0, 0, (unsigned char)protocol_status, 0, 0, 0};
    queue_record(conn, FCGI_END_REQUEST, id, body, sizeof body);
}

// `clean`: the server has sent all it meant to; nothing of this connection
// is left unread, so it can be closed at once once the output is out.
void close_connection(FcgiConnection *conn, bool clean = false)
{
    conn->phase = FCGI_PHASE_CLOSING;
    conn->clean_close = clean && fcgi_parser_at_boundary(&conn->parser);
    release_area(conn);
}

// The request in progress is over, answered or aborted.
void end_request(FcgiConnection *conn)
{
    release_area(conn);
    if (!conn->keep || conn->close_when_done)
        close_connection(conn, true);
    else
        conn->phase = FCGI_PHASE_IDLE;
}

// ---- the request source and response sink the handler sees -----------------

const char *connection_param(void *context, const char *name)
{
    const FcgiConnection *conn = static_cast<const FcgiConnection *>(context);
    for (int i = 0; i < FCGI_KEPT_PARAM_COUNT; i++)
        if (strcmp(name, REQUEST_PARAM_NAMES[i]) == 0)
            return conn->param_at[i] < 0 ? nullptr : conn->params + conn->param_at[i];
    return nullptr;
}

size_t connection_body(void *context, char *into, size_t size)
{
    FcgiConnection *conn = static_cast<FcgiConnection *>(context);
    size_t left = conn->body_have - conn->body_read;
    size_t count = size < left ? size : left;
    memcpy(into, conn->body + conn->body_read, count);
    conn->body_read += count;
    return count;
}

// Where the handler's answer is written: the content of one STDOUT record
// whose header is filled in afterwards.
struct AnswerSink {
    unsigned char *content;
    size_t have, room;
};

void answer_write(void *context, const char *bytes, size_t size)
{
    AnswerSink *sink = static_cast<AnswerSink *>(context);
    if (size > sink->room - sink->have)
        size = sink->room - sink->have; // a handler writes at most the header block and 8191 bytes
    memcpy(sink->content + sink->have, bytes, size);
    sink->have += size;
}

// Runs the handler and queues its answer: STDOUT, the empty STDOUT record,
// END_REQUEST. The caller has made FCGI_ANSWER_MAX bytes of room.
void answer(FcgiConnection *conn, Handler handler)
{
    unsigned char *header = out_end(conn);
    AnswerSink sink = {header + FCGI_HEADER_SIZE, 0,
                       FCGI_ANSWER_MAX - FCGI_HEADER_SIZE - 7 - 8 - 16};
    conn->body_read = 0;
    const RequestSource source = {connection_param, connection_body, conn};
    const ResponseSink response = {answer_write, &sink};
    handler(&source, &response);
    release_area(conn); // the parameters are no longer needed
    if (sink.have > 0) {
        unsigned padding = fcgi_put_header(header, FCGI_STDOUT, conn->request_id, (uint16_t)sink.have);
        memset(header + FCGI_HEADER_SIZE + sink.have, 0, padding);
        conn->out_have += (uint32_t)(FCGI_HEADER_SIZE + sink.have + padding);
    }
    queue_record(conn, FCGI_STDOUT, conn->request_id, nullptr, 0);
    queue_end_request(conn, conn->request_id, FCGI_REQUEST_COMPLETE);
    conn->answered = true;
    // The answer is queued whether or not the rest of the body has come;
    // what comes of it after is read and dropped, so that a connection not
    // kept closes only once the server has sent everything (closing on
    // unread input would reset it) and a kept one is ready for the next
    // request. A server that never ends the stream of a connection it does
    // not keep (cgi-fcgi without a body) closes it itself after the answer.
    if (conn->stdin_ended)
        end_request(conn);
    else if (conn->drained > (uint32_t)UNREAD_BODY_LIMIT)
        close_connection(conn);
    else
        conn->phase = FCGI_PHASE_DRAIN;
}

bool ready_to_answer(const FcgiConnection *conn)
{
    return conn->phase == FCGI_PHASE_BODY && !conn->answered &&
           (conn->body_have >= conn->body_wanted || conn->stdin_ended);
}

// ---- parameters ----------------------------------------------------------

enum NameOutcome { NAME_TAKEN, NAME_WAITS, NAME_TOO_LONG };

// The name of the pair being read is complete: picks the slot its value
// goes to and makes the room for it.
NameOutcome name_complete(FcgiConnection *conn)
{
    FcgiNameValue *pair = &conn->pair;
    pair->slot = -1;
    if (pair->name_length < sizeof pair->name) {
        for (int i = 0; i < FCGI_KEPT_PARAM_COUNT; i++) {
            const char *kept = REQUEST_PARAM_NAMES[i];
            if (strlen(kept) == pair->name_length && memcmp(kept, pair->name, pair->name_length) == 0 &&
                conn->param_at[i] < 0)
                pair->slot = i;
        }
    }
    if (pair->slot >= 0 && pair->value_length >= conn->params_room - conn->params_used) {
        if (conn->large_area >= 0 || pair->value_length >= FCGI_LARGE_AREA_SIZE - conn->params_used)
            return NAME_TOO_LONG;
        if (!take_large_area(conn)) {
            conn->waiting_for_area = true;
            return NAME_WAITS;
        }
    }
    conn->waiting_for_area = false;
    if (pair->slot >= 0)
        conn->param_at[pair->slot] = (int32_t)conn->params_used;
    pair->stage = 3;
    pair->left = pair->value_length;
    return NAME_TAKEN;
}

void value_complete(FcgiConnection *conn)
{
    if (conn->pair.slot >= 0)
        conn->params[conn->params_used++] = '\0';
    conn->pair.stage = 0;
    conn->pair.length_have = 0;
}

// A piece of the PARAMS stream. Pairs may be cut anywhere, lengths included.
// Gives how many bytes it took: fewer than `size` when the connection now
// waits for a large area; sets `broken` when the stream passes a bound.
size_t take_params(FcgiConnection *conn, const unsigned char *data, size_t size, bool *broken)
{
    *broken = false;
    FcgiNameValue *pair = &conn->pair;
    size_t at = 0;
    while (at < size) {
        if (pair->stage <= 1) {
            pair->length_bytes[pair->length_have++] = data[at++];
            if (pair->length_have == 1 && (pair->length_bytes[0] & 0x80) != 0)
                continue;
            if (pair->length_have > 1 && pair->length_have < 4)
                continue;
            uint32_t length = 0;
            fcgi_get_length(pair->length_bytes, pair->length_have, &length);
            pair->length_have = 0;
            if (pair->stage == 0) {
                pair->name_length = length;
                pair->stage = 1;
                continue;
            }
            pair->value_length = length;
            pair->stage = 2;
            pair->name_have = 0;
            pair->left = pair->name_length;
        } else if (pair->stage == 2) {
            size_t take = size - at < pair->left ? size - at : pair->left;
            for (size_t i = 0; i < take; i++)
                if (pair->name_have + i < sizeof pair->name)
                    pair->name[pair->name_have + i] = (char)data[at + i];
            pair->name_have += (uint32_t)take;
            pair->left -= (uint32_t)take;
            at += take;
        } else {
            size_t take = size - at < pair->left ? size - at : pair->left;
            if (pair->slot >= 0) {
                memcpy(conn->params + conn->params_used, data + at, take);
                conn->params_used += (uint32_t)take;
            }
            pair->left -= (uint32_t)take;
            at += take;
        }
        // A name or a value may be empty, so both ends are looked at here.
        if (pair->stage == 2 && pair->left == 0) {
            NameOutcome outcome = name_complete(conn);
            if (outcome == NAME_TOO_LONG) {
                *broken = true;
                return at;
            }
            if (outcome == NAME_WAITS)
                break;
        }
        if (pair->stage == 3 && pair->left == 0)
            value_complete(conn);
    }
    conn->params_seen += (uint32_t)at;
    if (conn->params_seen > FCGI_PARAMS_STREAM_LIMIT)
        *broken = true;
    return at;
}

// The parameters are in: how much body the handler will read.
void params_complete(FcgiConnection *conn)
{
    conn->body_wanted = 0;
    const char *length = connection_param(conn, "CONTENT_LENGTH");
    if (length != nullptr) {
        int32_t declared = decimal_value(length);
        if (declared > 0)
            conn->body_wanted = declared < TEXT_BUF_SIZE - 1 ? (uint32_t)declared : TEXT_BUF_SIZE - 1;
    }
    conn->phase = FCGI_PHASE_BODY;
}

// What one request leaves on its connection, made new for the next one.
void clear_request(FcgiConnection *conn, int64_t now_ms)
{
    conn->stdin_ended = false;
    conn->answered = false;
    conn->begun_ms = now_ms;
    memset(&conn->pair, 0, sizeof conn->pair);
    release_area(conn);
    conn->params_seen = 0;
    conn->params_used = 0;
    for (int i = 0; i < FCGI_KEPT_PARAM_COUNT; i++)
        conn->param_at[i] = -1;
    conn->body_have = 0;
    conn->body_wanted = 0;
    conn->body_read = 0;
    conn->drained = 0;
}

void begin_request(FcgiConnection *conn, const FcgiEvent *event, int64_t now_ms)
{
    conn->request_id = event->request_id;
    conn->keep = (event->flags & FCGI_KEEP_CONN) != 0;
    clear_request(conn, now_ms);
    conn->phase = FCGI_PHASE_PARAMS;
}

// GET_VALUES: the names asked for that this side knows, with their values.
// A body whose pairs run past its end is malformed.
bool answer_get_values(FcgiConnection *conn, const FcgiEvent *event, const FcgiValues *values)
{
    unsigned char reply[FCGI_REPLY_MAX - FCGI_HEADER_SIZE - 8];
    size_t reply_size = 0;
    size_t at = 0;
    while (at < event->size) {
        uint32_t name_length = 0, value_length = 0;
        size_t used = fcgi_get_length(event->data + at, event->size - at, &name_length);
        if (used == 0)
            return false;
        at += used;
        used = fcgi_get_length(event->data + at, event->size - at, &value_length);
        if (used == 0)
            return false;
        at += used;
        if (name_length > event->size - at || value_length > event->size - at - name_length)
            return false;
        const char *name = reinterpret_cast<const char *>(event->data + at);
        at += name_length + value_length;

        char known[DECIMAL_TEXT_SIZE];
        size_t known_length = 0;
        if (name_length == 14 && memcmp(name, "FCGI_MAX_CONNS", 14) == 0)
            known_length = decimal_text((int32_t)values->max_conns, known);
        else if (name_length == 13 && memcmp(name, "FCGI_MAX_REQS", 13) == 0)
            known_length = decimal_text((int32_t)values->max_reqs, known);
        else if (name_length == 15 && memcmp(name, "FCGI_MPXS_CONNS", 15) == 0)
            known_length = decimal_text(0, known);
        if (known_length == 0)
            continue;
        if (reply_size + 2 + name_length + known_length > sizeof reply)
            continue; // each known name is asked once; a repeat beyond the room is left out
        reply[reply_size++] = (unsigned char)name_length;
        reply[reply_size++] = (unsigned char)known_length;
        memcpy(reply + reply_size, name, name_length);
        reply_size += name_length;
        memcpy(reply + reply_size, known, known_length);
        reply_size += known_length;
    }
    queue_record(conn, FCGI_GET_VALUES_RESULT, 0, reply, (uint16_t)reply_size);
    return true;
}

bool in_request(const FcgiConnection *conn)
{
    return conn->phase == FCGI_PHASE_PARAMS || conn->phase == FCGI_PHASE_BODY;
}

// Handles one event; gives how many bytes of a stream piece it left for
// later (a connection that waits for a large area).
size_t handle_event(FcgiConnection *conn, const FcgiEvent *event, const FcgiValues *values, int64_t now_ms)
{
    const bool ours = event->request_id == conn->request_id &&
                      (in_request(conn) || conn->phase == FCGI_PHASE_DRAIN);
    switch (event->kind) {
    case FCGI_EVENT_NONE:
        break;
    case FCGI_EVENT_MALFORMED:
        close_connection(conn);
        break;
    case FCGI_EVENT_UNKNOWN_TYPE: {
        const unsigned char body[8] = {(unsigned char)event->type, 0, 0, 0, 0, 0, 0, 0};
        queue_record(conn, FCGI_UNKNOWN_TYPE, 0, body, sizeof body);
        break;
    }
    case FCGI_EVENT_GET_VALUES:
        if (!answer_get_values(conn, event, values))
            close_connection(conn);
        break;
    case FCGI_EVENT_BEGIN:
        if (in_request(conn)) {
            // One request at a time: another id is refused and the request in
            // progress goes on; the same id again is a broken stream.
            if (event->request_id == conn->request_id)
                close_connection(conn);
            else
                queue_end_request(conn, event->request_id, FCGI_CANT_MPX_CONN);
            break;
        }
        // Between requests, or while the rest of an answered request's body
        // is dropped: a server that has its answer may go straight on.
        if (event->role != FCGI_RESPONDER) {
            queue_end_request(conn, event->request_id, FCGI_UNKNOWN_ROLE);
            conn->phase = FCGI_PHASE_IDLE;
            if ((event->flags & FCGI_KEEP_CONN) == 0 || conn->close_when_done)
                close_connection(conn);
            break;
        }
        begin_request(conn, event, now_ms);
        conn->requests++;
        break;
    case FCGI_EVENT_ABORT:
        if (!ours)
            break;
        if (in_request(conn))
            queue_end_request(conn, conn->request_id, FCGI_REQUEST_COMPLETE);
        end_request(conn);
        break;
    case FCGI_EVENT_PARAMS:
        if (!ours)
            break;
        if (conn->phase != FCGI_PHASE_PARAMS) {
            close_connection(conn); // parameters after their end
        } else {
            bool broken = false;
            size_t taken = take_params(conn, event->data, event->size, &broken);
            if (broken)
                close_connection(conn);
            else
                return event->size - taken;
        }
        break;
    case FCGI_EVENT_PARAMS_END:
        if (!ours)
            break;
        if (conn->phase != FCGI_PHASE_PARAMS || conn->pair.stage != 0 || conn->pair.length_have != 0)
            close_connection(conn); // a pair cut off by the end of the stream
        else
            params_complete(conn);
        break;
    case FCGI_EVENT_STDIN:
        if (!ours)
            break;
        if (conn->phase == FCGI_PHASE_PARAMS) {
            close_connection(conn); // a body before the parameters ended
        } else if (conn->phase == FCGI_PHASE_BODY) {
            size_t take = conn->body_wanted - conn->body_have;
            if (take > event->size)
                take = event->size;
            memcpy(conn->body + conn->body_have, event->data, take);
            conn->body_have += (uint32_t)take;
            conn->drained += (uint32_t)(event->size - take);
        } else {
            conn->drained += (uint32_t)event->size;
            if (conn->drained > (uint32_t)UNREAD_BODY_LIMIT)
                close_connection(conn);
        }
        break;
    case FCGI_EVENT_STDIN_END:
        if (!ours)
            break;
        if (conn->phase == FCGI_PHASE_PARAMS)
            close_connection(conn);
        else if (conn->phase == FCGI_PHASE_BODY)
            conn->stdin_ended = true;
        else
            end_request(conn); // the drain is over
        break;
    }
    return 0;
}

} // namespace

void fcgi_connection_init(FcgiConnection *conn, int64_t now_ms)
{
    fcgi_parser_init(&conn->parser);
    conn->phase = FCGI_PHASE_IDLE;
    conn->request_id = 0;
    conn->keep = false;
    conn->close_when_done = false;
    conn->clean_close = false;
    conn->requests = 0;
    conn->in_have = 0;
    conn->large_area = -1;
    clear_request(conn, now_ms);
    conn->out_start = 0;
    conn->out_have = 0;
}

size_t fcgi_connection_put_input(FcgiConnection *conn, const void *bytes, size_t size)
{
    size_t room = FCGI_CONN_IN_SIZE - conn->in_have;
    if (size > room)
        size = room;
    memcpy(conn->in + conn->in_have, bytes, size);
    conn->in_have += (uint32_t)size;
    return size;
}

void fcgi_connection_process(FcgiConnection *conn, Handler handler, const FcgiValues *values, int64_t now_ms)
{
    // The first byte of a record between requests starts the clock that
    // bounds a request that never completes.
    if (conn->phase == FCGI_PHASE_IDLE && fcgi_parser_at_boundary(&conn->parser) && conn->in_have > 0)
        conn->begun_ms = now_ms;
    size_t at = 0;
    while (conn->phase != FCGI_PHASE_CLOSING) {
        if (conn->waiting_for_area) {
            NameOutcome outcome = name_complete(conn);
            if (outcome == NAME_WAITS)
                break;
            if (outcome == NAME_TOO_LONG) {
                close_connection(conn);
                break;
            }
            if (conn->pair.stage == 3 && conn->pair.left == 0)
                value_complete(conn);
            continue;
        }
        if (ready_to_answer(conn)) {
            if (!make_room(conn, FCGI_ANSWER_MAX))
                break;
            answer(conn, handler);
            continue;
        }
        if (at == conn->in_have)
            break;
        if (!make_room(conn, FCGI_REPLY_MAX))
            break;
        FcgiEvent event;
        at += fcgi_parse(&conn->parser, conn->in + at, conn->in_have - at, &event);
        const size_t unused = handle_event(conn, &event, values, now_ms);
        if (unused > 0) {
            fcgi_parser_unread(&conn->parser, unused);
            at -= unused;
        }
    }
    if (conn->close_when_done && fcgi_connection_is_idle(conn) && at == conn->in_have)
        close_connection(conn, true);
    if (conn->phase == FCGI_PHASE_CLOSING) {
        conn->in_have = 0;
        return;
    }
    memmove(conn->in, conn->in + at, conn->in_have - at);
    conn->in_have -= (uint32_t)at;
}

void fcgi_connection_input_ended(FcgiConnection *conn, Handler handler, const FcgiValues *values,
                                 int64_t now_ms)
{
    fcgi_connection_process(conn, handler, values, now_ms);
    if (conn->phase == FCGI_PHASE_BODY && !conn->answered) {
        conn->stdin_ended = true;
        conn->close_when_done = true;
        if (make_room(conn, FCGI_ANSWER_MAX))
            answer(conn, handler);
    }
    if (conn->phase != FCGI_PHASE_CLOSING)
        close_connection(conn, true); // the server sends nothing more
}

const unsigned char *fcgi_connection_output(const FcgiConnection *conn, size_t *size)
{
    *size = conn->out_have;
    return conn->out + conn->out_start;
}

void fcgi_connection_sent(FcgiConnection *conn, size_t count)
{
    if (count > conn->out_have)
        count = conn->out_have;
    conn->out_start += (uint32_t)count;
    conn->out_have -= (uint32_t)count;
    if (conn->out_have == 0)
        conn->out_start = 0;
}

void fcgi_connection_release(FcgiConnection *conn)
{
    release_area(conn);
}

bool fcgi_connection_waiting(const FcgiConnection *conn)
{
    return conn->waiting_for_area;
}

unsigned fcgi_large_area_releases(void)
{
    return large_area_releases;
}

bool fcgi_connection_wants_input(const FcgiConnection *conn)
{
    return conn->phase != FCGI_PHASE_CLOSING && conn->in_have < FCGI_CONN_IN_SIZE;
}

bool fcgi_connection_is_idle(const FcgiConnection *conn)
{
    return conn->phase == FCGI_PHASE_IDLE && conn->in_have == 0 && fcgi_parser_at_boundary(&conn->parser) &&
           conn->out_have == 0;
}

bool fcgi_connection_closes_cleanly(const FcgiConnection *conn)
{
    return conn->phase == FCGI_PHASE_CLOSING && conn->clean_close;
}

bool fcgi_connection_is_closing(const FcgiConnection *conn)
{
    return conn->phase == FCGI_PHASE_CLOSING;
}

void fcgi_connection_stop(FcgiConnection *conn)
{
    conn->close_when_done = true;
    if (conn->phase == FCGI_PHASE_IDLE || conn->phase == FCGI_PHASE_DRAIN) {
        if (fcgi_connection_is_idle(conn))
            close_connection(conn, true);
    }
}

bool fcgi_connection_expired(const FcgiConnection *conn, int64_t now_ms, int64_t timeout_ms)
{
    if (fcgi_connection_is_idle(conn) && conn->requests > 0)
        return false; // a kept connection between requests is the server's to keep
    return now_ms - conn->begun_ms > timeout_ms;
}
