"""The guides (README.md, docs/*.md) as a reader uses them.

Every recipe runs as printed, in namespaces of its own (recipes.py says how
and what is checked): test_recipe[NAME]. Then what holds for every page: each
```sh block is in a recipe or marked "not run by the tests" with its reason,
the markers are well formed, the links between the pages lead somewhere, and
the packages that a not-run install line names are installed here.

Recipes share the repository's build tree (build/release, build/serve), so
they run one after another: no -n with this folder.
"""
import shutil
import subprocess
import sys

import pytest

import recipes
from harness import leftovers, readme
from harness.procs import Group, wait_until

PAGES = recipes.pages()
RECIPES, NOT_RUN, MARKER_ERRORS, UNMARKED = recipes.parse(PAGES)
# A recipe whose every block is marked as not run has nothing to run; its
# blocks' reasons are checked below.
RUNNABLE = [name for name, r in RECIPES.items() if any(b.skip is None for b in r.blocks)]
INSTALL_BLOCKS = [b for b in NOT_RUN if recipes.install_packages(b) is not None]


@pytest.mark.root
@pytest.mark.parametrize("name", RUNNABLE)
def test_recipe(name, recipe_namespaces, tmp_path):
    assert not MARKER_ERRORS, "\n".join(MARKER_ERRORS)
    # The scratch folder is the recipe's own: a tmpfs over it inside its
    # mount namespace holds the overlays' upper layers and the logs.
    log = tmp_path / "recipe.log"
    with leftovers.scratch_folder(f"sumora-recipe-{name}-") as scratch:
        group = Group(["unshare", "--net", "--mount", "--pid", "--fork", "--mount-proc",
                       "--propagation", "private", sys.executable, recipes.__file__, "--inside",
                       name, scratch], log_path=log)
        try:
            ended = wait_until(lambda: not group.running(), recipes.RECIPE_TIMEOUT, 0.2)
            assert ended, f"recipe {name} still running after {recipes.RECIPE_TIMEOUT} s:\n{group.log()}"
            assert group.popen.returncode == 0, (f"recipe {name} ({RECIPES[name].page}) failed, "
                                                 f"exit status {group.popen.returncode}:\n{group.log()}")
        finally:
            # Ends the namespace's PID 1 and so every process of the recipe.
            group.stop(timeout=10)


def test_every_block_is_run_or_says_why():
    assert not UNMARKED, "sh blocks in no recipe and not marked 'not run by the tests':\n" + \
        "\n".join(b.where() for b in UNMARKED)


def test_not_run_blocks_give_their_reason():
    assert NOT_RUN, "no block is marked 'not run by the tests': is the marker still read?"
    bare = [b.where() for b in NOT_RUN if not b.skip.strip()]
    assert not bare, "marked 'not run by the tests' with no reason: " + ", ".join(bare)


def test_markers_are_well_formed():
    assert RECIPES, f"no recipe found in {', '.join(PAGES)}"
    assert not MARKER_ERRORS, "\n".join(MARKER_ERRORS)


def test_links_lead_somewhere():
    errors = recipes.link_errors(PAGES)
    assert not errors, "\n".join(errors)


@pytest.mark.parametrize("example", readme.worked_examples(), ids=lambda e: e.id)
def test_worked_example_is_what_the_program_answers(stage, example):
    """The README's worked examples are what every server recipe must serve
    (and readme.py refuses one whose Content-length is not its body's):
    each is exactly what its installed program answers, header block and
    all, run as a CGI program with the variables a server would set."""
    program, _, query = example.path.partition("?")
    env = {"REQUEST_METHOD": example.method, "QUERY_STRING": query}
    if example.data is not None:
        env["CONTENT_LENGTH"] = str(len(example.data))
    done = subprocess.run([stage / program], input=example.data or b"", env=env, capture_output=True, timeout=30)
    want = b"Content-type: text/html\nContent-length: %d\n\n%s" % (len(example.answer), example.answer)
    assert (done.returncode, done.stderr, done.stdout) == (0, b"", want)


@pytest.mark.parametrize("block", INSTALL_BLOCKS, ids=[b.where() for b in INSTALL_BLOCKS])
def test_install_line_names_installed_packages(block):
    # An install line is not run (the recipes have no network), but every
    # package it names must exist and be one that scripts/run-tests installed.
    if shutil.which("dpkg-query") is None:
        pytest.skip("no dpkg-query: not a Debian machine")
    missing = []
    for package in recipes.install_packages(block):
        status = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package],
                                capture_output=True, text=True, timeout=300).stdout
        if "install ok installed" not in status:
            missing.append(package)
    assert not missing, f"{block.where()} names packages not installed here: {' '.join(missing)}"
