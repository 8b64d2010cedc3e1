#!/usr/bin/env python3
"""Runs scenarios on the chip image with and without --coverage and checks that the runs are
the same run (exit status, timeline and summary but for its wall-clock figures, messages, record
and VCD byte for byte); then adds the runs' coverage up with image-coverage and checks its lcov
file by source line: the main loop's first call runs, and the hard-fault handler's body, in runs
without a fault, never does. The lines are found in the sources here, not taken from the tool."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile


def run(sim, image, scenario, outdir, tag, coverage=None):
    vcd = os.path.join(outdir, tag + ".vcd")
    record = os.path.join(outdir, tag + ".csv")
    cmd = [sim, "--image", image, "--rules", "--report", "--vcd", vcd, "--record", record, scenario]
    if coverage:
        cmd += ["--coverage", coverage]
    done = subprocess.run(cmd, capture_output=True, text=True)
    if done.returncode not in (0, 1):
        sys.exit(f"{' '.join(cmd)}: exit {done.returncode}\n{done.stderr}")
    story = re.sub(r", [0-9.]+s wall, [0-9.]+ simulated s per wall s", "", done.stdout)
    with open(record, "rb") as f:
        rows = f.read()
    with open(vcd, "rb") as f:
        changes = f.read()
    return done.returncode, story, done.stderr, rows, changes


def lcov_records(path):
    """{source path: {"DA": {line: hits}, "FNDA": {name: hits}}}"""
    files = {}
    current = None
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("SF:"):
                current = files.setdefault(line[3:], {"DA": {}, "FNDA": {}})
            elif line.startswith("DA:"):
                number, hits = line[3:].split(",")[:2]
                current["DA"][int(number)] = int(hits)
            elif line.startswith("FNDA:"):
                hits, name = line[5:].split(",", 1)
                current["FNDA"][name] = int(hits)
    return files


def function_lines(source, signature):
    """The lines (1-based) from the signature to its closing brace at column 0."""
    with open(source) as f:
        lines = f.read().splitlines()
    first = next(i for i, l in enumerate(lines) if l.startswith(signature))
    last = next(i for i in range(first, len(lines)) if lines[i] == "}")
    return set(range(first + 1, last + 2))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", required=True)
    parser.add_argument("--tool", required=True)
    parser.add_argument("--image", required=True)
    parser.add_argument("--source", required=True, help="the project's root")
    parser.add_argument("scenarios", nargs="+")
    args = parser.parse_args()
    problems = []
    with tempfile.TemporaryDirectory() as outdir:
        runs = []
        rule_checks = 0  # as the runs' summaries count them
        for n, scenario in enumerate(args.scenarios):
            coverage = os.path.join(outdir, f"run{n}.cov")
            plain = run(args.sim, args.image, scenario, outdir, f"plain{n}")
            covered = run(args.sim, args.image, scenario, outdir, f"covered{n}", coverage)
            for what, i in (("exit status", 0), ("output", 1), ("messages", 2), ("record", 3), ("VCD", 4)):
                if plain[i] != covered[i]:
                    problems.append(f"{scenario}: the {what} differs with --coverage")
            runs.append(coverage)
            checks = re.search(r", ([0-9]+) rule checks,", plain[1])
            rule_checks += int(checks.group(1)) if checks else 0

        merged = os.path.join(outdir, "all.cov")
        subprocess.run([args.tool, "merge", merged] + runs, check=True)
        lcov = os.path.join(outdir, "all.info")
        report = subprocess.run([args.tool, "report", "--image", args.image, "--lcov", lcov, merged],
                                capture_output=True, text=True, check=True)
        if not re.search(r"^branches: [0-9.]+ %", report.stdout, re.M):
            problems.append("the summary gives no branch figure:\n" + report.stdout[:400])
        # The rules' checks by rule, added up over the runs, come to the summaries' totals.
        by_rule = report.stdout.split("rule checks:\n", 1)[-1].split("transition rows reached:\n")[0]
        counted = sum(int(line.split()[0]) for line in by_rule.splitlines() if line.strip())
        if rule_checks == 0 or counted != rule_checks:
            problems.append(f"the rules were checked {rule_checks} times, the report's rules add up to {counted}")
        rows = report.stdout.split("transition rows reached:\n", 1)[-1].splitlines()
        if len([r for r in rows if r.strip()]) != 18:
            problems.append(f"not 18 transition rows in the report: {rows}")
        files = lcov_records(lcov)

        startup = os.path.join(args.source, "firmware", "startup.cpp")
        fault_lines = function_lines(startup, "void FaultISR(void)")
        reported = {n: h for n, h in files.get(startup, {"DA": {}})["DA"].items() if n in fault_lines}
        if not reported:
            problems.append(f"no line of FaultISR ({sorted(fault_lines)}) in the lcov file")
        elif any(h != 0 for h in reported.values()):
            problems.append(f"FaultISR's lines ran in runs without a fault: {reported}")
        if files.get(startup, {"FNDA": {}})["FNDA"].get("FaultISR") != 0:
            problems.append("FaultISR is not reported as a function never run")

        main_file = os.path.join(args.source, "firmware", "fluidiser.cpp")
        with open(main_file) as f:
            text = f.read().splitlines()
        loop = next(i for i, l in enumerate(text) if l.strip() == "for (;;) {")
        call = loop + 2  # 1-based line of the loop's first statement
        if text[call - 1].strip() != "hal_timer_update();":
            problems.append(f"fluidiser.cpp:{call} is not the loop's hal_timer_update() call")
        hits = files.get(main_file, {"DA": {}})["DA"].get(call)
        if hits != 1:
            problems.append(f"fluidiser.cpp:{call}, run at every pass, comes out as {hits}")

        genhtml = shutil.which("genhtml")
        if genhtml:
            drawn = subprocess.run([genhtml, "--branch-coverage", "-q", "-o", os.path.join(outdir, "html"), lcov],
                                   capture_output=True, text=True)
            if drawn.returncode != 0:
                problems.append("genhtml refuses the lcov file:\n" + drawn.stderr[:800])

    refused = subprocess.run([args.sim, "--coverage", "x.cov", args.scenarios[0]], capture_output=True, text=True)
    if refused.returncode != 2 or "--coverage needs --image" not in refused.stderr:
        problems.append(f"--coverage without --image: exit {refused.returncode}, {refused.stderr.strip()}")
    for p in problems:
        print(p)
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
