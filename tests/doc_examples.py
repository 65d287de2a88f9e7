#!/usr/bin/env python3
"""Runs the console examples of the README and docs/ and compares the shape
of their output with what the pages show, so that the examples cannot drift
from the tool.

Each page's examples run in order in a fresh folder of their own, so that a
later example may use the files an earlier one wrote. In a ```console block a
line "$ COMMAND" is run by sh with the tool first on PATH, standard input
empty, standard output and error together; the lines up to the next "$ " are
what it must print (a block none of whose commands
starts with "korvax " shows another program and is not run). The shape is compared: every run of digits (with its
decimal point) stands for any number and every run of blanks for one, since sizes and times move with every
change of the encoder, while the words, the layout and the number of lines
must stay as shown.

Hidden lines prepare what an example needs (HTML comments, not shown):
  <!-- example setup: SHELL COMMAND -->   run in the page's folder first
  <!-- example needs: SUB/FILE -->        copy the shared data's SUB/FILE in,
                                          or skip the rest of the page naming
                                          KORVAX_SHARED_DIR when it is absent

With --options PAGE.md, every option that `korvax --help` and each
command's --help list must also appear on that page (in backticks).

  doc_examples.py --tool KORVAX [--shared DIR] [--update] [--options PAGE.md] PAGE.md...

($KORVAX_SHARED_DIR, when set, names the shared data instead of --shared.)

--update writes a command's real output into the page where its shape
differs, instead of failing (for a change meant to alter what the tool
prints; review the pages' diff).
Ends with 'doc_examples: N passed, N failed, N skipped'.
"""
import argparse
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

NUMBER = re.compile(r"\d+(?:\.\d+)?")
SPACES = re.compile(r"\s+")
SETUP = re.compile(r"^<!-- example setup: (.*) -->$")
NEEDS = re.compile(r"^<!-- example needs: (\S+) -->$")
COMMAND_TIMEOUT_S = 120


def Shape(text):
    # Columns of numbers widen and narrow with them: runs of blanks count as one.
    lines = text.rstrip("\n").split("\n") if text.strip() else []
    return [SPACES.sub(" ", NUMBER.sub("#", line)).strip() for line in lines]


def Count(counts, ok, what, why):
    counts["passed" if ok else "failed"] += 1
    print(f"ok    {what}" if ok else f"FAIL  {what}{why}")


class Page:
    """The steps of one page: ('setup', command), ('needs', path) and
    ('run', command, expected lines, index of the first expected line)."""

    def __init__(self, path):
        self.path = path
        self.lines = path.read_text().split("\n")
        self.steps = []
        self.shown = []  # the lines of commands in blocks that do not call korvax
        inside = False
        command = None
        for number, line in enumerate(self.lines):
            if not inside:
                if line.strip() == "```console":
                    inside = True
                    block_start = len(self.steps)
                elif match := SETUP.match(line.strip()):
                    self.steps.append(("setup", match.group(1)))
                elif match := NEEDS.match(line.strip()):
                    self.steps.append(("needs", match.group(1)))
                continue
            if line.strip() == "```":
                inside = False
                command = None
                # A block that never calls the tool (another program's
                # command line, a template) is shown, not run.
                block = self.steps[block_start:]
                if not any(step[0] == "run" and step[1].startswith("korvax ") for step in block):
                    self.shown.extend(step[3] for step in block if step[0] == "run")
                    del self.steps[block_start:]
            elif line.startswith("$ "):
                command = ["run", line[2:], [], number + 1]
                self.steps.append(command)
            elif command is not None:
                command[2].append(line)


