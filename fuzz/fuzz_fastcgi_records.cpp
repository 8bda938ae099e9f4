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
// (0-2: its server sends bytes; 3: it sends filler bytes; 4: its server
// reads again, all that is queued or, by the size class, at most 64, 512
// or 4096 bytes at a time; 5: its server stops reading; 6: its server ends its input;
// 7: the clock moves, or at bit 6 set the stop begins), bits 6-7 a size
// class for what is sent. A send takes a length byte (1 to 256 times 1, 4,
// 16 or 64) and that many bytes. Filler takes a count byte (1 to 256 times
// 256, 1 Ki, 4 Ki or 16 Ki, at most 2 MiB) and sends that many bytes 'L':
// inside records whose headers the input sent before, it passes the bounds
// on a parameter's length, on a parameter stream and on a dropped body from
// a few bytes of input. The clock takes a byte of quarter seconds.
#include "fastcgi_connection.h"
#include "handlers.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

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

// What a server has sent and the connection not yet read: a server's socket
// holds this much, and a server whose connection reads nothing cannot send
// more.
enum { PENDING_MAX = 65536 };
// What the connection has sent and the checker not yet taken: less than one
// record of the largest size beyond the output buffer.
enum { SENT_MAX = FCGI_CONN_OUT_SIZE + FCGI_HEADER_SIZE + 0xffff + 0xff };

// One connection as the loop and its server see it. Fixed buffers: a run
// resets only the counts.
struct Peer {
    FcgiNext next;
    bool open;
    bool server_reads;
    size_t read_limit;  // the most the server reads at a time, 0: all
    bool input_ended;   // the server has ended its side
    bool end_delivered;
    bool in_answer;     // STDOUT content sent, END_REQUEST not yet
    unsigned answer_id;
    unsigned generation; // one more for each connection opened in this place
    size_t pending_start, pending_have;
    size_t sent_have;
    unsigned char pending[PENDING_MAX];
    unsigned char sent[SENT_MAX];
};

struct Run {
    FcgiService service;
    unsigned count;
    int64_t now;
    bool stopping;
    unsigned releases_seen;
};

Peer peers[MAX_CONNECTIONS];

void check_records(Peer &peer)
{
    size_t at = 0;
    while (peer.sent_have - at >= 8) {
        const unsigned char *h = peer.sent + at;
        const size_t length = (size_t{h[4]} << 8) | h[5];
        const size_t total = 8 + length + h[6];
        if (peer.sent_have - at < total)
            break;
        require(h[0] == 1);
        require(total % 8 == 0);
        require(h[7] == 0);
        const unsigned type = h[1];
        const unsigned id = (unsigned{h[2]} << 8) | h[3];
        for (size_t i = 8 + length; i < total; i++)
            require(h[i] == 0);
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
        at += total;
    }
    memmove(peer.sent, peer.sent + at, peer.sent_have - at);
    peer.sent_have -= at;
}

// The server sends `size` bytes; what its socket cannot hold is not sent.
void server_sends(Peer &peer, const unsigned char *bytes, size_t size)
{
    if (!peer.open || peer.input_ended)
        return;
    if (peer.pending_start + peer.pending_have + size > PENDING_MAX && peer.pending_start > 0) {
        memmove(peer.pending, peer.pending + peer.pending_start, peer.pending_have);
        peer.pending_start = 0;
    }
    if (size > PENDING_MAX - peer.pending_start - peer.pending_have)
        size = PENDING_MAX - peer.pending_start - peer.pending_have;
    memcpy(peer.pending + peer.pending_start + peer.pending_have, bytes, size);
    peer.pending_have += size;
}

void open_connection(Run &run, unsigned i)
{
    fcgi_connection_init(&connections[i], run.now);
    Peer &peer = peers[i];
    peer.next = FCGI_NEXT_READ;
    peer.generation++;
    peer.open = true;
    peer.server_reads = true;
    peer.read_limit = 0;
    peer.input_ended = false;
    peer.end_delivered = false;
    peer.in_answer = false;
    peer.answer_id = 0;
    peer.pending_start = peer.pending_have = 0;
    peer.sent_have = 0;
}

// The loop closes the connection; a new one takes its place unless the
// stop has begun.
void close_connection(Run &run, unsigned i)
{
    Peer &peer = peers[i];
    require(connections[i].phase != FCGI_PHASE_CLOSING || connections[i].close_reason != FCGI_CLOSE_OVERFLOW);
    fcgi_connection_release(&connections[i], &areas);
    // What its server had of it ends here, cut or whole.
    peer.open = false;
    peer.in_answer = false;
    peer.sent_have = 0;
    if (!run.stopping)
        open_connection(run, i);
}

void take_output(Peer &peer, FcgiConnection *conn)
{
    size_t size = 0;
    const unsigned char *bytes = fcgi_connection_output(conn, &size);
    require(size <= FCGI_CONN_OUT_SIZE);
    if (!peer.server_reads || size == 0)
        return;
    if (peer.read_limit != 0 && size > peer.read_limit)
        size = peer.read_limit;
    memcpy(peer.sent + peer.sent_have, bytes, size);
    peer.sent_have += size;
    fcgi_connection_sent(conn, size);
    check_records(peer);
}

