"""Runs one scenario on both cores (the host build and the chip image on the emulated
Cortex-M4F) and checks that they tell the same story: the exit status, the timeline line for
line, the record row for row and the VCD change for change, each with its times to the
millisecond. Both runs check the safety rules; the image's run also measures its deepest stack,
which fails the run when it is above the stack proof's figure.

A change that lands on either side of a millisecond boundary on the two cores (the cores'
costs differ by some microseconds) counts as the same when it is within one millisecond.
A module of image_agrees.py, which runs both comparisons on one image run."""
import os
import subprocess
import sys


def run(sim, scenario, outdir, tag, image=None):
    vcd = os.path.join(outdir, tag + ".vcd")
    record = os.path.join(outdir, tag + ".csv")
    cmd = [sim, "--rules", "--vcd", vcd, "--record", record, scenario]
    if image:
        cmd[1:1] = ["--image", image, "--report"]
    done = subprocess.run(cmd, capture_output=True, text=True)
    if done.returncode not in (0, 1):
        sys.exit(f"{' '.join(cmd)}: exit {done.returncode}\n{done.stderr}")
    return story(done.returncode, done.stdout, record, vcd)


def story(status, stdout, record, vcd):
    """What one run told: its exit status, its output up to the summary (the image's figures
    follow it), its record rows and its VCD changes."""
    lines = stdout.split("\nsummary:", 1)[0].splitlines()
    with open(record) as f:
        rows = f.read().splitlines()
    with open(vcd) as f:
        changes = vcd_changes(f.read())
    return status, lines, rows, changes


def vcd_changes(text):
    """(time in ns, signal, value) for every change after the header."""
    body = text.split("$enddefinitions $end", 1)[1]
    t = 0
    out = []
    for line in body.split():
        if line.startswith("#"):
            t = int(line[1:])
        elif line.startswith("$"):
            continue
        elif line[0] in "01":
            out.append((t, line[1:], line[0]))
    return out


def timeline_time(line):
    head = line.split()[0]
    return float(head[:-1]) if head.endswith("s") else None


def same_story(a, b, time_of, what):
    """Lines equal apart from times that differ by at most a millisecond."""
    problems = []
    if len(a) != len(b):
        problems.append(f"{what}: {len(a)} lines on the host core, {len(b)} on the image")
    for i, (x, y) in enumerate(zip(a, b)):
        tx, rx = time_of(x)
        ty, ry = time_of(y)
        if rx != ry or abs(tx - ty) > 0.001 + 1e-9:
            problems.append(f"{what} line {i + 1}:\n  host:  {x}\n  image: {y}")
            break
    return problems


def timeline_key(line):
    t = timeline_time(line)
    rest = line.split(None, 1)[1] if t is not None else line
    return (t or 0.0), rest


def record_key(row):
    if row.startswith("time,"):
        return 0.0, row
    t, rest = row.split(",", 1)
    return float(t), rest


def compare(host, image):
    """The differences between the two cores' stories, and a line that sums up the story."""
    hs, ht, hr, hv = host
    es, et, er, ev = image
    problems = []
    if hs != es:
        problems.append(f"exit status {hs} on the host core, {es} on the image")
    problems += same_story(ht, et, timeline_key, "timeline")
    problems += same_story(hr, er, record_key, "record")
    problems += same_story([f"{t} {s} {v}" for t, s, v in hv], [f"{t} {s} {v}" for t, s, v in ev],
                           lambda l: (int(l.split()[0]) / 1e9, l.split(None, 1)[1]), "vcd")
    return problems, (f"same story on both cores: {len(ht)} timeline lines, "
                      f"{len(hr) - 1} record rows, {len(hv)} VCD changes")
