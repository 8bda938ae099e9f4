#!/usr/bin/env python3
"""The guides' recipes: read from the Markdown, and run exactly as printed.

test_recipes.py reads README.md and docs/*.md with parse() below, which
collects their ```sh blocks into recipes by the markers below, and runs each
recipe as root through `unshare`, with this file as PID 1 of a private network
namespace (loopback only), PID namespace and mount namespace (an overlay over
/etc, /var and /root, tmpfs over /run and /srv), from the top of the
repository, so that nothing it does lasts on the machine; the build tree it
makes (build/release, build/serve) is the one thing that does. For a server
recipe it then reads the worked examples of the README byte for byte on every
URL the recipe names, stops the server the printed way, checks that no
process of the recipe is left in its PID namespace, starts it again, checks
again and stops it again. It prints a line per step and ends with status 0
when the recipe did all that.

    recipes.py --inside NAME SCRATCH     (test_recipes.py runs it so)

Markers: HTML comments on a line of their own in the Markdown.

  <!-- recipe: NAME -->            the ```sh blocks from here to the next
  <!-- recipe: NAME needs: OTHER --> recipe marker (or the end of the page)
                                   form recipe NAME. With needs, OTHER's set-up
                                   blocks run first (and OTHER's needs before
                                   them); when NAME has no start block of its
                                   own, OTHER's start and stop blocks are its.
                                   A second <!-- recipe: NAME --> on the same
                                   page goes on with NAME after another one.
  <!-- run: ROLE -->               the role of the next ```sh block:
        setup      (the default) runs once, in order, and must exit 0
        start      starts the server: run in a session of its own, in the
                   background; it may stay in the foreground (a server run
                   with -D) or exit 0 after starting daemons
        client     runs while the server is up (curl lines); must exit 0
        output     (before a ```text block right after a client block) what
                   that client block prints, byte for byte
        stop       stops everything the start blocks started; must exit 0
        uninstall  runs once at the end; must exit 0
  <!-- stop: Ctrl-C -->            the recipe stops by Ctrl-C in the terminal
                                   of its start block: SIGINT to that block's
                                   process group
  <!-- check: URL [cacert=FILE] --> the URL of the demo page, where the
                                   worked examples are read (cgi-bin/ under
                                   it); a recipe may name several
  <!-- not run by the tests: REASON --> the next ```sh block is run by no
                                   test, on purpose: REASON says why and
                                   must be there. A block that is only an
                                   `apt-get install -y
                                   --no-install-recommends PACKAGE...` line is
                                   checked: each PACKAGE must be installed.
  <!-- systemd: NAME... -->        the next ```sh block needs systemd as init:
                                   not run here, but by
                                   tests/systemd/test_guides.py, on a machine
                                   booted with systemd, as a step of each
                                   systemd recipe NAME (one or more names).
                                   A systemd recipe is its blocks in the order
                                   of the pages (README.md, then docs/*.md by
                                   name) and of the lines in each, or, when
                                   its names are written NAME:N, in the order
                                   of the numbers N (all of a recipe's blocks
                                   numbered, or none); they run as
                                   root, from the top of a copy of the
                                   repository, with build/package holding the
                                   packages. systemd_recipes() below reads
                                   them.
  <!-- release: NAME... -->        the next ```sh block needs a release to
                                   install from: not run here, but by
                                   tests/release/, which makes a release,
                                   serves it on loopback and fills in the
                                   block's placeholders (the site's address
                                   https://sumora.example.org, the registry
                                   registry.sumora.example.org, the key's
                                   fingerprint) with its own; NAME:N orders
                                   them as for systemd. release_recipes()
                                   reads them.

A ```sh block that is in no recipe and not marked as not run is an error, so
that every command a reader may copy is either run here or says why not. To
add a recipe: write its blocks as a reader types them, as root on a clean
Debian 12 machine from the top of the repository, and put a recipe marker,
the role markers of its start and stop blocks and a check marker before them.
Blocks run with bash -e -o pipefail, one bash per block; an exported variable
does not carry from one block to the next.
"""
import os
import re
import signal
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ENV = {
    "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
    "HOME": "/root",
    "USER": "root",
    "LOGNAME": "root",
    "LANG": "C.UTF-8",
    "TERM": "dumb",
    "DEBIAN_FRONTEND": "noninteractive",
}
SETUP_TIMEOUT = 1200   # s, a block that builds may compile the whole tree
CLIENT_TIMEOUT = 60
UP_TIMEOUT = 30        # s for a started server to answer
DOWN_TIMEOUT = 20      # s for its processes to end after the stop
RECIPE_TIMEOUT = 1800

