"""Runs one scenario on the chip image twice, with the emulated core's exact shortcuts on and
off (FLUIDISER_IMAGE_SHORTCUTS=off), and checks that the two runs are the same run: the exit
status, the timeline, the summary and the image's figures (--report) line for line, the record
and the VCD byte for byte. The summary's wall-clock figures and its count of rule checks (made
at the passes that run, which the shortcuts make fewer) are left out.
A module of image_agrees.py, which runs both comparisons on one image run."""
import os
import re
import subprocess
import sys


def run(sim, image, scenario, outdir, tag, shortcuts):
    return outputs(*launch(sim, image, scenario, outdir, tag, shortcuts))


def launch(sim, image, scenario, outdir, tag, shortcuts):
    """Runs the image, with the shortcuts or without: the exit status, the output and the paths
    of the record and the VCD."""
    vcd = os.path.join(outdir, tag + ".vcd")
    record = os.path.join(outdir, tag + ".csv")
    env = dict(os.environ)
    env.pop("FLUIDISER_IMAGE_SHORTCUTS", None)
    if not shortcuts:
        env["FLUIDISER_IMAGE_SHORTCUTS"] = "off"
    cmd = [sim, "--image", image, "--rules", "--report", "--vcd", vcd, "--record", record,
           scenario]
    done = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if done.returncode not in (0, 1):
        sys.exit(f"{' '.join(cmd)}: exit {done.returncode}\n{done.stderr}")
    return done.returncode, done.stdout, record, vcd


def outputs(status, stdout, record, vcd):
    """One run's exit status, output lines without its wall-clock figures, record and VCD."""
    story = re.sub(r", [0-9.]+s wall, [0-9.]+ simulated s per wall s", "", stdout)
    story = re.sub(r", [0-9]+ rule checks", "", story)
    with open(record, "rb") as f:
        rows = f.read()
    with open(vcd, "rb") as f:
        changes = f.read()
    return status, story.splitlines(), rows, changes


def compare(on, off):
    """The differences between the runs with the shortcuts and without them."""
    problems = []
    if on[0] != off[0]:
        problems.append(f"exit status {on[0]} with the shortcuts, {off[0]} without")
    for i, (x, y) in enumerate(zip(on[1], off[1])):
        if x != y:
            problems.append(f"output line {i + 1}:\n  with:    {x}\n  without: {y}")
            break
    if len(on[1]) != len(off[1]):
        problems.append(f"{len(on[1])} output lines with the shortcuts, {len(off[1])} without")
    if on[2] != off[2]:
        problems.append("the records differ")
    if on[3] != off[3]:
        problems.append("the VCDs differ")
    return problems
