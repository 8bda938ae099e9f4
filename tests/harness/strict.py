"""The README's worked examples (harness/readme.py) read by strict HTTP
clients, as programs and browsers read them: Python's http.client and
urllib, and a reader that fails on any header line not ended by CR LF (as
llhttp, Node's parser, does). Each check gives the problems of one answer:
its status, type, framing (its Content-Length, or chunked) and exact
body.

    for example in readme.worked_examples():
        assert strict.problems(base_url, "urllib", example) == []
"""
import http.client
import urllib.parse
import urllib.request

from . import http as rawhttp

FORM = {"Content-Type": "application/x-www-form-urlencoded"}


def read_with_http_client(base_url, example, timeout=10):
    """Status, headers {lower name: value} and body as http.client reads
    them."""
    parts = urllib.parse.urlsplit(base_url)
    connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=timeout)
    try:
        connection.request(example.method, example.target, body=example.data,
                           headers=FORM if example.data is not None else {})
        response = connection.getresponse()
        data = response.read()
        return response.status, {k.lower(): v for k, v in response.getheaders()}, data
    finally:
        connection.close()


def read_with_urllib(base_url, example, timeout=10):
    request = urllib.request.Request(base_url + example.target, data=example.data, method=example.method,
                                     headers=FORM if example.data is not None else {})
    with urllib.request.urlopen(request, timeout=timeout) as response:
        return response.status, {k.lower(): v for k, v in response.getheaders()}, response.read()


def read_crlf_only(base_url, example, timeout=10):
    """The answer read over a plain socket, failing on any header line that
    does not end in CR LF (a bare LF or CR inside the head)."""
    response = rawhttp.request(base_url + example.target, example.method, body=example.data, timeout=timeout)
    for line in response.raw_head.split(b"\r\n"):
        if b"\n" in line or b"\r" in line:
            raise rawhttp.HttpError(f"a header line not ended by CRLF: {line!r}")
    return response.status, {n.lower(): v for n, v in response.headers}, response.body


CLIENTS = {"http.client": read_with_http_client, "urllib": read_with_urllib, "crlf-only": read_crlf_only}


def problems(base_url, client, example):
    """What is wrong with the answer client reads for example."""
    status, headers, body = CLIENTS[client](base_url, example)
    want = example.answer
    found = []
    if status != 200:
        found.append(f"status {status}")
    if headers.get("content-type") != "text/html":
        found.append(f"Content-Type {headers.get('content-type')!r}")
    # The programs' Content-length goes out as it is; Apache's FastCGI proxy
    # sends the answer chunked instead: framed either way, never both.
    if "content-length" in headers:
        if headers["content-length"] != str(len(want)) or "transfer-encoding" in headers:
            found.append(f"Content-Length {headers['content-length']!r}, want {len(want)}")
    elif headers.get("transfer-encoding", "").lower() != "chunked":
        found.append(f"neither Content-Length nor chunked: {headers}")
    if body != want:
        found.append(f"body {body[:200]!r}, want {want[:200]!r}")
    return found
