"""The README's worked examples, read from the README itself, so that what
the docs show and what the tests send stay one text.

    for example in readme.worked_examples(source_dir):
        example.id, example.path, example.data, example.answer

Each example is a program's request (path below the site's root, the form
it posts or None) and the exact body of its answer.
"""
import pathlib
import re

SOURCE_DIR = pathlib.Path(__file__).resolve().parent.parent.parent


class Example:
    def __init__(self, id, path, data, answer):
        self.id = id  # the program, e.g. ajax-sumbare_either
        self.path = path  # e.g. cgi-bin/sumbare_query?a=3&b=4
        self.data = data  # bytes to post, or None for a GET
        self.answer = answer  # the answer's body, bytes

    @property
    def method(self):
        return "GET" if self.data is None else "POST"

    @property
    def target(self):
        """The path from the site's root, e.g. /cgi-bin/sumbare_query?a=3&b=4."""
        return "/" + self.path

    def __repr__(self):
        return f"<worked example {self.id}>"


def _indented_after(text, anchor):
    """The body of the indented answer (header block, blank line, body) that
    comes first after anchor. The README shows a body without its last
    newline; the Content-length it gives tells whether there is one."""
    at = text.index(anchor)
    lines = text[at:].split("\n")
    i = next(n for n, l in enumerate(lines) if l.startswith("    "))
    out = []
    while i < len(lines) and (lines[i].startswith("    ") or lines[i] == ""):
        out.append(lines[i][4:])
        i += 1
    while out and out[-1] == "":
        out.pop()
    head, _, body = "\n".join(out).partition("\n\n")
    declared = int(re.search(r"Content-length: (\d+)", head).group(1))
    # A page ends in a newline, a bare answer does not; the length tells.
    if declared == len(body.encode()) + 1:
        body += "\n"
    if declared != len(body.encode()):
        raise ValueError(f"README: the example after {anchor!r} says Content-length "
                         f"{declared} but its body has {len(body.encode())} bytes")
    return body.encode()


def worked_examples(source_dir=SOURCE_DIR):
    """The five examples, one a program, pages first. Raises ValueError when
    an example's Content-length does not match its body."""
    text = (pathlib.Path(source_dir) / "README.md").read_text(encoding="utf-8")
    page_body = _indented_after(text, "A form that posts `first=3&second=4`")
    page_query = _indented_after(text, "and the same numbers by GET")
    bare = _indented_after(text, "Every response is a\nheader block and the body")
    return [
        Example("sumpage_body", "cgi-bin/sumpage_body", b"first=3&second=4", page_body),
        Example("sumpage_query", "cgi-bin/sumpage_query?first=3&second=4", None, page_query),
        Example("sumbare_query", "cgi-bin/sumbare_query?a=3&b=4", None, bare),
        Example("sumbare_body", "cgi-bin/sumbare_body", b"a=3&b=4", bare),
        Example("ajax-sumbare_either", "cgi-bin/ajax/sumbare_either?3&4", None, bare),
    ]


def example(id, source_dir=SOURCE_DIR):
    """The worked example of one program, by its id."""
    return next(e for e in worked_examples(source_dir) if e.id == id)
