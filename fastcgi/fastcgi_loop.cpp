#include "fastcgi_loop.h"

#include "fastcgi_confine.h"
#include "fastcgi_connection.h"
#include "unread_input.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

static_assert((int)FCGI_MAX_CONNECTIONS == (int)FCGI_METRICS_CONNECTION_LIMIT, "the status says how many connections a process holds");

namespace {

const uint64_t LISTENER_TAG = ~(uint64_t)0;
const uint64_t SIGNAL_TAG = ~(uint64_t)0 - 1;
const int ACCEPTS_PER_WAKEUP = 32;
// A process out of descriptors or memory stops accepting for this long.
const int64_t ACCEPT_PAUSE_MS = 1000;
// How often connections are checked against their time bounds.
const int64_t SWEEP_MS = 250;

struct Slot {
    int64_t linger_until;
    int fd;           // -1 when free
    uint32_t watched; // the epoll events asked for
    uint32_t lingered;
    FcgiNext next;    // what the connection said it needs
    bool lingering;
};

// Everything one process's connections live in. It is static storage (no
// heap), and the pages a connection never uses are never touched.
struct Table {
    FcgiConnection connections[FCGI_MAX_CONNECTIONS];
    Slot slots[FCGI_MAX_CONNECTIONS];
    int free_slots[FCGI_MAX_CONNECTIONS];
    // Slots closed while a batch of events is handled: they are reused only
    // after the batch, so that a later event of the batch that names the
    // slot cannot reach a connection accepted in between.
    int released_slots[FCGI_MAX_CONNECTIONS];
    FcgiAreas areas;
};

struct Loop {
    Table *table;
    FcgiService service;
    int epoll_fd, signal_fd, listen_fd;
    const FcgiNotifier *notifier;
    int free_count;
    int released_count;
    int open_count;
    bool listener_watched;
    int64_t accept_paused_until;
    bool stopping;
    int64_t stop_deadline;
    int held_fd; // a connection accepted for a place freed in this batch, or -1
    unsigned area_releases; // table->areas.releases when last looked at
    FcgiMetricsSlot *slot;  // this process's figures, or nullptr
    uint32_t base_fds;      // descriptors open besides the connections
};

void watch_listener(Loop *loop, bool on)
{
    if (on == loop->listener_watched)
        return;
    if (on) {
        // EPOLLEXCLUSIVE: of several worker processes waiting on the one
        // socket, a new connection wakes one, not all.
        struct epoll_event event;
        event.events = EPOLLIN | EPOLLEXCLUSIVE;
        event.data.u64 = LISTENER_TAG;
        if (epoll_ctl(loop->epoll_fd, EPOLL_CTL_ADD, loop->listen_fd, &event) != 0) {
            FCGI_LOGF(FCGI_LOG_ERR, "cannot watch the listening socket: %s", strerror(errno));
            return;
        }
    } else {
        epoll_ctl(loop->epoll_fd, EPOLL_CTL_DEL, loop->listen_fd, nullptr);
    }
    loop->listener_watched = on;
}

// Closes a connection; a request it had begun ends with `outcome`.
void close_slot_ending(Loop *loop, int index, FcgiOutcome outcome)
{
    Slot *slot = &loop->table->slots[index];
    if (fcgi_connection_in_request(&loop->table->connections[index]))
        fcgi_count_request(loop->slot, outcome);
    fcgi_connection_release(&loop->table->connections[index], &loop->table->areas);
    close(slot->fd); // also takes it out of the epoll set
    slot->fd = -1;
    loop->table->released_slots[loop->released_count++] = index;
    loop->open_count--;
    if (loop->slot != nullptr)
        fcgi_gauge(&loop->slot->open, (uint32_t)loop->open_count);
}

// Closes a connection whose server has gone, or that the loop ends.
void close_slot(Loop *loop, int index)
{
    close_slot_ending(loop, index, FCGI_OUTCOME_ABORTED);
}

size_t pending_output(const FcgiConnection *conn)
{
    size_t pending = 0;
    fcgi_connection_output(conn, &pending);
    return pending;
}

void update_watch(Loop *loop, int index)
{
    Slot *slot = &loop->table->slots[index];
    uint32_t wanted = 0;
    if (slot->lingering || slot->next == FCGI_NEXT_READ)
        wanted |= EPOLLIN;
    if (!slot->lingering && pending_output(&loop->table->connections[index]) > 0)
        wanted |= EPOLLOUT;
    if (wanted == slot->watched)
        return;
    struct epoll_event event;
    event.events = wanted;
    event.data.u64 = (uint64_t)index;
    epoll_ctl(loop->epoll_fd, EPOLL_CTL_MOD, slot->fd, &event);
    slot->watched = wanted;
}

enum Flushed { FLUSHED_ALL, FLUSH_BLOCKED, CONNECTION_GONE };

// Sends what is queued, as far as the socket takes it now.
Flushed flush(Loop *loop, int index)
{
    Slot *slot = &loop->table->slots[index];
    FcgiConnection *conn = &loop->table->connections[index];
    for (;;) {
        size_t size = 0;
        const unsigned char *bytes = fcgi_connection_output(conn, &size);
        if (size == 0)
            return FLUSHED_ALL;
        ssize_t sent = send(slot->fd, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            fcgi_connection_sent(conn, (size_t)sent);
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return FLUSH_BLOCKED;
        if (sent < 0 && errno == EINTR)
            continue;
        close_slot(loop, index);
        return CONNECTION_GONE;
    }
}

// A connection that reads nothing more has sent its last byte: it is closed
// at once when nothing of the server's is left unread, or else ends its
// sending side and lingers, dropping what comes, so that no reset destroys
// the answer on its way.
void end_connection(Loop *loop, int index)
{
    Slot *slot = &loop->table->slots[index];
    const FcgiConnection *conn = &loop->table->connections[index];
    int unread = 0;
    if (conn->close_reason == FCGI_CLOSE_DONE && ioctl(slot->fd, FIONREAD, &unread) == 0 && unread == 0) {
        close_slot(loop, index);
        return;
    }
    shutdown(slot->fd, SHUT_WR);
    slot->lingering = true;
    slot->linger_until = fcgi_now_ms() + FCGI_LINGER_MS;
    slot->lingered = 0;
    update_watch(loop, index);
}

// Moves a connection on as far as it can go now, starting from what it said
// it needs: sends what is queued, runs it again for as long as it waited
// only for its output to leave and the output has left, then watches for
// what it waits for.
void advance(Loop *loop, int index, FcgiNext next, int64_t now)
{
    Slot *slot = &loop->table->slots[index];
    FcgiConnection *conn = &loop->table->connections[index];
    Flushed flushed;
    for (;;) {
        flushed = flush(loop, index);
        if (flushed == CONNECTION_GONE)
            return;
        if (next != FCGI_NEXT_WRITE || flushed != FLUSHED_ALL)
            break;
        next = fcgi_connection_process(conn, &loop->service, now);
    }
    if (next == FCGI_NEXT_CLOSE && slot->next != FCGI_NEXT_CLOSE && conn->close_reason == FCGI_CLOSE_OVERFLOW)
        FCGI_LOGF(FCGI_LOG_ERR, "a record did not fit its connection's output; the connection is closed");
    slot->next = next;
    if (next == FCGI_NEXT_CLOSE && flushed == FLUSHED_ALL) {
        end_connection(loop, index);
        return;
    }
    update_watch(loop, index);
}

void serve_connection(Loop *loop, int index, uint32_t events, int64_t now)
{
    Slot *slot = &loop->table->slots[index];
    FcgiConnection *conn = &loop->table->connections[index];
    if (slot->lingering) {
        char scratch[4096];
        ssize_t got = read(slot->fd, scratch, sizeof scratch);
        if (got > 0) {
            slot->lingered += (uint32_t)got;
            if (slot->lingered > (uint32_t)UNREAD_BODY_LIMIT)
                close_slot(loop, index);
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            close_slot(loop, index);
        }
        return;
    }
    if ((events & EPOLLERR) != 0) {
        close_slot(loop, index);
        return;
    }
    FcgiNext next = slot->next;
    if (next == FCGI_NEXT_READ && (events & (EPOLLIN | EPOLLHUP)) != 0) {
        size_t room = 0;
        unsigned char *into = fcgi_connection_input_room(conn, &room);
        ssize_t got = read(slot->fd, into, room);
        if (got > 0) {
            fcgi_connection_received(conn, (size_t)got, now);
            next = fcgi_connection_process(conn, &loop->service, now);
        } else if (got == 0) {
            fcgi_connection_input_ended(conn);
            next = fcgi_connection_process(conn, &loop->service, now);
        } else if (errno != EAGAIN && errno != EINTR) {
            close_slot(loop, index);
            return;
        }
    } else if ((events & EPOLLHUP) != 0 && next == FCGI_NEXT_WAIT_AREA) {
        close_slot(loop, index); // the server is gone, and there is nothing to send it
        return;
    }
    advance(loop, index, next, now);
}

// The kept connection between requests that has waited longest, with nothing
// of its server's waiting to be read; -1 when there is none.
int longest_idle(Loop *loop)
{
    int found = -1;
    for (int index = 0; index < FCGI_MAX_CONNECTIONS; index++) {
        const Slot *slot = &loop->table->slots[index];
        const FcgiConnection *conn = &loop->table->connections[index];
        if (slot->fd < 0 || slot->lingering || !fcgi_connection_is_idle(conn))
            continue;
        if (found >= 0 && loop->table->connections[found].since_ms <= conn->since_ms)
            continue;
        int unread = 0;
        if (ioctl(slot->fd, FIONREAD, &unread) == 0 && unread == 0)
            found = index;
    }
    return found;
}

// Puts an accepted connection in a free place of the table.
void place_connection(Loop *loop, int fd, int64_t now)
{
    const int index = loop->table->free_slots[--loop->free_count];
    Slot *slot = &loop->table->slots[index];
    slot->fd = fd;
    slot->lingering = false;
    slot->lingered = 0;
    slot->watched = EPOLLIN;
    slot->next = FCGI_NEXT_READ;
    fcgi_connection_init(&loop->table->connections[index], now);
    if (loop->stopping)
        fcgi_connection_stop(&loop->table->connections[index]);
    struct epoll_event event;
    event.events = EPOLLIN;
    event.data.u64 = (uint64_t)index;
    loop->open_count++;
    if (loop->slot != nullptr) {
        fcgi_count(&loop->slot->accepted);
        fcgi_gauge(&loop->slot->open, (uint32_t)loop->open_count);
        if ((uint32_t)loop->open_count > loop->slot->open_max)
            fcgi_gauge(&loop->slot->open_max, (uint32_t)loop->open_count);
    }
    if (epoll_ctl(loop->epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0) {
        FCGI_LOGF(FCGI_LOG_ERR, "cannot watch a connection: %s", strerror(errno));
        close_slot(loop, index);
    }
}

// Takes a waiting connection from the listening socket; false when none
// could be taken.
bool accept_one(Loop *loop, int *fd, int64_t now)
{
    for (;;) {
        *fd = accept4(loop->listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (*fd >= 0)
            return true;
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            // Out of descriptors or memory: the waiting connections stay in
            // the listen queue until the pause is over.
            FCGI_LOGF(FCGI_LOG_WARNING, "cannot accept a connection: %s; pausing for %d ms", strerror(errno),
                      (int)ACCEPT_PAUSE_MS);
            loop->accept_paused_until = now + ACCEPT_PAUSE_MS;
            watch_listener(loop, false);
        }
        return false;
    }
}

void accept_connections(Loop *loop, int64_t now)
{
    for (int i = 0; i < ACCEPTS_PER_WAKEUP; i++) {
        if (loop->free_count > 0) {
            int fd = -1;
            if (!accept_one(loop, &fd, now))
                return;
            place_connection(loop, fd, now);
            continue;
        }
        // The table is full: a connection that waits takes the place of the
        // kept connection idle longest (its server opens another when it
        // needs one). That place is free once this batch of events is
        // handled; the new connection is held until then. With none idle,
        // the listening socket is left alone until one is.
        if (loop->held_fd >= 0)
            return;
        const int idle = longest_idle(loop);
        if (idle < 0) {
            if (loop->slot != nullptr)
                fcgi_count(&loop->slot->table_full);
            watch_listener(loop, false);
            return;
        }
        int fd = -1;
        if (!accept_one(loop, &fd, now))
            return;
        if (loop->slot != nullptr)
            fcgi_count(&loop->slot->evictions);
        close_slot(loop, idle);
        loop->held_fd = fd;
        return;
    }
}

void begin_stop(Loop *loop, int64_t now)
{
    loop->stopping = true;
    loop->stop_deadline = now + FCGI_STOP_TIMEOUT_MS;
    if (loop->notifier != nullptr)
        fcgi_notify(loop->notifier, "STOPPING=1");
    watch_listener(loop, false);
    for (int index = 0; index < FCGI_MAX_CONNECTIONS; index++) {
        Slot *slot = &loop->table->slots[index];
        if (slot->fd < 0 || slot->lingering)
            continue;
        FcgiConnection *conn = &loop->table->connections[index];
        // A kept connection between requests is closed: its server opens a
        // new one, which waits in the listening socket's queue for the next
        // responder. One whose next request has begun to arrive is read and
        // answered first, and so is one accepted that has brought nothing
        // yet: its server connected to send a request, which may still be
        // on its way (closing it would fail that request; a server that
        // opens a connection per request meets this on every restart under
        // load).
        fcgi_connection_stop(conn);
        char byte;
        if (fcgi_connection_is_idle(conn) && recv(slot->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0)
            continue;
        advance(loop, index, fcgi_connection_process(conn, &loop->service, now), now);
    }
}

void take_signals(Loop *loop, int64_t now)
{
    struct signalfd_siginfo info;
    while (read(loop->signal_fd, &info, sizeof info) == (ssize_t)sizeof info)
        if (!loop->stopping)
            begin_stop(loop, now);
}

// Drops connections past their time bounds, and brings this process's
// figures up to date.
void sweep(Loop *loop, int64_t now)
{
    uint32_t idle = 0;
    for (int index = 0; index < FCGI_MAX_CONNECTIONS; index++) {
        Slot *slot = &loop->table->slots[index];
        if (slot->fd < 0)
            continue;
        const FcgiConnection *conn = &loop->table->connections[index];
        if (slot->lingering ? now > slot->linger_until : fcgi_connection_expired(conn, now)) {
            if (loop->slot != nullptr && !slot->lingering && !conn->first_record_in &&
                !fcgi_connection_in_request(conn))
                fcgi_count(&loop->slot->first_record_timeouts);
            close_slot_ending(loop, index, FCGI_OUTCOME_TIMED_OUT);
        } else if (!slot->lingering && fcgi_connection_is_idle(conn)) {
            idle++;
        }
    }
    if (loop->slot != nullptr) {
        fcgi_gauge(&loop->slot->idle, idle);
        fcgi_metrics_refresh_self(loop->slot, loop->base_fds + (uint32_t)loop->open_count);
    }
}

// A large parameter area given back lets the connections that wait for one
// go on.
void run_waiting(Loop *loop, int64_t now)
{
    while (loop->area_releases != loop->table->areas.releases) {
        loop->area_releases = loop->table->areas.releases;
        for (int index = 0; index < FCGI_MAX_CONNECTIONS; index++) {
            Slot *slot = &loop->table->slots[index];
            if (slot->fd < 0 || slot->lingering || slot->next != FCGI_NEXT_WAIT_AREA)
                continue;
            advance(loop, index, fcgi_connection_process(&loop->table->connections[index], &loop->service, now),
                    now);
        }
    }
}

// Whether a connection waiting in the listening socket could be taken now:
// a free place, or a kept connection idle enough to give up its own.
bool can_take_a_connection(Loop *loop)
{
    if (loop->stopping || loop->accept_paused_until != 0)
        return false;
    if (loop->free_count > 0)
        return true;
    for (int index = 0; index < FCGI_MAX_CONNECTIONS; index++) {
        const Slot *slot = &loop->table->slots[index];
        if (slot->fd >= 0 && !slot->lingering && fcgi_connection_is_idle(&loop->table->connections[index]))
            return true;
    }
    return false;
}

bool set_up(Loop *loop, const FcgiLoopSetup *setup)
{
    static Table table;
    loop->table = &table;
    fcgi_areas_init(&table.areas);
    for (int i = 0; i < FCGI_MAX_CONNECTIONS; i++) {
        table.slots[i].fd = -1;
        table.free_slots[i] = FCGI_MAX_CONNECTIONS - 1 - i;
    }
    loop->free_count = FCGI_MAX_CONNECTIONS;
    loop->listen_fd = setup->listen_fd;
    loop->notifier = setup->notifier;
    loop->service.handler = setup->handler;
    loop->service.values.max_conns = FCGI_MAX_CONNECTIONS;
    loop->service.values.max_reqs = FCGI_MAX_CONNECTIONS;
    loop->service.areas = &table.areas;
    if (setup->metrics != nullptr) {
        loop->slot = &setup->metrics->slots[setup->slot];
        fcgi_gauge(&loop->slot->pid, (uint32_t)getpid());
        fcgi_gauge(&loop->slot->serves, 1);
        fcgi_gauge(&loop->slot->open, 0);
        fcgi_gauge(&loop->slot->idle, 0);
        loop->service.slot = loop->slot;
        loop->service.metrics = setup->metrics;
        loop->service.paths = setup->paths;
    }

    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    loop->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    loop->signal_fd = signalfd(-1, &stops, SFD_NONBLOCK | SFD_CLOEXEC);
    if (loop->epoll_fd < 0 || loop->signal_fd < 0) {
        FCGI_LOGF(FCGI_LOG_ERR, "cannot set up the event loop: %s", strerror(errno));
        return false;
    }
    struct epoll_event event;
    event.events = EPOLLIN;
    event.data.u64 = SIGNAL_TAG;
    if (epoll_ctl(loop->epoll_fd, EPOLL_CTL_ADD, loop->signal_fd, &event) != 0) {
        FCGI_LOGF(FCGI_LOG_ERR, "cannot watch the stop signals: %s", strerror(errno));
        return false;
    }
    watch_listener(loop, true);
    // Every descriptor the loop will hold besides its connections is open
    // now; they are counted while the process may still look.
    loop->base_fds = fcgi_count_open_fds();
    fcgi_metrics_refresh_self(loop->slot, loop->base_fds);
    return loop->listener_watched;
}

} // namespace

int fcgi_run_loop(const FcgiLoopSetup *setup)
{
    Loop loop;
    memset(&loop, 0, sizeof loop);
    loop.held_fd = -1;
    if (!set_up(&loop, setup))
        return 1;
    if (setup->notifier != nullptr)
        fcgi_notify(setup->notifier, "READY=1");
    if (setup->is_worker)
        kill(getppid(), FCGI_WORKER_READY_SIGNAL);
    // Everything the loop needs is open: from here on it can do no more
    // than serve its connections.
    const FcgiConfinement confinement = fcgi_confine(FCGI_CONFINE_WORKER);
    if (!setup->is_worker)
        fcgi_report_confinement(&confinement);

    int64_t next_sweep = fcgi_now_ms() + SWEEP_MS;
    for (;;) {
        const int timeout =
            loop.open_count > 0 || loop.stopping || loop.accept_paused_until != 0 ? (int)SWEEP_MS : -1;
        struct epoll_event events[64];
        const int count = epoll_wait(loop.epoll_fd, events, 64, timeout);
        if (count < 0 && errno != EINTR) {
            FCGI_LOGF(FCGI_LOG_ERR, "epoll_wait failed: %s", strerror(errno));
            return 1;
        }
        const int64_t now = fcgi_now_ms();
        for (int i = 0; i < count; i++) {
            const uint64_t tag = events[i].data.u64;
            if (tag == LISTENER_TAG) {
                if (!loop.stopping)
                    accept_connections(&loop, now);
            } else if (tag == SIGNAL_TAG) {
                take_signals(&loop, now);
            } else if (loop.table->slots[tag].fd >= 0) {
                serve_connection(&loop, (int)tag, events[i].events, now);
            }
        }
        if (now >= next_sweep) {
            sweep(&loop, now);
            next_sweep = now + SWEEP_MS;
        }
        run_waiting(&loop, now);
        while (loop.released_count > 0)
            loop.table->free_slots[loop.free_count++] = loop.table->released_slots[--loop.released_count];
        if (loop.held_fd >= 0) {
            place_connection(&loop, loop.held_fd, now);
            loop.held_fd = -1;
        }
        if (loop.stopping && (loop.open_count == 0 || now > loop.stop_deadline))
            break;
        if (loop.accept_paused_until != 0 && now >= loop.accept_paused_until)
            loop.accept_paused_until = 0;
        watch_listener(&loop, can_take_a_connection(&loop));
    }
    for (int index = 0; index < FCGI_MAX_CONNECTIONS; index++)
        if (loop.table->slots[index].fd >= 0)
            close_slot(&loop, index);
    close(loop.signal_fd);
    close(loop.epoll_fd);
    return 0;
}
