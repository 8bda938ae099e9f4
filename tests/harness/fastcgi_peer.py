"""A FastCGI responder of a few lines that counts what it is sent: a web
server's config may promise to keep its connections to the responders
(nginx's fastcgi_keep_conn) or not (lighttpd, Apache's enablereuse=off),
and this peer shows by behaviour which it does.

    fastcgi_peer.py LOG                 serve the listening socket on
                                        descriptor 0 (as lighttpd's bin-path
                                        and spawn-fcgi start a responder)
    fastcgi_peer.py LOG --bind PATH     or bind a Unix socket of its own

Every request is answered "7" as sumbare_query would, with a connection's
FCGI_KEEP_CONN honoured: kept, the connection waits for the next request;
not kept, it is closed after the answer. One line per request goes to LOG,
"CONNECTION KEPT" (the connection as PID-NUMBER, and whether the server
asked to keep it), each line in one write, so that several peers may share
a log. connections(LOG) reads it back as {connection: [kept, ...]}.
"""
import os
import socket
import struct
import sys
import threading

ANSWER = b"Content-type: text/html\nContent-length: 1\n\n7"
BEGIN_REQUEST, END_REQUEST, PARAMS, STDIN, STDOUT = 1, 3, 4, 5, 6
KEEP_CONN = 1


def read_exactly(conn, size):
    data = b""
    while len(data) < size:
        chunk = conn.recv(size - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_record(conn):
    header = read_exactly(conn, 8)
    if header is None:
        return None
    version, kind, request_id, length, padding = struct.unpack(">BBHHBx", header)
    content = read_exactly(conn, length + padding)
    if content is None or version != 1:
        return None
    return kind, request_id, content[:length]


def record(kind, request_id, content=b""):
    padding = (8 - len(content) % 8) % 8
    return struct.pack(">BBHHBx", 1, kind, request_id, len(content), padding) + content + b"\0" * padding


def serve(conn, name, log):
    """One connection: request after request while the server keeps it."""
    with conn:
        while True:
            begun = read_record(conn)
            if begun is None or begun[0] != BEGIN_REQUEST:
                return
            request_id, keep = begun[1], (begun[2][2] & KEEP_CONN) != 0
            streams = {PARAMS: False, STDIN: False}
            while not all(streams.values()):
                got = read_record(conn)
                if got is None:
                    return
                if got[0] in streams and got[1] == request_id and got[2] == b"":
                    streams[got[0]] = True
            os.write(log, f"{name} {'kept' if keep else 'closed'}\n".encode())
            conn.sendall(record(STDOUT, request_id, ANSWER) + record(STDOUT, request_id) +
                         record(END_REQUEST, request_id, b"\0" * 8))
            if not keep:
                return


def main(argv):
    log = os.open(argv[1], os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o666)
    if len(argv) == 4 and argv[2] == "--bind":
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(argv[3])
        os.chmod(argv[3], 0o666)
        listener.listen(64)
    else:
        listener = socket.socket(fileno=0)
    number = 0
    while True:
        conn, _ = listener.accept()
        number += 1
        threading.Thread(target=serve, args=(conn, f"{os.getpid()}-{number}", log), daemon=True).start()


def connections(log_path):
    """{connection: [kept flags of its requests, in order]} from a LOG."""
    found = {}
    try:
        with open(log_path) as f:
            for line in f:
                name, kept = line.split()
                found.setdefault(name, []).append(kept == "kept")
    except FileNotFoundError:
        pass
    return found


if __name__ == "__main__":
    main(sys.argv)