void run_connection(Run &run, unsigned i)
{
    peers[i].next = fcgi_connection_process(&connections[i], &run.service, run.now);
}

// What the loop does after each step of a connection: send, run again while
// it waits only for its output, read while it asks to, close when it says.
void pump(Run &run, unsigned i)
{
    Peer &peer = peers[i];
    FcgiConnection *conn = &connections[i];
    for (int round = 0; round < 100000 && peer.open; round++) {
        take_output(peer, conn);
        size_t queued = 0;
        fcgi_connection_output(conn, &queued);
        if (peer.next == FCGI_NEXT_WRITE && queued == 0) {
            run_connection(run, i);
        } else if (peer.next == FCGI_NEXT_CLOSE && queued == 0) {
            // Everything it queued has gone: whole records, every answer
            // begun sent whole.
            require(!peer.in_answer && peer.sent_have == 0);
            close_connection(run, i);
            return;
        } else if (peer.next == FCGI_NEXT_READ && peer.pending_have > 0) {
            const size_t put =
                fcgi_connection_put_input(conn, peer.pending + peer.pending_start, peer.pending_have, run.now);
            require(put > 0);
            peer.pending_start += put;
            peer.pending_have -= put;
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
            if (peers[i].open && peers[i].next == FCGI_NEXT_WAIT_AREA) {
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
        Peer &peer = peers[i];
        if (!peer.open)
            continue;
        fcgi_connection_stop(&connections[i]);
        if (fcgi_connection_is_idle(&connections[i]) && peer.pending_have > 0)
            continue; // its next request is on its way: read and answered first
        run_connection(run, i);
        pump(run, i);
    }
}

void sweep(Run &run)
{
    for (unsigned i = 0; i < run.count; i++)
        if (peers[i].open && fcgi_connection_expired(&connections[i], run.now))
            close_connection(run, i);
}

// The server sends `length` filler bytes as fast as the connection reads
// them; what it does not read is not sent, and nothing goes to a connection
// that has ended meanwhile.
void send_filler(Run &run, unsigned i, size_t length)
{
    static unsigned char filler[16384];
    if (filler[0] == 0)
        memset(filler, 'L', sizeof filler);
    Peer &peer = peers[i];
    const unsigned generation = peer.generation;
    for (size_t left = length; left > 0 && peer.open && peer.generation == generation;) {
        const size_t piece = left < sizeof filler ? left : sizeof filler;
        const size_t before = peer.pending_have;
        server_sends(peer, filler, piece);
        if (peer.pending_have - before < piece)
            return; // its socket is full: the connection does not read
        left -= piece;
        pump(run, i);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    Run run = {};
    fcgi_areas_init(&areas);
    run.service = {HANDLERS[(data[0] & 0x07) % 5], {256, 256}, &areas, nullptr, nullptr, nullptr};
    // Half the inputs count into the pool's figures and answer a status path
    // ("/s", its figures in the text format or OpenMetrics) and a ping path
    // ("/p") named by SCRIPT_NAME or DOCUMENT_URI, as the driver sets them.
    static FcgiMetrics metrics;
    static FcgiOwnPaths paths;
    if ((data[0] & 0x20) != 0) {
        memset(&metrics, 0, sizeof metrics);
        fcgi_own_path_set(paths.status, "/s");
        fcgi_own_path_set(paths.ping, "/p");
        run.service.slot = &metrics.slots[1];
        run.service.metrics = &metrics;
        run.service.paths = &paths;
    }
    run.count = 5 + ((data[0] >> 3) & 0x03);
    for (unsigned i = 0; i < run.count; i++)
        open_connection(run, i);
    size_t at = 1;
    while (at < size) {
        const unsigned control = data[at++];
        const unsigned i = (control & 0x07) % run.count;
        const unsigned action = (control >> 3) & 0x07;
        const unsigned size_class = control >> 6;
        Peer &peer = peers[i];
        if (action <= 2) {
            if (at == size)
                break;
            size_t length = (1 + (size_t)data[at++]) << (2 * size_class);
            if (length > size - at)
                length = size - at;
            server_sends(peer, data + at, length);
            at += length;
        } else if (action == 3) {
            if (at == size)
                break;
            size_t length = (1 + (size_t)data[at++]) << (8 + 2 * size_class);
            send_filler(run, i, length < (2u << 20) ? length : (2u << 20));
        } else if (action == 4) {
            static const size_t LIMITS[4] = {0, 64, 512, 4096};
            peer.server_reads = true;
            peer.read_limit = LIMITS[size_class];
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
    // Every server reads and ends its side: each connection closes (those
    // the loop closes after their output check their records then).
    for (unsigned round = 0; round < 4; round++) {
        for (unsigned i = 0; i < run.count; i++) {
            Peer &peer = peers[i];
            if (!peer.open)
                continue;
            peer.server_reads = true;
            peer.read_limit = 0;
            peer.input_ended = true;
            pump(run, i);
        }
        run.stopping = true; // no new connections from here on
        run_waiting(run);
    }
    for (unsigned i = 0; i < run.count; i++)
        require(!peers[i].open);
    return 0;
}