MARKER = re.compile(r"^<!--\s*(recipe|run|stop|check|not run by the tests|systemd|release):\s*(.*?)\s*-->\s*$")


class Block:
    def __init__(self, page, line, text, role, skip):
        self.page, self.line, self.text, self.role, self.skip = page, line, text, role, skip
        self.output = None  # what a client block must print, when the page shows it
        self.systemd = []   # the systemd recipes it is a step of

    def where(self):
        return f"{self.page}:{self.line}"


class Recipe:
    def __init__(self, name, page, needs):
        self.name, self.page, self.needs = name, page, needs
        self.blocks = []
        self.checks = []       # (url, cacert)
        self.interrupt = False

    def own(self, role):
        return [b for b in self.blocks if b.role == role and b.skip is None]


def parse(pages):
    """Returns the recipes by name, every block marked as not run, the
    markers' errors, and the blocks that are in no recipe and not marked."""
    recipes, skipped, errors, unmarked = {}, [], [], []
    for page in pages:
        with open(os.path.join(REPO, page), encoding="utf-8") as f:
            lines = f.read().split("\n")
        recipe, role, skip, systemd, release, i = None, None, None, None, None, 0
        while i < len(lines):
            line = lines[i]
            m = MARKER.match(line.strip())
            if m:
                kind, value = m.group(1), m.group(2)
                if kind == "recipe":
                    words = value.split()
                    needs = None
                    if len(words) == 3 and words[1] == "needs:":
                        needs = words[2]
                    elif len(words) != 1:
                        errors.append(f"{page}:{i + 1}: bad recipe marker: {line}")
                    if words[0] in recipes and (needs or recipes[words[0]].page != page):
                        errors.append(f"{page}:{i + 1}: recipe {words[0]} named twice")
                    elif words[0] in recipes:
                        recipe = recipes[words[0]]  # a later part of the same page's recipe
                    else:
                        recipe = recipes[words[0]] = Recipe(words[0], page, needs)
                elif kind == "run":
                    if value not in ("setup", "start", "client", "stop", "uninstall", "output"):
                        errors.append(f"{page}:{i + 1}: unknown role {value}")
                    role = value
                elif kind == "stop":
                    if value != "Ctrl-C" or recipe is None:
                        errors.append(f"{page}:{i + 1}: bad stop marker: {line}")
                    else:
                        recipe.interrupt = True
                elif kind == "check":
                    words = value.split()
                    cacert = None
                    for w in words[1:]:
                        if w.startswith("cacert="):
                            cacert = w[len("cacert="):]
                        else:
                            errors.append(f"{page}:{i + 1}: bad check marker: {line}")
                    if recipe is None or not words:
                        errors.append(f"{page}:{i + 1}: check outside a recipe")
                    else:
                        recipe.checks.append((words[0], cacert))
                elif kind == "systemd":
                    if not value.split():
                        errors.append(f"{page}:{i + 1}: a systemd marker names no recipe")
                    systemd = value.split()
                    skip = "run on a machine booted with systemd by tests/systemd/test_guides.py"
                elif kind == "release":
                    if not value.split():
                        errors.append(f"{page}:{i + 1}: a release marker names no recipe")
                    release = value.split()
                    skip = "run by tests/release/ against a release of its own"
                else:
                    skip = value
                i += 1
                continue
            fence = re.match(r"^(\s*)```(\S*)\s*$", line)
            if fence:
                lang, start = fence.group(2), i
                body = []
                i += 1
                while i < len(lines) and not re.match(r"^\s*```\s*$", lines[i]):
                    body.append(lines[i][len(fence.group(1)):])
                    i += 1
                i += 1
                if lang == "sh":
                    block = Block(page, start + 1, "\n".join(body) + "\n", role or "setup", skip)
                    block.systemd = systemd or []
                    block.release = release or []
                    if skip is not None:
                        skipped.append(block)
                    if recipe is not None:
                        recipe.blocks.append(block)
                    elif skip is None:
                        unmarked.append(block)
                elif role == "output":
                    last = recipe.blocks[-1] if recipe is not None and recipe.blocks else None
                    if last is None or last.role != "client" or last.output is not None:
                        errors.append(f"{page}:{start + 1}: an output block not right after a "
                                      "client block")
                    else:
                        last.output = "\n".join(body) + "\n"
                elif role or skip is not None:
                    errors.append(f"{page}:{start + 1}: a marker before a block that is not sh")
                role, skip, systemd, release = None, None, None, None
                continue
            # A marker belongs to the very next block; prose between is allowed.
            i += 1
    for r in recipes.values():
        if r.needs and r.needs not in recipes:
            errors.append(f"{r.page}: recipe {r.name} needs unknown recipe {r.needs}")
    return recipes, skipped, errors, unmarked


