#!/usr/bin/env python3
"""The scenarios the documentation shows, run as it says they run.

A fenced block whose info string starts with `scenario` is a whole scenario; a fragment of one
is left unmarked. `scenario exit=N` documents a run that ends with status N (a failure example);
its next fenced block, if marked `output`, is what the run prints with --quiet: every line of
it must appear in the run's output, in order, where `...` in a line stands for any text and a
scenario file's name for the run's own file. Every block runs with --rules too: what a document
shows keeps the safety rules (their figures are in the summary, which a document elides).

  doc_snippets.py list ROOT DOC...             prints DOC:LINE for each scenario block
  doc_snippets.py run --sim SIM [--image ELF] ROOT DOC:LINE
                                               runs the block whose fence opens at LINE

A failure names the document and its line, the scenario's own lines mapped to the document's.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

FENCE = re.compile(r"^(\s*)(`{3,}|~{3,})(.*)$")


class Block:
    def __init__(self, line, info, body):
        self.line = line  # the opening fence's line, from 1
        self.info = info.split()
        self.body = body

    @property
    def kind(self):
        return self.info[0] if self.info else ""


def blocks(path):
    """Every fenced block of a Markdown file, in order."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    out = []
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            i += 1
            continue
        indent, fence, info = m.group(1), m.group(2), m.group(3)
        body = []
        j = i + 1
        while j < len(lines):
            close = FENCE.match(lines[j])
            if close and close.group(2)[0] == fence[0] and len(close.group(2)) >= len(fence) \
                    and not close.group(3).strip():
                break
            body.append(lines[j][len(indent):] if lines[j].startswith(indent) else lines[j])
            j += 1
        if j == len(lines):
            sys.exit(f"{path}:{i + 1}: a fenced block that is never closed")
        out.append(Block(i + 1, info.strip(), body))
        i = j + 1
    return out


def expected_status(block, where):
    status = 0
    for word in block.info[1:]:
        m = re.fullmatch(r"exit=(\d+)", word)
        if not m:
            sys.exit(f"{where}: unknown word '{word}' after 'scenario' (only exit=N)")
        status = int(m.group(1))
    return status


def line_matches(wanted, got):
    pattern = ".*".join(re.escape(part) for part in wanted.split("..."))
    return re.fullmatch(pattern, got) is not None


SCENARIO_NAME = re.compile(r"^\S+?\.scenario:(\d+):")


def normalised(line):
    """A message's scenario file name as one placeholder, the doc's and the run's alike."""
    return SCENARIO_NAME.sub(lambda m: f"SCENARIO:{m.group(1)}:", line)


def first_missing(wanted, got):
    """The index of the first documented line not in the output after the ones before it."""
    k = 0
    for i, w in enumerate(wanted):
        while k < len(got) and not line_matches(w, got[k]):
            k += 1
        if k == len(got):
            return i
        k += 1
    return None


def run(args):
    doc, _, line = args.snippet.rpartition(":")
    path = os.path.join(args.root, doc)
    all_blocks = blocks(path)
    index = next((i for i, b in enumerate(all_blocks) if b.line == int(line)), None)
    if index is None or all_blocks[index].kind != "scenario":
        sys.exit(f"{doc}:{line}: no scenario block opens here (the document changed: "
                 f"reconfigure)")
    block = all_blocks[index]
    where = f"{doc}:{block.line}"
    status = expected_status(block, where)
    documented = None
    if index + 1 < len(all_blocks) and all_blocks[index + 1].kind == "output":
        documented = all_blocks[index + 1].body

    with tempfile.TemporaryDirectory() as d:
        scenario = os.path.join(d, "snippet.scenario")
        with open(scenario, "w", encoding="utf-8") as f:
            f.write("\n".join(block.body) + "\n")
        cmd = [args.sim, "--quiet", "--rules", scenario]
        if args.image:
            cmd[1:1] = ["--image", args.image]
        done = subprocess.run(cmd, capture_output=True, text=True)
    output = (done.stdout + done.stderr).splitlines()
    # The snippet's line N is the document's line block.line + N; a message of the whole file
    # (a rule broken) names the block.
    shown = [re.sub(re.escape(scenario) + r"(:(\d+))?:",
                    lambda m: f"{doc}:{block.line + int(m.group(2) or 0)}:", l) for l in output]
    problems = []
    if done.returncode != status:
        problems.append(f"{where}: the scenario ends with status {done.returncode}, the document "
                        f"says {status}")
    if documented is not None:
        missing = first_missing([normalised(l) for l in documented],
                                [normalised(l) for l in output])
        if missing is not None:
            problems.append(f"{where}: the run does not print the documented line\n  "
                            f"{documented[missing]}")
    if problems:
        print("\n".join(problems))
        print("the run printed:\n  " + "\n  ".join(shown))
        return 1
    print(f"{where}: status {status}" + (", the documented output" if documented else "")
          + (" on the image" if args.image else ""))
    return 0


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="command", required=True)
    ls = sub.add_parser("list")
    ls.add_argument("root")
    ls.add_argument("docs", nargs="+")
    r = sub.add_parser("run")
    r.add_argument("--sim", required=True)
    r.add_argument("--image")
    r.add_argument("root")
    r.add_argument("snippet")
    args = p.parse_args()
    if args.command == "list":
        for doc in args.docs:
            rel = os.path.relpath(doc, args.root)
            for b in blocks(doc):
                if b.kind == "scenario":
                    expected_status(b, f"{rel}:{b.line}")
                    print(f"{rel}:{b.line}")
        return 0
    return run(args)


if __name__ == "__main__":
    sys.exit(main())
