"""A small HTTP/1.1 client over plain sockets, so that a test sees exactly
the bytes a server sends: every header line as it came, the body undecoded
unless it was chunked."""
import re
import socket
import ssl
import urllib.parse

# The end of a header block. Lines may end in a bare LF: BusyBox httpd
# relays a CGI program's own header lines, which end in "\n", and curl
# and browsers take them; the strict clients' tests use http.client.
_HEAD_END = re.compile(rb"\r?\n\r?\n")


class Response:
    def __init__(self, status, reason, headers, body, raw_head):
        self.status = status
        self.reason = reason
        self.headers = headers  # [(name, value)] in the order received
        self.body = body  # bytes
        self.raw_head = raw_head

    def header_values(self, name):
        lname = name.lower()
        return [v for n, v in self.headers if n.lower() == lname]

    def header(self, name):
        """The one value of header name, or None; fails when it came twice."""
        values = self.header_values(name)
        assert len(values) <= 1, f"{name} sent {len(values)} times: {values}"
        return values[0] if values else None

    @property
    def content_type(self):
        return self.header("Content-Type") or ""

    def __repr__(self):
        return f"<Response {self.status} {self.body[:80]!r}>"


class HttpError(Exception):
    """The server sent no complete response: reset, closed early, cut."""


def split_url(url):
    parts = urllib.parse.urlsplit(url)
    host = parts.hostname
    port = parts.port or (443 if parts.scheme == "https" else 80)
    return host, port


def _read_until(sock, buf, marker):
    while marker not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            raise HttpError(f"closed before {marker!r}; got {bytes(buf[:200])!r}")
        buf += chunk
    return buf


def read_response(sock, method="GET"):
    """Reads one response from a connected socket; gives the Response and any
    bytes that came after it."""
    buf = bytearray()
    while True:
        found = _HEAD_END.search(buf)
        if found:
            break
        chunk = sock.recv(65536)
        if not chunk:
            raise HttpError(f"closed before the end of the header; got {bytes(buf[:200])!r}")
        buf += chunk
    raw_head, rest = bytes(buf[:found.start()]), bytearray(buf[found.end():])
    lines = re.split(rb"\r?\n", raw_head)
    status_line = lines[0].decode("latin-1")
    parts = status_line.split(" ", 2)
    if len(parts) < 2 or not parts[0].startswith("HTTP/"):
        raise HttpError(f"not a status line: {status_line!r}")
    status = int(parts[1])
    reason = parts[2] if len(parts) > 2 else ""
    headers = []
    for line in lines[1:]:
        name, _, value = line.decode("latin-1").partition(":")
        headers.append((name.strip(), value.strip()))
    lower = {n.lower(): v for n, v in headers}
    if method == "HEAD" or status in (204, 304) or 100 <= status < 200:
        return Response(status, reason, headers, b"", raw_head), bytes(rest)
    if "chunked" in lower.get("transfer-encoding", "").lower():
        body = bytearray()
        while True:
            rest = _read_until(sock, rest, b"\r\n")
            i = rest.index(b"\r\n")
            size = int(rest[:i].split(b";")[0], 16)
            rest = rest[i + 2:]
            while len(rest) < size + 2:
                chunk = sock.recv(65536)
                if not chunk:
                    raise HttpError("closed inside a chunk")
                rest += chunk
            body += rest[:size]
            rest = rest[size + 2:]
            if size == 0:
                return Response(status, reason, headers, bytes(body), raw_head), bytes(rest)
    if "content-length" in lower:
        length = int(lower["content-length"])
        while len(rest) < length:
            chunk = sock.recv(65536)
            if not chunk:
                raise HttpError(f"closed after {len(rest)} of {length} body bytes")
            rest += chunk
        return Response(status, reason, headers, bytes(rest[:length]), raw_head), bytes(rest[length:])
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return Response(status, reason, headers, bytes(rest), raw_head), b""
        rest += chunk


def request_bytes(method, path, host_header, body=None, headers=(), chunked=False, close=True):
    lines = [f"{method} {path} HTTP/1.1", f"Host: {host_header}"]
    names = {n.lower() for n, _ in headers}
    lines += [f"{n}: {v}" for n, v in headers]
    if close and "connection" not in names:
        lines.append("Connection: close")
    payload = b""
    if body is not None:
        if isinstance(body, str):
            body = body.encode("latin-1")
        if "content-type" not in names:
            lines.append("Content-Type: application/x-www-form-urlencoded")
        if chunked:
            lines.append("Transfer-Encoding: chunked")
            payload = (b"%x\r\n" % len(body) + body + b"\r\n" if body else b"") + b"0\r\n\r\n"
        else:
            lines.append(f"Content-Length: {len(body)}")
            payload = body
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + payload


def connect(url, timeout=10.0, cafile=None, source=None):
    """A socket connected to url's host and port (from the address source,
    when given); for https, wrapped in TLS that checks the server's
    certificate against cafile (or the system's authorities when cafile is
    None)."""
    host, port = split_url(url)
    sock = socket.create_connection((host, port), timeout=timeout,
                                    source_address=(source, 0) if source else None)
    if urllib.parse.urlsplit(url).scheme == "https":
        context = ssl.create_default_context(cafile=cafile)
        try:
            sock = context.wrap_socket(sock, server_hostname=host)
        except BaseException:
            sock.close()
            raise
    return sock


def request(url, method="GET", body=None, headers=(), chunked=False, timeout=10.0, cafile=None, source=None):
    """Sends one request to url (scheme, host, port, path and query) on a new
    connection (from the address source, when given) and gives the Response.
    Raises HttpError or OSError when no complete response arrives within
    timeout seconds of silence. An https url is checked against cafile (see
    connect)."""
    parts = urllib.parse.urlsplit(url)
    path = parts.path or "/"
    if parts.query:
        path += "?" + parts.query
    host_header = parts.netloc
    with connect(url, timeout, cafile, source) as sock:
        sock.sendall(request_bytes(method, path, host_header, body, headers, chunked))
        response, _ = read_response(sock, method)
        return response


def lenient_request(url, method="GET", body=None, headers=(), chunked=False, timeout=10.0, cafile=None):
    """request's answer as http.client reads it: like curl, it also takes
    header lines ended by a bare LF (BusyBox httpd relays the programs'
    header block as it is), so that a check judges the answer's bytes and
    leaves the line ends to the strict clients. A body goes as a form."""
    import http.client  # this module is harness.http; the standard one only here

    parts = urllib.parse.urlsplit(url)
    target = (parts.path or "/") + (f"?{parts.query}" if parts.query else "")
    if parts.scheme == "https":
        connection = http.client.HTTPSConnection(parts.hostname, parts.port, timeout=timeout,
                                                 context=ssl.create_default_context(cafile=cafile))
    else:
        connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=timeout)
    try:
        sent = {"Connection": "close"}
        if body is not None:
            sent["Content-Type"] = "application/x-www-form-urlencoded"
            if chunked:
                sent["Transfer-Encoding"] = "chunked"
        sent.update(dict(headers))
        connection.request(method, target, body=body, headers=sent, encode_chunked=chunked)
        response = connection.getresponse()
        data = response.read()
        return Response(response.status, response.reason, response.getheaders(), data, None)
    except http.client.HTTPException as error:
        raise HttpError(f"{type(error).__name__}: {error}")
    finally:
        connection.close()
