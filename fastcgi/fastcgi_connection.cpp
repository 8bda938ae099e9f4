#include "fastcgi_connection.h"

#include "unread_input.h"

#include <stdio.h>
#include <string.h>

namespace {

// The largest GET_VALUES_RESULT content: what fits one reply with its header
// and the most padding.
enum { GET_VALUES_REPLY_MAX = FCGI_REPLY_MAX - FCGI_HEADER_SIZE - 7 };
static_assert(FCGI_HEADER_SIZE + 8 <= FCGI_REPLY_MAX, "END_REQUEST and UNKNOWN_TYPE are replies");

// ---- the large parameter areas ---------------------------------------------

void release_area(FcgiConnection *conn, FcgiAreas *areas)
{
    if (conn->large_area >= 0) {
        areas->taken[conn->large_area] = false;
        areas->releases++;
    }
    conn->large_area = -1;
    conn->params = conn->own_params;
}

uint32_t params_room(const FcgiConnection *conn)
{
    return conn->large_area >= 0 ? FCGI_LARGE_AREA_SIZE : FCGI_PARAMS_AREA;
}

// Moves the kept parameters to a free large area; gives false when none is free.
bool take_large_area(FcgiConnection *conn, FcgiAreas *areas)
{
    for (int i = 0; i < FCGI_LARGE_AREAS; i++) {
        if (areas->taken[i])
            continue;
        areas->taken[i] = true;
        memcpy(areas->area[i], conn->own_params, conn->params_used);
        conn->large_area = i;
        conn->params = areas->area[i];
        return true;
    }
    return false;
}

// ---- output --------------------------------------------------------------

// Whether `size` bytes fit behind the queued output, moving what is queued to
// the front when that makes them fit.
bool has_room(FcgiConnection *conn, size_t size)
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

bool in_request(const FcgiConnection *conn)
{
    return conn->phase == FCGI_PHASE_PARAMS || conn->phase == FCGI_PHASE_BODY;
}

// Closes the connection; a request it ends unanswered is counted by why.
void close_connection(FcgiConnection *conn, FcgiCloseReason reason, const FcgiService *service)
{
    if (conn->phase != FCGI_PHASE_CLOSING) {
        if (reason == FCGI_CLOSE_MALFORMED)
            fcgi_count_request(service->slot, FCGI_OUTCOME_MALFORMED);
        else if (in_request(conn))
            fcgi_count_request(service->slot, reason == FCGI_CLOSE_BOUND ? FCGI_OUTCOME_REFUSED : FCGI_OUTCOME_ABORTED);
    }
    conn->phase = FCGI_PHASE_CLOSING;
    conn->close_reason = reason;
    release_area(conn, service->areas);
}

// Queues one record of `size` bytes of content. The room was made before the
// event that queues it (FCGI_REPLY_MAX, or FCGI_ANSWER_MAX for an answer), so
// a record that does not fit is a fault of the responder's own: the
// connection closes, and the loop says so, rather than lose the record.
void queue_record(FcgiConnection *conn, const FcgiService *service, unsigned type, uint16_t id, const unsigned char *content,
                  uint16_t size)
{
    if (conn->phase == FCGI_PHASE_CLOSING && conn->close_reason == FCGI_CLOSE_OVERFLOW)
        return; // nothing goes out behind a record that was not queued
    if (!has_room(conn, (size_t)FCGI_HEADER_SIZE + size + 7)) {
        close_connection(conn, FCGI_CLOSE_OVERFLOW, service);
        return;
    }
    unsigned char *at = out_end(conn);
    unsigned padding = fcgi_put_header(at, type, id, size);
    if (size > 0)
        memcpy(at + FCGI_HEADER_SIZE, content, size);
    memset(at + FCGI_HEADER_SIZE + size, 0, padding);
    conn->out_have += FCGI_HEADER_SIZE + size + padding;
}

void queue_end_request(FcgiConnection *conn, const FcgiService *service, uint16_t id, unsigned protocol_status)
{
    const unsigned char body[8] = {0, 0, 0, 0, (unsigned char)protocol_status, 0, 0, 0};
    queue_record(conn, service, FCGI_END_REQUEST, id, body, sizeof body);
}

// The request in progress is over, answered or aborted.
void end_request(FcgiConnection *conn, const FcgiService *service, int64_t now_ms)
{
    release_area(conn, service->areas);
    conn->phase = FCGI_PHASE_IDLE; // no request is left for a close to end
    if (!conn->keep || conn->input_ended) {
        close_connection(conn, FCGI_CLOSE_DONE, service);
        return;
    }
    conn->phase = FCGI_PHASE_IDLE;
    conn->since_ms = now_ms;
}

// ---- the request source and response sink the handler sees -----------------

const char *connection_param(void *context, const char *name)
{
    const FcgiConnection *conn = static_cast<const FcgiConnection *>(context);
    for (int i = 0; i < REQUEST_PARAM_COUNT; i++)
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
    size_t have;
    bool overflowed;
};

void answer_write(void *context, const char *bytes, size_t size)
{
    AnswerSink *sink = static_cast<AnswerSink *>(context);
    if (size > FCGI_ANSWER_CONTENT_MAX - sink->have) {
        sink->overflowed = true; // a handler writes at most the header block and 8191 bytes
        size = FCGI_ANSWER_CONTENT_MAX - sink->have;
    }
    memcpy(sink->content + sink->have, bytes, size);
    sink->have += size;
}

// One of the parameters the responder reads for itself, or nullptr.
const char *own_param(const FcgiConnection *conn, int which)
{
    const int32_t at = conn->param_at[REQUEST_PARAM_COUNT + which];
    return at < 0 ? nullptr : conn->params + at;
}

bool own_paths_on(const FcgiService *service)
{
    return service->paths != nullptr && service->metrics != nullptr && service->slot != nullptr &&
           (service->paths->status[0] != '\0' || service->paths->ping[0] != '\0');
}

enum OwnAnswer { OWN_NONE, OWN_STATUS, OWN_PING };

// Whether the request names the status or the ping path: its SCRIPT_NAME,
// or its DOCUMENT_URI when it has none.
OwnAnswer own_answer(const FcgiConnection *conn, const FcgiService *service)
{
    if (!own_paths_on(service))
        return OWN_NONE;
    const char *path = own_param(conn, 0);
    if (path == nullptr)
        path = own_param(conn, 1);
    if (path == nullptr)
        return OWN_NONE;
    if (service->paths->status[0] != '\0' && strcmp(path, service->paths->status) == 0)
        return OWN_STATUS;
    if (service->paths->ping[0] != '\0' && strcmp(path, service->paths->ping) == 0)
        return OWN_PING;
    return OWN_NONE;
}

// Runs the handler, or writes the status or ping answer, and queues it:
// STDOUT, the empty STDOUT record, END_REQUEST. The caller has made
// FCGI_ANSWER_MAX bytes of room.
void answer(FcgiConnection *conn, const FcgiService *service, int64_t now_ms)
{
    unsigned char *header = out_end(conn);
    AnswerSink sink = {header + FCGI_HEADER_SIZE, 0, false};
    conn->body_read = 0;
    const OwnAnswer own = own_answer(conn, service);
    if (own == OWN_NONE) {
        const RequestSource source = {connection_param, connection_body, conn};
        const ResponseSink response = {answer_write, &sink};
        service->handler(&source, &response);
    } else {
        fcgi_count(&service->slot->status_answers);
        char *into = reinterpret_cast<char *>(sink.content);
        sink.have = own == OWN_STATUS
                        ? fcgi_metrics_status(service->metrics, own_param(conn, 2), into, FCGI_ANSWER_CONTENT_MAX)
                        : fcgi_metrics_ping(into, FCGI_ANSWER_CONTENT_MAX);
    }
    release_area(conn, service->areas); // the parameters are no longer needed
    if (sink.overflowed) {
        close_connection(conn, FCGI_CLOSE_OVERFLOW, service);
        return;
    }
    if (sink.have > 0) {
        unsigned padding = fcgi_put_header(header, FCGI_STDOUT, conn->request_id, (uint16_t)sink.have);
        memset(header + FCGI_HEADER_SIZE + sink.have, 0, padding);
        conn->out_have += (uint32_t)(FCGI_HEADER_SIZE + sink.have + padding);
    }
    queue_record(conn, service, FCGI_STDOUT, conn->request_id, nullptr, 0);
    queue_end_request(conn, service, conn->request_id, FCGI_REQUEST_COMPLETE);
    if (conn->phase == FCGI_PHASE_CLOSING)
        return;
    if (own == OWN_NONE)
        fcgi_count_answer(service->slot, conn->began_ns);
    conn->phase = FCGI_PHASE_DRAIN; // answered: a close from here on ends no request
    // The answer is queued whether or not the rest of the body has come;
    // what comes of it after is read and dropped, so that a connection not
    // kept closes only once the server has sent everything (closing on
    // unread input would reset it) and a kept one is ready for the next
    // request. A server that never ends the stream of a connection it does
    // not keep (cgi-fcgi without a body) closes it itself after the answer.
    // (Before the answer at most one piece of input has been dropped: the
    // bound on what is dropped is met in the drain.)
    if (conn->stdin_ended)
        end_request(conn, service, now_ms);
}

bool ready_to_answer(const FcgiConnection *conn)
{
    return conn->phase == FCGI_PHASE_BODY && (conn->body_have >= conn->body_wanted || conn->stdin_ended);
}

// ---- parameters ----------------------------------------------------------

// The name of the pair being read is complete: picks the slot its value goes
// to. Gives false when the value is too long for any area.
bool name_complete(FcgiConnection *conn, bool keep_own)
{
    FcgiNameValue *pair = &conn->pair;
    pair->slot = -1;
    if (pair->name_length < sizeof pair->name) {
        for (int i = 0; i < FCGI_KEPT_PARAM_COUNT; i++) {
            if (i >= REQUEST_PARAM_COUNT && !keep_own)
                break;
            const char *kept = i < REQUEST_PARAM_COUNT ? REQUEST_PARAM_NAMES[i]
                                                       : FCGI_OWN_PARAM_NAMES[i - REQUEST_PARAM_COUNT];
            if (strlen(kept) == pair->name_length && memcmp(kept, pair->name, pair->name_length) == 0 &&
                conn->param_at[i] < 0)
                pair->slot = i;
        }
    }
    // The responder's own values are kept only where they fit at once.
    if (pair->slot >= REQUEST_PARAM_COUNT &&
        (pair->value_length >= FCGI_OWN_PARAM_MAX || pair->value_length >= params_room(conn) - conn->params_used))
        pair->slot = -1;
    pair->left = pair->value_length;
    if (pair->slot >= 0 && pair->value_length >= params_room(conn) - conn->params_used) {
        if (conn->large_area >= 0 || pair->value_length >= FCGI_LARGE_AREA_SIZE - conn->params_used)
            return false;
        pair->stage = FCGI_PAIR_AREA;
        return true;
    }
    pair->stage = FCGI_PAIR_VALUE;
    return true;
}

// Starts the value of the pair whose name is in: its room is there now.
void value_begins(FcgiConnection *conn)
{
    FcgiNameValue *pair = &conn->pair;
    if (pair->slot >= 0)
        conn->param_at[pair->slot] = (int32_t)conn->params_used;
    pair->stage = FCGI_PAIR_VALUE;
}

void value_complete(FcgiConnection *conn)
{
    if (conn->pair.slot >= 0)
        conn->params[conn->params_used++] = '\0';
    conn->pair.stage = FCGI_PAIR_NAME_LENGTH;
    conn->pair.length_have = 0;
}

// A piece of the PARAMS stream. Pairs may be cut anywhere, lengths included.
// Gives how many bytes it took: fewer than `size` when a value now waits for
// a large area; sets `broken` when the stream passes a bound.
size_t take_params(FcgiConnection *conn, const unsigned char *data, size_t size, bool keep_own, bool *broken)
{
    *broken = false;
    FcgiNameValue *pair = &conn->pair;
    size_t at = 0;
    while (at < size && pair->stage != FCGI_PAIR_AREA) {
        if (pair->stage == FCGI_PAIR_NAME_LENGTH || pair->stage == FCGI_PAIR_VALUE_LENGTH) {
            pair->length_bytes[pair->length_have++] = data[at++];
            if (pair->length_have == 1 && (pair->length_bytes[0] & 0x80) != 0)
                continue;
            if (pair->length_have > 1 && pair->length_have < 4)
                continue;
            uint32_t length = 0;
            fcgi_get_length(pair->length_bytes, pair->length_have, &length);
            pair->length_have = 0;
            if (pair->stage == FCGI_PAIR_NAME_LENGTH) {
                pair->name_length = length;
                pair->stage = FCGI_PAIR_VALUE_LENGTH;
                continue;
            }
            pair->value_length = length;
            pair->stage = FCGI_PAIR_NAME;
            pair->name_have = 0;
            pair->left = pair->name_length;
        } else if (pair->stage == FCGI_PAIR_NAME) {
            size_t take = size - at < pair->left ? size - at : pair->left;
            if (pair->name_have < sizeof pair->name) {
                const size_t room = sizeof pair->name - pair->name_have;
                memcpy(pair->name + pair->name_have, data + at, take < room ? take : room);
            }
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
        if (pair->stage == FCGI_PAIR_NAME && pair->left == 0) {
            if (!name_complete(conn, keep_own)) {
                *broken = true;
                return at;
            }
            if (pair->stage == FCGI_PAIR_VALUE)
                value_begins(conn);
        }
        if (pair->stage == FCGI_PAIR_VALUE && pair->left == 0)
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

// What one request leaves on its connection, made new for the next one. A
// large area it held has been given back.
void clear_request(FcgiConnection *conn)
{
    conn->stdin_ended = false;
    memset(&conn->pair, 0, sizeof conn->pair);
    conn->pair.stage = FCGI_PAIR_NAME_LENGTH;
    conn->params_seen = 0;
    conn->params_used = 0;
    for (int i = 0; i < FCGI_KEPT_PARAM_COUNT; i++)
        conn->param_at[i] = -1;
    conn->body_have = 0;
    conn->body_wanted = 0;
    conn->body_read = 0;
    conn->drained = 0;
}

// GET_VALUES: the names asked for that this side knows, with their values.
// A body whose pairs run past its end is malformed.
bool answer_get_values(FcgiConnection *conn, const FcgiEvent *event, const FcgiService *service)
{
    unsigned char reply[GET_VALUES_REPLY_MAX];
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

        unsigned value = 0;
        if (name_length == 14 && memcmp(name, "FCGI_MAX_CONNS", 14) == 0)
            value = service->values.max_conns;
        else if (name_length == 13 && memcmp(name, "FCGI_MAX_REQS", 13) == 0)
            value = service->values.max_reqs;
        else if (name_length == 15 && memcmp(name, "FCGI_MPXS_CONNS", 15) == 0)
            value = 0;
        else
            continue;
        char known[12];
        const int known_length = snprintf(known, sizeof known, "%u", value);
        if (reply_size + 2 + name_length + (size_t)known_length > sizeof reply)
            continue; // each known name is asked once; a repeat beyond the room is left out
        reply[reply_size++] = (unsigned char)name_length;
        reply[reply_size++] = (unsigned char)known_length;
        memcpy(reply + reply_size, name, name_length);
        reply_size += name_length;
        memcpy(reply + reply_size, known, (size_t)known_length);
        reply_size += (size_t)known_length;
    }
    queue_record(conn, service, FCGI_GET_VALUES_RESULT, 0, reply, (uint16_t)reply_size);
    return true;
}

// Handles one event; gives how many bytes of a stream piece it left for
// later (a value that waits for a large area).
size_t handle_event(FcgiConnection *conn, const FcgiEvent *event, const FcgiService *service, int64_t now_ms)
{
    FcgiAreas *areas = service->areas;
    const bool ours = event->request_id == conn->request_id &&
                      (in_request(conn) || conn->phase == FCGI_PHASE_DRAIN);
    switch (event->kind) {
    case FCGI_EVENT_NONE:
        break;
    case FCGI_EVENT_MALFORMED:
        close_connection(conn, FCGI_CLOSE_MALFORMED, service);
        break;
    case FCGI_EVENT_UNKNOWN_TYPE: {
        const unsigned char body[8] = {(unsigned char)event->type, 0, 0, 0, 0, 0, 0, 0};
        queue_record(conn, service, FCGI_UNKNOWN_TYPE, 0, body, sizeof body);
        break;
    }
    case FCGI_EVENT_GET_VALUES:
        if (!answer_get_values(conn, event, service))
            close_connection(conn, FCGI_CLOSE_MALFORMED, service);
        break;
    case FCGI_EVENT_BEGIN:
        if (in_request(conn)) {
            // One request at a time: another id is refused and the request in
            // progress goes on; the same id again is a broken stream.
            if (event->request_id == conn->request_id) {
                close_connection(conn, FCGI_CLOSE_MALFORMED, service);
            } else {
                fcgi_count_request(service->slot, FCGI_OUTCOME_REFUSED);
                queue_end_request(conn, service, event->request_id, FCGI_CANT_MPX_CONN);
            }
            break;
        }
        // Between requests, or while the rest of an answered request's body
        // is dropped: a server that has its answer may go straight on.
        conn->request_id = event->request_id;
        conn->keep = (event->flags & FCGI_KEEP_CONN) != 0;
        release_area(conn, areas);
        clear_request(conn);
        if (event->role != FCGI_RESPONDER) {
            fcgi_count_request(service->slot, FCGI_OUTCOME_REFUSED);
            queue_end_request(conn, service, event->request_id, FCGI_UNKNOWN_ROLE);
            if (conn->phase != FCGI_PHASE_CLOSING)
                end_request(conn, service, now_ms);
            break;
        }
        conn->phase = FCGI_PHASE_PARAMS;
        if (SUMORA_FCGI_METRICS && service->slot != nullptr)
            conn->began_ns = fcgi_metrics_now_ns();
        break;
    case FCGI_EVENT_ABORT:
        if (!ours)
            break;
        if (in_request(conn)) {
            fcgi_count_request(service->slot, FCGI_OUTCOME_ABORTED);
            queue_end_request(conn, service, conn->request_id, FCGI_REQUEST_COMPLETE);
        }
        if (conn->phase != FCGI_PHASE_CLOSING)
            end_request(conn, service, now_ms);
        break;
    case FCGI_EVENT_PARAMS:
        if (!ours)
            break;
        if (conn->phase != FCGI_PHASE_PARAMS) {
            close_connection(conn, FCGI_CLOSE_MALFORMED, service); // parameters after their end
        } else {
            bool broken = false;
            size_t taken = take_params(conn, event->data, event->size, own_paths_on(service), &broken);
            if (broken)
                close_connection(conn, FCGI_CLOSE_BOUND, service);
            else
                return event->size - taken;
        }
        break;
    case FCGI_EVENT_PARAMS_END:
        if (!ours)
            break;
        if (conn->phase != FCGI_PHASE_PARAMS || conn->pair.stage != FCGI_PAIR_NAME_LENGTH ||
            conn->pair.length_have != 0)
            close_connection(conn, FCGI_CLOSE_MALFORMED, service); // a pair cut off by the end of the stream
        else
            params_complete(conn);
        break;
    case FCGI_EVENT_STDIN:
        if (!ours)
            break;
        if (conn->phase == FCGI_PHASE_PARAMS) {
            close_connection(conn, FCGI_CLOSE_MALFORMED, service); // a body before the parameters ended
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
                close_connection(conn, FCGI_CLOSE_BOUND, service);
        }
        break;
    case FCGI_EVENT_STDIN_END:
        if (!ours)
            break;
        if (conn->phase == FCGI_PHASE_PARAMS)
            close_connection(conn, FCGI_CLOSE_MALFORMED, service);
        else if (conn->phase == FCGI_PHASE_BODY)
            conn->stdin_ended = true;
        else
            end_request(conn, service, now_ms); // the drain is over
        break;
    }
    return 0;
}

bool between_requests(const FcgiConnection *conn)
{
    return conn->phase == FCGI_PHASE_IDLE && fcgi_parser_at_boundary(&conn->parser) && conn->in_have == 0;
}

// Every byte the server sent has been taken and no more will come: a request
// whose parameters are in is answered with the body it has; anything else
// ends here.
void after_last_byte(FcgiConnection *conn, const FcgiService *service)
{
    if (conn->phase == FCGI_PHASE_BODY)
        conn->stdin_ended = true;
    else
        close_connection(conn, FCGI_CLOSE_DONE, service);
}

} // namespace

void fcgi_areas_init(FcgiAreas *areas)
{
    for (int i = 0; i < FCGI_LARGE_AREAS; i++)
        areas->taken[i] = false;
    areas->releases = 0;
}

void fcgi_connection_init(FcgiConnection *conn, int64_t now_ms)
{
    fcgi_parser_init(&conn->parser);
    conn->phase = FCGI_PHASE_IDLE;
    conn->close_reason = FCGI_CLOSE_DONE;
    conn->request_id = 0;
    conn->keep = false;
    conn->input_ended = false;
    conn->stopping = false;
    conn->first_record_in = false;
    conn->since_ms = now_ms;
    conn->began_ns = 0;
    conn->in_have = 0;
    conn->out_start = 0;
    conn->out_have = 0;
    conn->large_area = -1;
    conn->params = conn->own_params;
    clear_request(conn);
}

unsigned char *fcgi_connection_input_room(FcgiConnection *conn, size_t *size)
{
    *size = FCGI_CONN_IN_SIZE - conn->in_have;
    return conn->in + conn->in_have;
}

void fcgi_connection_received(FcgiConnection *conn, size_t count, int64_t now_ms)
{
    if (count == 0)
        return;
    // The first byte of a request starts the clock that bounds it; until
    // the first record is in, the connection's own start does.
    if (conn->first_record_in && between_requests(conn))
        conn->since_ms = now_ms;
    conn->in_have += (uint32_t)count;
}

size_t fcgi_connection_put_input(FcgiConnection *conn, const void *bytes, size_t size, int64_t now_ms)
{
    size_t room = 0;
    unsigned char *into = fcgi_connection_input_room(conn, &room);
    if (size > room)
        size = room;
    memcpy(into, bytes, size);
    fcgi_connection_received(conn, size, now_ms);
    return size;
}

void fcgi_connection_input_ended(FcgiConnection *conn)
{
    conn->input_ended = true;
}

void fcgi_connection_stop(FcgiConnection *conn)
{
    conn->stopping = true;
}

FcgiNext fcgi_connection_process(FcgiConnection *conn, const FcgiService *service, int64_t now_ms)
{
    FcgiAreas *areas = service->areas;
    size_t at = 0;
    FcgiNext next = FCGI_NEXT_READ;
    for (;;) {
        if (conn->phase == FCGI_PHASE_CLOSING) {
            next = FCGI_NEXT_CLOSE;
            break;
        }
        if (conn->pair.stage == FCGI_PAIR_AREA) {
            if (!take_large_area(conn, areas)) {
                next = FCGI_NEXT_WAIT_AREA;
                break;
            }
            value_begins(conn);
            if (conn->pair.left == 0)
                value_complete(conn);
        }
        if (ready_to_answer(conn)) {
            if (!has_room(conn, FCGI_ANSWER_MAX)) {
                next = FCGI_NEXT_WRITE;
                break;
            }
            answer(conn, service, now_ms);
            continue;
        }
        if (at == conn->in_have) {
            if (conn->input_ended && conn->phase != FCGI_PHASE_CLOSING) {
                after_last_byte(conn, service);
                continue;
            }
            if (conn->stopping && conn->first_record_in && conn->phase == FCGI_PHASE_IDLE &&
                fcgi_parser_at_boundary(&conn->parser)) {
                close_connection(conn, FCGI_CLOSE_DONE, service);
                continue;
            }
            break;
        }
        if (!has_room(conn, FCGI_REPLY_MAX)) {
            next = FCGI_NEXT_WRITE;
            break;
        }
        FcgiEvent event;
        at += fcgi_parse(&conn->parser, conn->in + at, conn->in_have - at, &event);
        const size_t unused = handle_event(conn, &event, service, now_ms);
        if (unused > 0) {
            fcgi_parser_unread(&conn->parser, unused);
            at -= unused;
        }
        if (fcgi_parser_at_boundary(&conn->parser))
            conn->first_record_in = true;
    }
    if (conn->phase == FCGI_PHASE_CLOSING) {
        conn->in_have = 0;
        return next;
    }
    memmove(conn->in, conn->in + at, conn->in_have - at);
    conn->in_have -= (uint32_t)at;
    return next;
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

void fcgi_connection_release(FcgiConnection *conn, FcgiAreas *areas)
{
    release_area(conn, areas);
}

bool fcgi_connection_in_request(const FcgiConnection *conn)
{
    return in_request(conn);
}

bool fcgi_connection_is_idle(const FcgiConnection *conn)
{
    return conn->first_record_in && between_requests(conn) && conn->out_have == 0;
}

bool fcgi_connection_expired(const FcgiConnection *conn, int64_t now_ms)
{
    if (!conn->first_record_in && conn->phase != FCGI_PHASE_CLOSING)
        return now_ms - conn->since_ms > FCGI_FIRST_RECORD_TIMEOUT_MS;
    if (fcgi_connection_is_idle(conn))
        return false; // a kept connection between requests is the server's to keep
    return now_ms - conn->since_ms > FCGI_REQUEST_TIMEOUT_MS;
}