def slug(heading):
    """The anchor a Markdown renderer gives a heading (GitHub's rule)."""
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def link_errors(pages):
    """Links between the pages that lead nowhere: a missing file or heading."""
    errors, anchors = [], {}
    for page in pages:
        with open(os.path.join(REPO, page), encoding="utf-8") as f:
            anchors[page] = {slug(m.group(1)) for m in
                             re.finditer(r"^#+ (.*)$", f.read(), re.MULTILINE)}
    for page in pages:
        with open(os.path.join(REPO, page), encoding="utf-8") as f:
            text = f.read()
        for m in re.finditer(r"\]\(([^)\s]+)\)", text):
            target = m.group(1)
            if re.match(r"[a-z]+:", target):
                continue
            path, _, anchor = target.partition("#")
            dest = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
            if not os.path.exists(os.path.join(REPO, dest)):
                errors.append(f"{page}: a link to {target}: no such file")
            elif anchor and dest in anchors and anchor not in anchors[dest]:
                errors.append(f"{page}: a link to {target}: no such heading")
    return errors


def chain(recipes, recipe):
    """The recipes whose set-up runs before recipe's, first first."""
    out, seen, r = [], set(), recipe
    while r.needs:
        if r.needs in seen:
            raise SystemExit(f"recipe {recipe.name}: needs loop")
        seen.add(r.needs)
        r = recipes[r.needs]
        out.insert(0, r)
    return out


def worked_examples():
    """The README's worked examples (tests/harness/readme.py): (path, data,
    expected body)."""
    sys.path.insert(0, os.path.join(REPO, "tests"))
    from harness import readme

    try:
        return [(e.path, e.data, e.answer) for e in readme.worked_examples(REPO)]
    except ValueError as error:
        raise SystemExit(str(error))


# ---------------------------------------------------------------------------
# Inside the namespaces.

def log(msg):
    print(msg, flush=True)


class Failed(Exception):
    pass


def run_block(block, timeout, logdir, reap=()):
    """Runs one block to its end. The processes in reap (the start blocks'
    shells, this process's children) are reaped meanwhile, as a terminal's
    shell would: a stop command that waits for a server to go would otherwise
    wait for ever on its zombie."""
    logfile = os.path.join(logdir, f"block-{block.line}.log")
    stdout = subprocess.PIPE if block.output is not None else None
    with open(logfile, "ab") as out:
        p = subprocess.Popen(["bash", "-e", "-o", "pipefail", "-c", block.text], cwd=REPO,
                             env=ENV, stdin=subprocess.DEVNULL, stdout=stdout or out,
                             stderr=out)
        deadline = time.monotonic() + timeout
        while True:
            try:
                printed, _ = p.communicate(timeout=0.05)
                break
            except subprocess.TimeoutExpired:
                for started in reap:
                    started.poll()
                if time.monotonic() > deadline:
                    p.kill()
                    p.wait(timeout=60)
                    raise Failed(f"{block.where()} ({block.role}) still running after "
                                 f"{timeout} s" + tail(logfile))
    p.stdout = printed
    if p.returncode != 0:
        raise Failed(f"{block.where()} ({block.role}) exited with {p.returncode}" + tail(logfile))
    if block.output is not None:
        if p.stdout != block.output.encode():
            raise Failed(f"{block.where()} printed {p.stdout!r}, the page shows "
                         f"{block.output.encode()!r}")
        log(f"    ok: {block.where()} printed what the page shows")


