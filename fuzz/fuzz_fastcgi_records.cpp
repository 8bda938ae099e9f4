// The FastCGI record parser and connection state machine over arbitrary
// bytes: several connections of one process sharing its large parameter
// areas, driven as the event loop drives them (input only when a connection
// asks to read, run again only when it asked to), their input interleaved
// and cut at arbitrary points, servers that stop reading, end their input
// mid-stream, a clock that passes the time bounds, and a stop, answered by a
// real program's handler. Nothing may crash or reach outside its buffers
// (ASan, UBSan), and everything a connection sends must be well formed:
// whole version-1 records of the types a responder sends, padded to 8
// bytes, an END_REQUEST after each answer, never more output queued than the
// connection's buffer holds, never an answer too large for its room.
//
// Input: a first byte, bits 0-2 the program, bits 3-4 the number of
// connections (5 to 8: more than the large areas, so that one waits); then
// steps of a control byte: bits 0-2 the connection, bits 3-5 the action
// (0-3: its server sends bytes; 4: its server reads again; 5: its server
// stops reading; 6: its server ends its input; 7: the clock moves, or at
// bit 6 set the stop begins), bits 6-7 a size class for what is sent. A
// send takes a length byte (1 to 256 times 1, 4, 16 or 64) and that many
// bytes; the clock takes a byte of quarter seconds.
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
enum { MAX_CONNECTIONS = 8 };

FcgiConnection connections[MAX_CONNECTIONS];
FcgiAreas areas;

// One connection as the loop and its server see it.
struct Peer {
    FcgiNext next = FCGI_NEXT_READ;
    bool open = false;
    bool server_reads = true;
    bool input_ended = false;  // the server has ended its side
    bool end_delivered = false;
    std::string pending;       // sent, not yet read by the connection
    std::string sent;          // what the connection sent, checked record by record
    bool in_answer = false;    // STDOUT content sent, END_REQUEST not yet
    unsigned answer_id = 0;
};

struct Run {
    FcgiService service;
    Peer peers[MAX_CONNECTIONS];
    unsigned count = 0;
    int64_t now = 0;
    bool stopping = false;
    unsigned releases_seen = 0;
};

void check_records(Peer &peer)
{
    while (peer.sent.size() >= 8) {
        const auto *h = reinterpret_cast<const unsigned char *>(peer.sent.data());
        const size_t length = (size_t{h[4]} << 8) | h[5];
        const size_t total = 8 + length + h[6];
        if (peer.sent.size() < total)
            return;
        require(h[0] == 1);
        require(total % 8 == 0);
        require(h[7] == 0);
        const unsigned type = h[1];
        const unsigned id = (unsigned{h[2]} << 8) | h[3];
        for (size_t i = 8 + length; i < total; i++)
            require(peer.sent[i] == '\0');
        switch (type) {
        case 6: // STDOUT: the answer of one request, then its end
            require(id != 0);
            require(!peer.in_answer || peer.answer_id == id);
            peer.in_answer = true;
            peer.answer_id = id;
            break;
        case 3: // END_REQUEST
            require(id != 0 && length == 8);
            require(h[12] == 0 || h[12] == 1 || h[12] == 3);
            if (peer.in_answer && peer.answer_id == id)
                peer.in_answer = false;
            else
                require(h[12] != 0 || !peer.in_answer); // an abort's end, or another id's refusal
            break;
        case 10: // GET_VALUES_RESULT
        case 11: // UNKNOWN_TYPE
            require(id == 0);
            require(type != 11 || length == 8);
            break;
        default:
            abort();
        }
        peer.sent.erase(0, total);
    }
}

void open_connection(Run &run, unsigned i)
{
    fcgi_connection_init(&connections[i], run.now);
    run.peers[i] = Peer();
    run.peers[i].open = true;
}

// The loop closes the connection; a new one takes its place unless the
// stop has begun.
void close_connection(Run &run, unsigned i)
{
    Peer &peer = run.peers[i];
    require(connections[i].phase != FCGI_PHASE_CLOSING || connections[i].close_reason != FCGI_CLOSE_OVERFLOW);
    fcgi_connection_release(&connections[i], &areas);
    if (peer.next == FCGI_NEXT_CLOSE && peer.server_reads)
        require(!peer.in_answer); // an answer begun was sent whole
    peer.open = false;
    if (!run.stopping)
        open_connection(run, i);
}

void take_output(Peer &peer, FcgiConnection *conn)
{
    size_t size = 0;
    const unsigned char *bytes = fcgi_connection_output(conn, &size);
    require(size <= FCGI_CONN_OUT_SIZE);
    if (!peer.server_reads)
        return;
    peer.sent.append(reinterpret_cast<const char *>(bytes), size);
    fcgi_connection_sent(conn, size);
    check_records(peer);
}

