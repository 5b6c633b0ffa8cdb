# SPDX-License-Identifier: MIT
"""Runs the commands of README.md as a new user would, top to bottom.

Every ```console block of the guide is run: a line "$ COMMAND" is a
command (a trailing backslash continues it on the next line), and the lines
after it, up to the next command, are what it must print (standard output
and standard error together). A command shown without output may print
anything; a line "..." stands for any number of lines. The commands run in
one shell, in a copy of the sources, with a home folder of their own, so
that `cd`, `export` and `~` carry from one block to the next as they would
for a reader.
"""

import os
import pathlib
import re
import shutil
import subprocess
import sys

SOURCE_DIR = pathlib.Path(__file__).resolve().parent.parent

# The test command itself, which runs this test: not run again from here.
NOT_RUN = {"bash scripts/test.sh"}


def console_commands(markdown):
    """(command, expected lines or None) for every command of the console
    blocks, in order."""
    commands = []
    for block in re.findall(r"^```console\n(.*?)^```$", markdown, re.S | re.M):
        lines = block.splitlines()
        i = 0
        while i < len(lines):
            line = lines[i]
            if not line.startswith("$ "):
                raise AssertionError(f"a console block begins without a command: {line!r}")
            command = line[2:]
            i += 1
            while command.endswith("\\") and i < len(lines):
                command = command + "\n" + lines[i]
                i += 1
            expected = []
            while i < len(lines) and not lines[i].startswith("$ "):
                expected.append(lines[i])
                i += 1
            commands.append((command, expected or None))
    return commands


def matches(expected, got):
    """Whether the lines got follow the lines expected, "..." matching any
    number of lines."""
    if not expected:
        return not got
    if expected[0] == "...":
        return any(matches(expected[1:], got[k:]) for k in range(len(got) + 1))
    return bool(got) and got[0] == expected[0] and matches(expected[1:], got[1:])


def copy_sources(target):
    ignored = shutil.ignore_patterns(".git", "build*", "dist", "__pycache__", "*.egg-info")
    shutil.copytree(SOURCE_DIR, target, ignore=ignored, symlinks=True)


def shell_script(commands, results):
    """One script that runs the commands in order and stops at the first
    that fails, each command's output and status in results/N and N.rc."""
    parts = ["set -u"]
    for n, (command, _) in enumerate(commands):
        parts.append(f"{{\n{command}\n}} >{results}/{n} 2>&1 </dev/null\n"
                     f"status=$?\necho $status >{results}/{n}.rc\n"
                     f"[ $status -eq 0 ] || exit 1")
    return "\n".join(parts) + "\n"


def reader_environment(home):
    """The environment of a user who has just opened a shell: none of the
    test run's own settings for the library."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("QUENDLE_CSV_LIBRARY", "PYTHONPATH", "LD_LIBRARY_PATH",
                        "PKG_CONFIG_PATH", "CMAKE_PREFIX_PATH", "MAKEFLAGS")}
    # python3 is the interpreter running this test: the system's, with the
    # pip and venv that scripts/setup.sh installs for it.
    env["PATH"] = os.path.dirname(sys.executable) + os.pathsep + env.get("PATH", "")
    env["HOME"] = str(home)
    env["LC_ALL"] = "C.UTF-8"
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    return env


def test_every_readme_command_works_as_shown(tmp_path):
    commands = [c for c in console_commands((SOURCE_DIR / "README.md").read_text("utf-8"))
                if c[0] not in NOT_RUN]
    assert commands, "README.md has no console block"
    work, home, results = tmp_path / "quendle_csv", tmp_path / "home", tmp_path / "results"
    copy_sources(work)
    home.mkdir()
    results.mkdir()
    script = tmp_path / "readme.sh"
    script.write_text(shell_script(commands, results), "utf-8")
    subprocess.run(["bash", str(script)], cwd=work, env=reader_environment(home), check=False)

    for n, (command, expected) in enumerate(commands):
        rc_file = results / f"{n}.rc"
        assert rc_file.exists(), f"not reached: $ {command}"
        output = (results / str(n)).read_text("utf-8", "replace")
        status = int(rc_file.read_text())
        assert status == 0, f"$ {command}\nexited {status}:\n{output}"
        if expected is not None:
            got = [line.rstrip() for line in output.splitlines()]
            want = [line.rstrip() for line in expected]
            assert matches(want, got), (
                f"$ {command}\nexpected:\n" + "\n".join(want) + "\ngot:\n" + "\n".join(got))


def test_code_shown_is_taken_from_the_examples():
    """Every C and Python block of the guide is a piece of a file in
    examples/ (compared line by line, indentation aside)."""
    markdown = (SOURCE_DIR / "README.md").read_text("utf-8")
    files = [
        [line.strip() for line in path.read_text("utf-8").splitlines()]
        for path in sorted((SOURCE_DIR / "examples").iterdir())
        if path.suffix in (".c", ".py")
    ]
    blocks = re.findall(r"^```(?:c|python)\n(.*?)^```$", markdown, re.S | re.M)
    assert blocks, "README.md shows no C or Python code"
    for block in blocks:
        lines = [line.strip() for line in block.splitlines()]
        assert any(
            lines == text[k:k + len(lines)] for text in files for k in range(len(text))
        ), "not in examples/:\n" + block


def test_console_blocks_are_read_as_commands_and_output():
    markdown = (
        "text\n```console\n$ echo a \\\n  b\na b\n$ true\n```\n"
        "```sh\nnot run\n```\n```console\n$ printf 'x\\ny\\nz\\n'\nx\n...\n```\n"
    )
    assert console_commands(markdown) == [
        ("echo a \\\n  b", ["a b"]),
        ("true", None),
        ("printf 'x\\ny\\nz\\n'", ["x", "..."]),
    ]


def test_output_lines_match_with_an_ellipsis():
    cases = [
        (["a", "b"], ["a", "b"], True),
        (["a", "b"], ["a", "c"], False),
        (["a"], ["a", "b"], False),
        (["a", "..."], ["a", "b", "c"], True),
        (["a", "...", "c"], ["a", "c"], True),
        (["a", "...", "c"], ["a", "b", "d"], False),
        (["...", "z"], ["x", "y", "z"], True),
    ]
    for expected, got, verdict in cases:
        assert matches(expected, got) == verdict, (expected, got)