def tail(logfile):
    try:
        with open(logfile, "rb") as f:
            data = f.read()[-1500:].decode(errors="replace")
    except OSError:
        return ""
    return "\n    " + "\n    ".join(data.rstrip().split("\n")) if data.strip() else ""


def others():
    """The processes of this PID namespace other than this one, as 'pid cmdline'."""
    me, out = os.getpid(), []
    while True:  # reap what was left to this process, the namespace's init
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            break
        if pid == 0:
            break
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == me:
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    continue
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except (OSError, IndexError):
            continue
        out.append(f"{entry} {cmd}")
    return out


def curl(url, data, cacert, out):
    args = ["curl", "-sS", "--max-time", "5", "-o", out, "-w", "%{http_code}", url]
    if cacert:
        args[1:1] = ["--cacert", cacert]
    if data is not None:
        args[1:1] = ["--data-binary", data.decode()]
    p = subprocess.run(args, capture_output=True, env=ENV, timeout=10)
    return p.stdout.decode(), p.stderr.decode().strip()


def wait_up(checks, logdir, starts):
    for url, cacert in checks:
        deadline = time.monotonic() + UP_TIMEOUT
        while True:
            code, err = curl(url, None, cacert, os.path.join(logdir, "up"))
            if code == "200":
                break
            if time.monotonic() > deadline:
                raise Failed(f"{url} gave no 200 within {UP_TIMEOUT} s ({code} {err})"
                             + "".join(tail(s[2]) for s in starts))
            time.sleep(0.2)


def check_examples(checks, examples, logdir):
    for url, cacert in checks:
        for path, data, want in examples:
            got_file = os.path.join(logdir, "answer")
            code, err = curl(url + path, data, cacert, got_file)
            with open(got_file, "rb") as f:
                got = f.read()
            if code != "200" or got != want:
                raise Failed(f"{url}{path}: status {code} {err}, body {got[:300]!r}, "
                             f"wanted {want!r}")
        log(f"    ok: the worked examples at {url}")


def start(blocks, logdir):
    started = []
    for b in blocks:
        logfile = os.path.join(logdir, f"start-{b.line}.log")
        out = open(logfile, "ab")
        p = subprocess.Popen(["bash", "-e", "-o", "pipefail", "-c", b.text], cwd=REPO, env=ENV,
                             stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                             start_new_session=True)
        out.close()
        started.append((b, p, logfile))
        # A start block that exits at once has either started its daemons or failed.
        time.sleep(0.3)
        if p.poll() not in (None, 0):
            raise Failed(f"{b.where()} (start) exited with {p.returncode}" + tail(logfile))
    return started


def stop(recipe_stop, interrupt, started, logdir):
    if interrupt:
        for b, p, _ in started:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGINT)
    for b in recipe_stop:
        run_block(b, CLIENT_TIMEOUT, logdir, reap=[p for _, p, _ in started])
    deadline = time.monotonic() + DOWN_TIMEOUT
    while True:
        left = others()
        if not left:
            break
        if time.monotonic() > deadline:
            for entry in left:
                try:
                    os.kill(int(entry.split()[0]), signal.SIGKILL)
                except OSError:
                    pass
            raise Failed("still running after the stop: " + "; ".join(left))
        time.sleep(0.1)
    for b, p, logfile in started:
        if p.wait(timeout=60) not in (0, -signal.SIGINT, 130, -signal.SIGTERM, 143):
            raise Failed(f"{b.where()} (start) ended with {p.returncode}" + tail(logfile))


