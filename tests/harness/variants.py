"""Changes to a rendered server config, for tests that need a variant of the
shipped one. Each change fails (VariantError) when the text it replaces is
not there exactly as many times as the shipped config holds it: a reworded
config line then fails the test that needed the variant, instead of letting
it test the default config in silence.

A variant is a function that takes the config's text and gives the new
text; harness.servers applies them in order after rendering. Make one with
the helpers here, e.g.

    variants.replace("fastcgi_keep_conn on;", "fastcgi_keep_conn off;")
"""
import re


class VariantError(AssertionError):
    """The change a variant makes did not happen."""


def replace(old, new, count=None):
    """Replaces every old with new; fails unless old occurs count times (at
    least once when count is None)."""
    def change(text):
        found = text.count(old)
        if found == 0 or (count is not None and found != count):
            raise VariantError(f"{old!r} occurs {found} times, want {count or 'at least 1'}")
        return text.replace(old, new)
    change.__name__ = f"replace({old!r})"
    return change


def sub(pattern, repl, count):
    """re.sub of pattern (multiline) that must match exactly count times (at
    least once when count is None)."""
    regex = re.compile(pattern, re.M)

    def change(text):
        found = len(regex.findall(text))
        if found == 0 or (count is not None and found != count):
            raise VariantError(f"/{pattern}/ matches {found} times, want {count or 'at least 1'}")
        return regex.sub(repl, text)
    change.__name__ = f"sub({pattern!r})"
    return change


def after(anchor, lines):
    """Lines in the server's own syntax put after the one line that starts
    with anchor, which must be there exactly once (Apache, lighttpd: a later
    directive wins over an earlier one of the same name)."""
    return sub(rf"^{re.escape(anchor)}.*$", lambda m: m.group(0) + "\n" + "\n".join(lines), 1)


def into_http_block(lines):
    """Lines put at the start of nginx's one "http {" block, for directives
    that only that block takes."""
    return sub(r"^http \{$", lambda m: m.group(0) + "\n" + "\n".join(lines), 1)


def apply(text, changes):
    for change in changes:
        text = change(text)
    return text


# The configs' 16 KiB body cap raised to kib KiB, by config file. Each line
# listed must be in the config exactly once.
def body_cap(config, kib):
    nbytes = kib * 1024
    lines = {
        "lighttpd.conf": [("server.max-request-size = 16 ", f"server.max-request-size = {kib} ")],
        "lighttpd-fastcgi.conf": [("server.max-request-size = 16 ", f"server.max-request-size = {kib} ")],
        "nginx.conf": [("client_max_body_size 16k;", f"client_max_body_size {kib}k;"),
                       ("client_body_buffer_size 16k;", f"client_body_buffer_size {kib}k;")],
        "nginx-fastcgi.conf": [("client_max_body_size 16k;", f"client_max_body_size {kib}k;"),
                               ("client_body_buffer_size 16k;", f"client_body_buffer_size {kib}k;")],
        "apache2.conf": [("\nLimitRequestBody 16384\n", f"\nLimitRequestBody {nbytes}\n")],
        "apache2-fastcgi.conf": [("\nLimitRequestBody 16384\n", f"\nLimitRequestBody {nbytes}\n"),
                                 ("Content-Length} -gt16384\n", f"Content-Length}} -gt{nbytes}\n")],
    }
    if config not in lines:
        raise VariantError(f"no body cap known for {config}")
    return [replace(old, new, 1) for old, new in lines[config]]


def lighttpd_max_procs(procs, programs=5):
    """lighttpd-fastcgi.conf's responders per program."""
    return [replace('"max-procs" => 4,', f'"max-procs" => {procs},', programs)]


def nginx_close(upstreams=5):
    """nginx-fastcgi.conf with a new connection to the responders for every
    request, as nginx does without keepalive: no upstream keepalive,
    fastcgi_keep_conn off."""
    return [sub(r"^( *upstream [a-z_]+ \{ server [^;]*;) keepalive \d+; \}$", r"\1 }", upstreams),
            replace("fastcgi_keep_conn on;", "fastcgi_keep_conn off;", 1)]


def apache_reuse(programs=5):
    """apache2-fastcgi.conf with enablereuse=on: Apache keeps its connections
    to the responders open between requests."""
    return [sub(r"^(ProxyPassMatch .*) enablereuse=off$", r"\1 enablereuse=on", programs)]


def body_timeout(config, seconds):
    """The server's body timeout set to seconds (the stalled bodies' tests)."""
    if config.startswith("lighttpd"):
        return [after("server.max-request-size = ", [f"server.max-read-idle = {seconds}"])]
    if config.startswith("apache2"):
        return [after("LimitRequestBody 16384", [f"Timeout {seconds}"])]
    if config.startswith("nginx"):
        return [into_http_block([f"    client_body_timeout {seconds}s;"])]
    raise VariantError(f"no body timeout known for {config}")