void run_connection(Run &run, unsigned i)
{
    run.peers[i].next = fcgi_connection_process(&connections[i], &run.service, run.now);
}

// What the loop does after each step of a connection: send, run again while
// it waits only for its output, read while it asks to, close when it says.
void pump(Run &run, unsigned i)
{
    Peer &peer = run.peers[i];
    FcgiConnection *conn = &connections[i];
    for (int round = 0; round < 100000 && peer.open; round++) {
        take_output(peer, conn);
        size_t queued = 0;
        fcgi_connection_output(conn, &queued);
        if (peer.next == FCGI_NEXT_WRITE && queued == 0) {
            run_connection(run, i);
        } else if (peer.next == FCGI_NEXT_CLOSE && queued == 0) {
            close_connection(run, i);
            return;
        } else if (peer.next == FCGI_NEXT_READ && !peer.pending.empty()) {
            const size_t put = fcgi_connection_put_input(conn, peer.pending.data(), peer.pending.size(), run.now);
            require(put > 0);
            peer.pending.erase(0, put);
            run_connection(run, i);
        } else if (peer.next == FCGI_NEXT_READ && peer.input_ended && !peer.end_delivered) {
            peer.end_delivered = true;
            fcgi_connection_input_ended(conn);
            run_connection(run, i);
        } else {
            return;
        }
    }
}

// A large area given back: the loop runs every connection that waits for one.
void run_waiting(Run &run)
{
    while (run.releases_seen != areas.releases) {
        run.releases_seen = areas.releases;
        for (unsigned i = 0; i < run.count; i++) {
            if (run.peers[i].open && run.peers[i].next == FCGI_NEXT_WAIT_AREA) {
                run_connection(run, i);
                pump(run, i);
            }
        }
    }
}

void begin_stop(Run &run)
{
    run.stopping = true;
    for (unsigned i = 0; i < run.count; i++) {
        Peer &peer = run.peers[i];
        if (!peer.open)
            continue;
        fcgi_connection_stop(&connections[i]);
        if (fcgi_connection_is_idle(&connections[i]) && !peer.pending.empty())
            continue; // its next request is on its way: read and answered first
        run_connection(run, i);
        pump(run, i);
    }
}

void sweep(Run &run)
{
    for (unsigned i = 0; i < run.count; i++)
        if (run.peers[i].open && fcgi_connection_expired(&connections[i], run.now))
            close_connection(run, i);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    static Run run;
    run = Run();
    fcgi_areas_init(&areas);
    run.service = {HANDLERS[(data[0] & 0x07) % 5], {256, 256}, &areas};
    run.count = 5 + ((data[0] >> 3) & 0x03);
    for (unsigned i = 0; i < run.count; i++)
        open_connection(run, i);
    size_t at = 1;
    while (at < size) {
        const unsigned control = data[at++];
        const unsigned i = (control & 0x07) % run.count;
        const unsigned action = (control >> 3) & 0x07;
        const unsigned size_class = control >> 6;
        Peer &peer = run.peers[i];
        if (action <= 3) {
            if (at == size)
                break;
            size_t length = (1 + (size_t)data[at++]) << (2 * size_class);
            if (length > size - at)
                length = size - at;
            if (peer.open && !peer.input_ended)
                peer.pending.append(reinterpret_cast<const char *>(data + at), length);
            at += length;
        } else if (action == 4) {
            peer.server_reads = true;
        } else if (action == 5) {
            peer.server_reads = false;
        } else if (action == 6) {
            peer.input_ended = true;
        } else if ((control & 0x40) != 0) {
            if (!run.stopping)
                begin_stop(run);
        } else {
            if (at == size)
                break;
            run.now += 250 * (1 + (int64_t)data[at++]);
            sweep(run);
        }
        if (peer.open)
            pump(run, i);
        run_waiting(run);
    }
    // Every server reads and ends its side: each connection closes, every
    // answer begun is sent whole.
    for (unsigned round = 0; round < 4; round++) {
        for (unsigned i = 0; i < run.count; i++) {
            Peer &peer = run.peers[i];
            if (!peer.open)
                continue;
            peer.server_reads = true;
            peer.input_ended = true;
            pump(run, i);
        }
        run.stopping = true; // no new connections from here on
        run_waiting(run);
    }
    for (unsigned i = 0; i < run.count; i++) {
        require(!run.peers[i].open);
        require(!run.peers[i].in_answer);
    }
    return 0;
}