def inside(name, scratch):
    # As PID 1 of its namespace this process gets only the signals it handles:
    # the test's SIGTERM must end it, and with it every process of the recipe.
    signal.signal(signal.SIGTERM, lambda *_: os._exit(143))
    recipes, _, errors, _ = parse(pages())
    if errors:
        raise SystemExit("\n".join(errors))
    recipe = recipes[name]
    examples = worked_examples()
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", scratch], check=True, timeout=300)
    for top in ("etc", "var", "root"):
        up, work = f"{scratch}/{top}-up", f"{scratch}/{top}-work"
        os.makedirs(up)
        os.makedirs(work)
        subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                        f"lowerdir=/{top},upperdir={up},workdir={work}", f"/{top}"], check=True, timeout=300)
    for top in ("/run", "/srv"):
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", top], check=True, timeout=300)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=300)
    logdir = f"{scratch}/logs"
    os.makedirs(logdir)

    before = chain(recipes, recipe)
    source = recipe
    if not recipe.own("start") and not recipe.interrupt:
        source = next((r for r in reversed(before) if r.own("start")), recipe)
    checks = recipe.checks or source.checks
    try:
        for r in before + [recipe]:
            for b in r.own("setup"):
                run_block(b, SETUP_TIMEOUT, logdir)
        starts, stops = source.own("start"), source.own("stop")
        if starts:
            if not checks:
                raise Failed("a start block but no check marker")
            if not stops and not source.interrupt:
                raise Failed("a start block but no stop block or stop marker")
            for round_ in (1, 2):
                started = start(starts, logdir)
                wait_up(checks, logdir, started)
                check_examples(checks, examples, logdir)
                if round_ == 1:
                    for b in recipe.own("client"):
                        run_block(b, CLIENT_TIMEOUT, logdir)
                stop(stops, source.interrupt, started, logdir)
                log(f"    ok: stopped, nothing left running (round {round_})")
        else:
            for b in recipe.own("client"):
                run_block(b, CLIENT_TIMEOUT, logdir)
        for b in recipe.own("uninstall"):
            run_block(b, CLIENT_TIMEOUT, logdir)
    except Failed as e:
        log(f"    FAIL: {e}")
        return 1
    return 0


# ---------------------------------------------------------------------------
# Outside: one set of namespaces per recipe.

def systemd_recipes(pages, marker="systemd"):
    """The blocks marked <!-- systemd: NAME... --> (or another marker's),
    as {NAME: [Block, ...]} in the order they run."""
    _, skipped, _, _ = parse(pages)
    found = {}
    for block in skipped:
        for word in getattr(block, marker):
            name, _, step = word.partition(":")
            found.setdefault(name, []).append((int(step) if step else None, block))
    for name, steps in found.items():
        numbered = [n for n, _ in steps if n is not None]
        if numbered and len(numbered) != len(steps):
            raise ValueError(f"{marker} recipe {name}: some of its blocks are numbered, some not")
        if numbered:
            steps.sort(key=lambda s: s[0])
        found[name] = [b for _, b in steps]
    return found


def release_recipes(pages):
    """The blocks marked <!-- release: NAME... -->, as {NAME: [Block, ...]}."""
    return systemd_recipes(pages, marker="release")


def pages():
    docs = sorted(os.path.join("docs", p) for p in os.listdir(os.path.join(REPO, "docs"))
                  if p.endswith(".md"))
    return ["README.md"] + docs


INSTALL_LINE = re.compile(r"apt-get install -y --no-install-recommends ([a-z0-9.+ -]+)\n$")


def install_packages(block):
    """The packages a not-run `apt-get install` block names, or None when the
    block is something else."""
    m = INSTALL_LINE.match(block.text)
    return m.group(1).split() if m else None


if __name__ == "__main__":
    # The one entry point: run by test_recipes.py through unshare, as PID 1
    # of the recipe's PID namespace.
    if len(sys.argv) != 4 or sys.argv[1] != "--inside":
        raise SystemExit("usage: recipes.py --inside NAME SCRATCH (run by test_recipes.py)")
    sys.exit(inside(sys.argv[2], sys.argv[3]))
