#!/usr/bin/env python3
"""Runs one scenario on the host core and on the chip image with the emulated core's shortcuts
on and off, and checks both comparisons on the one image run with the shortcuts: the two cores
tell the same story (compare_cores.py), and the shortcuts change nothing of the image's run
(shortcuts_agree.py). The image's run is most of an example's time; sharing it saves one."""
import argparse
import sys
import tempfile

import compare_cores
import shortcuts_agree


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", required=True)
    parser.add_argument("--image", required=True)
    parser.add_argument("scenario")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as outdir:
        host = compare_cores.run(args.sim, args.scenario, outdir, "host")
        on = shortcuts_agree.launch(args.sim, args.image, args.scenario, outdir, "on", True)
        image = compare_cores.story(*on)
        with_shortcuts = shortcuts_agree.outputs(*on)
        without = shortcuts_agree.run(args.sim, args.image, args.scenario, outdir, "off", False)
    core_problems, summary = compare_cores.compare(host, image)
    shortcut_problems = shortcuts_agree.compare(with_shortcuts, without)
    if core_problems:
        print("\n".join(core_problems))
    else:
        print(summary)
    if shortcut_problems:
        print(f"{args.scenario}: the shortcuts change the run:\n" + "\n".join(shortcut_problems))
    else:
        print(f"{args.scenario}: the same run with and without the shortcuts")
    return 1 if core_problems or shortcut_problems else 0


if __name__ == "__main__":
    sys.exit(main())
