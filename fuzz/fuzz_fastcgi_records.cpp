// The FastCGI record parser and connection state machine over arbitrary
// bytes: several connections of one process, their input interleaved and
// cut at arbitrary points, answered by a real program's handler. Nothing may
// crash or reach outside its buffers (ASan, UBSan), and everything a
// connection sends must be well formed: whole version-1 records of the types
// a responder sends, padded to 8 bytes, an END_REQUEST after each answer,
// never more output queued than the connection's buffer holds.
//
// Input: a first byte picking the program and the number of connections
// (1 to 4), then steps of a control byte (connection, piece length 1 to 64,
// whether the output is taken now) and the piece's bytes.
#include "fastcgi_connection.h"
#include "handlers.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void require(bool holds)
{
    if (!holds)
        abort();
}

const Handler HANDLERS[] = {sumbare_query, sumbare_body, sumbare_either, sumpage_query, sumpage_body};
const FcgiValues VALUES = {256, 256};
enum { CONNECTIONS = 4 };

FcgiConnection connections[CONNECTIONS];

// What one connection has sent so far, checked record by record.
struct Sent {
    std::string bytes;
    bool in_answer = false; // STDOUT content sent, END_REQUEST not yet
    unsigned answer_id = 0;
};

void check_records(Sent &sent)
{
    while (sent.bytes.size() >= 8) {
        const auto *h = reinterpret_cast<const unsigned char *>(sent.bytes.data());
        const size_t length = (size_t{h[4]} << 8) | h[5];
        const size_t total = 8 + length + h[6];
        if (sent.bytes.size() < total)
            return;
        require(h[0] == 1);
        require(total % 8 == 0);
        require(h[7] == 0);
        const unsigned type = h[1];
        const unsigned id = (unsigned{h[2]} << 8) | h[3];
        for (size_t i = 8 + length; i < total; i++)
            require(sent.bytes[i] == '\0');
        switch (type) {
        case 6: // STDOUT: the answer of one request, then its end
            require(id != 0);
            require(!sent.in_answer || sent.answer_id == id);
            sent.in_answer = true;
            sent.answer_id = id;
            break;
        case 3: // END_REQUEST
            require(id != 0 && length == 8);
            require(h[12] == 0 || h[12] == 1 || h[12] == 3);
            if (sent.in_answer && sent.answer_id == id)
                sent.in_answer = false;
            else
                require(h[12] != 0 || !sent.in_answer); // an abort's end, or another id's refusal
            break;
        case 10: // GET_VALUES_RESULT
        case 11: // UNKNOWN_TYPE
            require(id == 0);
            require(type != 11 || length == 8);
            break;
        default:
            abort();
        }
        sent.bytes.erase(0, total);
    }
}

void take_output(FcgiConnection *conn, Sent &sent)
{
    size_t size = 0;
    const unsigned char *bytes = fcgi_connection_output(conn, &size);
    require(size <= FCGI_CONN_OUT_SIZE);
    sent.bytes.append(reinterpret_cast<const char *>(bytes), size);
    fcgi_connection_sent(conn, size);
    check_records(sent);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const Handler handler = HANDLERS[(data[0] & 0x0f) % 5];
    const unsigned count = 1u + (data[0] >> 4) % CONNECTIONS;
    Sent sent[CONNECTIONS];
    for (unsigned i = 0; i < count; i++)
        fcgi_connection_init(&connections[i], 0);
    size_t at = 1;
    int64_t now = 0;
    while (at < size) {
        const unsigned control = data[at++];
        FcgiConnection *conn = &connections[control % count];
        Sent &out = sent[control % count];
        size_t piece = 1 + ((control >> 2) & 0x3f);
        if (piece > size - at)
            piece = size - at;
        // The loop reads only what the buffer has room for; the rest of the
        // piece is dropped here, as if it came later and was lost.
        if (fcgi_connection_wants_input(conn))
            fcgi_connection_put_input(conn, data + at, piece);
        at += piece;
        fcgi_connection_process(conn, handler, &VALUES, now++);
        if ((control & 0x80) != 0 || fcgi_connection_is_closing(conn))
            take_output(conn, out);
    }
    for (unsigned i = 0; i < count; i++) {
        take_output(&connections[i], sent[i]);
        fcgi_connection_input_ended(&connections[i], handler, &VALUES, now);
        require(fcgi_connection_is_closing(&connections[i]));
        take_output(&connections[i], sent[i]);
        require(!sent[i].in_answer); // every answer begun was ended
        fcgi_connection_release(&connections[i]);
    }
    return 0;
}