def RunPage(page, tool_dir, shared, update, counts):
    environment = dict(os.environ, PATH=f"{tool_dir}{os.pathsep}{os.environ.get('PATH', '')}",
                       KORVAX_SHARED_DIR=str(shared))
    replacements = []
    for line in page.shown:
        print(f"note  {page.path.name}:{line}: not run (its block does not call korvax)")
    with tempfile.TemporaryDirectory(prefix="korvax-doc-") as folder:
        for step in page.steps:
            if step[0] == "needs":
                source = shared / step[1]
                if not source.is_file():
                    counts["skipped"] += sum(1 for s in page.steps if s[0] == "run")
                    print(f"skip  {page.path.name}: {source} is absent; set KORVAX_SHARED_DIR to the shared "
                          "test data to check its examples")
                    return replacements
                shutil.copy(source, folder)
                continue
            command = step[1]
            result = subprocess.run(["sh", "-c", command], cwd=folder, env=environment, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                    timeout=COMMAND_TIMEOUT_S)
            if step[0] == "setup":
                if result.returncode != 0:
                    counts["failed"] += 1
                    print(f"FAIL  {page.path.name}: the setup '{command}' failed:\n{result.stdout}")
                    return replacements
                continue
            expected, first = step[2], step[3]
            same = Shape("\n".join(expected)) == Shape(result.stdout)
            if update:
                if not same:
                    printed = result.stdout.rstrip("\n")
                    replacements.append((first, len(expected), printed.split("\n") if printed else []))
                continue
            shown = "".join(f"\n    {line}" for line in expected)
            printed = "".join(f"\n    {line}" for line in result.stdout.rstrip("\n").split("\n"))
            Count(counts, same, f"{page.path.name}:{first}: $ {command}",
                  f"\n  the page shows:{shown}\n  the tool prints:{printed}")
    return replacements


OPTION = re.compile(r"(?<![\w-])--[a-z][a-z0-9-]*")
COMMAND_LINE = re.compile(r"^  ([a-z]+) ")


def CheckOptions(tool, page, counts):
    """Every option of the tool's help texts is documented on the page."""
    def Help(*words):
        return subprocess.run([str(tool), *words, "--help"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True, timeout=COMMAND_TIMEOUT_S).stdout
    top = Help()
    commands = sorted({m.group(1) for line in top.split("\n") if (m := COMMAND_LINE.match(line))} - {"help"})
    text = page.read_text()
    missing = []
    for command in [None, *commands]:
        for option in sorted(set(OPTION.findall(Help(command) if command else top))):
            if not re.search(r"`[^`\n]*" + re.escape(option) + r"(?![\w-])[^`\n]*`", text):
                missing.append(f"{option} ({'korvax --help' if command is None else 'korvax ' + command + ' --help'})")
    if not commands:
        missing.append("no command in 'korvax --help'")
    Count(counts, not missing, f"{page.name}: every option of the help texts of {', '.join(commands)}",
          f": the page does not name {', '.join(missing)}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    # $KORVAX_SHARED_DIR wins over the folder the build configured.
    parser.add_argument("--shared", default=None, help="the shared data when KORVAX_SHARED_DIR is not set")
    parser.add_argument("--update", action="store_true")
    parser.add_argument("--options", help="the page that must name every option of the help texts")
    parser.add_argument("pages", nargs="+")
    arguments = parser.parse_args()
    tool = pathlib.Path(arguments.tool).resolve()
    # The examples call it "korvax", whatever the build named the file.
    with tempfile.TemporaryDirectory(prefix="korvax-doc-tool-") as tool_dir:
        os.symlink(tool, pathlib.Path(tool_dir) / "korvax")
        pages = [Page(pathlib.Path(p)) for p in arguments.pages]
        shared = pathlib.Path(os.environ.get("KORVAX_SHARED_DIR") or arguments.shared or
                              pathlib.Path(__file__).resolve().parent.parent.parent / "shared")
        counts = {"passed": 0, "failed": 0, "skipped": 0}
        for page in pages:
            replacements = RunPage(page, tool_dir, shared, arguments.update, counts)
            if arguments.update and replacements:
                lines = page.lines
                for first, length, new in reversed(replacements):
                    lines[first:first + length] = new
                page.path.write_text("\n".join(lines))
                print(f"updated {page.path}")
    if arguments.options:
        CheckOptions(tool, pathlib.Path(arguments.options), counts)
    if sum(1 for p in pages for s in p.steps if s[0] == "run") == 0:
        print("doc_examples: the pages hold no console example")
        counts["failed"] += 1
    print(f"doc_examples: {counts['passed']} passed, {counts['failed']} failed, {counts['skipped']} skipped")
    return 1 if counts["failed"] else 0


if __name__ == "__main__":
    sys.exit(main())
