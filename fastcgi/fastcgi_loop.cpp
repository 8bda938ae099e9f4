#include "fastcgi_loop.h"

#include "fastcgi_connection.h"
#include "fastcgi_system.h"
#include "unread_input.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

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
    bool lingering;
};

// The tables are static: no heap, and pages a connection never uses are never
// touched.
FcgiConnection connections[FCGI_MAX_CONNECTIONS];
Slot slots[FCGI_MAX_CONNECTIONS];
int free_slots[FCGI_MAX_CONNECTIONS];
// Slots closed while a batch of events is handled: they are reused only
// after the batch, so that a later event of the batch that names the slot
// cannot reach a connection accepted in between.
int released_slots[FCGI_MAX_CONNECTIONS];

struct Loop {
    int epoll_fd, signal_fd, listen_fd;
    Handler handler;
    FcgiValues values;
    int free_count;
    int released_count;
    int open_count;
    bool listener_watched;
    int64_t accept_paused_until;
    bool stopping;
    int64_t stop_deadline;
    bool tell_systemd;
    unsigned area_releases; // fcgi_large_area_releases() when last looked at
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

void close_slot(Loop *loop, int index)
{
    Slot *slot = &slots[index];
    fcgi_connection_release(&connections[index]);
    close(slot->fd); // also takes it out of the epoll set
    slot->fd = -1;
    released_slots[loop->released_count++] = index;
    loop->open_count--;
}

void update_watch(Loop *loop, int index)
{
    Slot *slot = &slots[index];
    const FcgiConnection *conn = &connections[index];
    uint32_t wanted = 0;
    size_t pending = 0;
    fcgi_connection_output(conn, &pending);
    if (slot->lingering || fcgi_connection_wants_input(conn))
        wanted |= EPOLLIN;
    if (pending > 0)
        wanted |= EPOLLOUT;
    if (wanted == slot->watched)
        return;
    struct epoll_event event;
    event.events = wanted;
    event.data.u64 = (uint64_t)index;
    epoll_ctl(loop->epoll_fd, EPOLL_CTL_MOD, slot->fd, &event);
    slot->watched = wanted;
}

// Sends what is queued, as far as the socket takes it now. Gives false when
// the connection is gone.
bool flush(Loop *loop, int index)
{
    Slot *slot = &slots[index];
    FcgiConnection *conn = &connections[index];
    for (;;) {
        size_t size = 0;
        const unsigned char *bytes = fcgi_connection_output(conn, &size);
        if (size == 0)
            break;
        ssize_t sent = send(slot->fd, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            fcgi_connection_sent(conn, (size_t)sent);
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (sent < 0 && errno == EINTR)
            continue;
        close_slot(loop, index);
        return false;
    }
    size_t pending = 0;
    fcgi_connection_output(conn, &pending);
    if (pending == 0 && fcgi_connection_is_closing(conn) && !slot->lingering) {
        int unread = 0;
        if (fcgi_connection_closes_cleanly(conn) && ioctl(slot->fd, FIONREAD, &unread) == 0 && unread == 0) {
            close_slot(loop, index);
            return false;
        }
        shutdown(slot->fd, SHUT_WR);
        slot->lingering = true;
        slot->linger_until = fcgi_now_ms() + FCGI_LINGER_MS;
        slot->lingered = 0;
    }
    return true;
}

void after_input(Loop *loop, int index)
{
    if (!flush(loop, index))
        return;
    update_watch(loop, index);
}

void serve_connection(Loop *loop, int index, uint32_t events)
{
    Slot *slot = &slots[index];
    FcgiConnection *conn = &connections[index];
    const int64_t now = fcgi_now_ms();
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
    if ((events & (EPOLLIN | EPOLLHUP)) != 0 && fcgi_connection_wants_input(conn)) {
        ssize_t got = read(slot->fd, conn->in + conn->in_have, FCGI_CONN_IN_SIZE - conn->in_have);
        if (got > 0) {
            conn->in_have += (uint32_t)got;
            fcgi_connection_process(conn, loop->handler, &loop->values, now);
        } else if (got == 0) {
            fcgi_connection_input_ended(conn, loop->handler, &loop->values, now);
        } else if (errno != EAGAIN && errno != EINTR) {
            close_slot(loop, index);
            return;
        }
    } else if ((events & EPOLLOUT) != 0) {
        // Room for output may let held-back input be answered.
        if (!flush(loop, index))
            return;
        fcgi_connection_process(conn, loop->handler, &loop->values, now);
    } else if ((events & EPOLLHUP) != 0) {
        close_slot(loop, index);
        return;
    }
    after_input(loop, index);
}

void accept_connections(Loop *loop)
{
    for (int i = 0; i < ACCEPTS_PER_WAKEUP && loop->free_count > 0; i++) {
        int fd = accept4(loop->listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO)
                continue;
            // Out of descriptors or memory: the waiting connections stay in
            // the listen queue until the pause is over.
            FCGI_LOGF(FCGI_LOG_WARNING, "cannot accept a connection: %s; pausing for %d ms", strerror(errno),
                     (int)ACCEPT_PAUSE_MS);
            loop->accept_paused_until = fcgi_now_ms() + ACCEPT_PAUSE_MS;
            watch_listener(loop, false);
            return;
        }
        const int index = free_slots[--loop->free_count];
        Slot *slot = &slots[index];
        slot->fd = fd;
        slot->lingering = false;
        slot->lingered = 0;
        slot->watched = EPOLLIN;
        fcgi_connection_init(&connections[index], fcgi_now_ms());
        struct epoll_event event;
        event.events = EPOLLIN;
        event.data.u64 = (uint64_t)index;
        loop->open_count++;
        if (epoll_ctl(loop->epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0) {
            FCGI_LOGF(FCGI_LOG_ERR, "cannot watch a connection: %s", strerror(errno));
            close_slot(loop, index);
        }
    }
    if (loop->free_count == 0)
        watch_listener(loop, false);
}

void begin_stop(Loop *loop)
{
    loop->stopping = true;
    loop->stop_deadline = fcgi_now_ms() + FCGI_STOP_TIMEOUT_MS;
    if (loop->tell_systemd)
        fcgi_notify("STOPPING=1");
    watch_listener(loop, false);
    for (int index = 0; index < FCGI_MAX_CONNECTIONS; index++) {
        if (slots[index].fd < 0 || slots[index].lingering)
            continue;
        FcgiConnection *conn = &connections[index];
        // Bytes already waiting on an idle connection are a request begun:
        // it is read and answered like any other. So is a connection
        // accepted that has carried no request yet: its server connected
        // to send one, which may still be on its way (closing it would
        // fail that request; a server that opens a connection per request
        // hits this on every restart under load). A kept connection between
        // requests is closed: its server opens a new one, which waits in
        // the listening socket's queue for the next responder.
        char byte;
        if (fcgi_connection_is_idle(conn) &&
            (conn->requests == 0 || recv(slots[index].fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0))
            conn->close_when_done = true;
        else
            fcgi_connection_stop(conn);
        after_input(loop, index);
    }
}

void take_signals(Loop *loop)
{
    struct signalfd_siginfo info;
    while (read(loop->signal_fd, &info, sizeof info) == (ssize_t)sizeof info)
        if (!loop->stopping)
            begin_stop(loop);
}

// Drops connections past their time bounds.
void sweep(Loop *loop, int64_t now)
{
    for (int index = 0; index < FCGI_MAX_CONNECTIONS; index++) {
        Slot *slot = &slots[index];
        if (slot->fd < 0)
            continue;
        if (slot->lingering ? now > slot->linger_until
                            : fcgi_connection_expired(&connections[index], now, FCGI_REQUEST_TIMEOUT_MS))
            close_slot(loop, index);
    }
}

} // namespace

int fcgi_run_loop(int listen_fd, Handler handler, bool tell_systemd)
{
    Loop loop;
    memset(&loop, 0, sizeof loop);
    loop.listen_fd = listen_fd;
    loop.handler = handler;
    loop.values.max_conns = FCGI_MAX_CONNECTIONS;
    loop.values.max_reqs = FCGI_MAX_CONNECTIONS;
    loop.tell_systemd = tell_systemd;
    for (int i = 0; i < FCGI_MAX_CONNECTIONS; i++) {
        slots[i].fd = -1;
        free_slots[i] = FCGI_MAX_CONNECTIONS - 1 - i;
    }
    loop.free_count = FCGI_MAX_CONNECTIONS;

    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    loop.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    loop.signal_fd = signalfd(-1, &stops, SFD_NONBLOCK | SFD_CLOEXEC);
    if (loop.epoll_fd < 0 || loop.signal_fd < 0) {
        FCGI_LOGF(FCGI_LOG_ERR, "cannot set up the event loop: %s", strerror(errno));
        return 1;
    }
    struct epoll_event event;
    event.events = EPOLLIN;
    event.data.u64 = SIGNAL_TAG;
    epoll_ctl(loop.epoll_fd, EPOLL_CTL_ADD, loop.signal_fd, &event);
    watch_listener(&loop, true);
    if (!loop.listener_watched)
        return 1;
    if (tell_systemd)
        fcgi_notify("READY=1");

    int64_t next_sweep = fcgi_now_ms() + SWEEP_MS;
    for (;;) {
        int timeout = loop.open_count > 0 || loop.stopping || loop.accept_paused_until != 0 ? (int)SWEEP_MS : -1;
        struct epoll_event events[64];
        int count = epoll_wait(loop.epoll_fd, events, 64, timeout);
        if (count < 0 && errno != EINTR) {
            FCGI_LOGF(FCGI_LOG_ERR, "epoll_wait failed: %s", strerror(errno));
            return 1;
        }
        for (int i = 0; i < count; i++) {
            const uint64_t tag = events[i].data.u64;
            if (tag == LISTENER_TAG) {
                if (!loop.stopping)
                    accept_connections(&loop);
            } else if (tag == SIGNAL_TAG) {
                take_signals(&loop);
            } else if (slots[tag].fd >= 0) {
                serve_connection(&loop, (int)tag, events[i].events);
            }
        }
        const int64_t now = fcgi_now_ms();
        if (now >= next_sweep) {
            sweep(&loop, now);
            next_sweep = now + SWEEP_MS;
        }
        // A large parameter area given back lets a connection that waits
        // for one go on.
        while (loop.area_releases != fcgi_large_area_releases()) {
            loop.area_releases = fcgi_large_area_releases();
            for (int index = 0; index < FCGI_MAX_CONNECTIONS; index++) {
                if (slots[index].fd < 0 || !fcgi_connection_waiting(&connections[index]))
                    continue;
                fcgi_connection_process(&connections[index], handler, &loop.values, now);
                after_input(&loop, index);
            }
        }
        while (loop.released_count > 0)
            free_slots[loop.free_count++] = released_slots[--loop.released_count];
        if (loop.stopping && (loop.open_count == 0 || now > loop.stop_deadline))
            break;
        if (loop.accept_paused_until != 0 && now >= loop.accept_paused_until)
            loop.accept_paused_until = 0;
        if (!loop.stopping && loop.accept_paused_until == 0 && loop.free_count > 0)
            watch_listener(&loop, true);
    }
    for (int index = 0; index < FCGI_MAX_CONNECTIONS; index++)
        if (slots[index].fd >= 0)
            close_slot(&loop, index);
    close(loop.signal_fd);
    close(loop.epoll_fd);
    return 0;
}
