#!/usr/bin/env python3
"""Checks that every variable of the firmware libraries lies in the block a power-on clears.

Usage: check_firmware_ram.py NM PROGRAM LIBRARY...

Every data or bss symbol defined in the libraries must, in the linked program, lie between
__fw_ram_start and __fw_ram_end. Constants are not variables and are left out: read-only
sections and the vector table's own section (writable on the host only because the table holds
addresses that the loader relocates). So is coverage and sanitizer bookkeeping.
"""
import collections
import subprocess
import sys

BOOKKEEPING = ("__gcov", "__llvm_gcov", "__asan", "___asan", "__odr_asan", "__sancov")
CONSTANT_SECTIONS = (".rodata", ".data.rel.ro", ".isr_vector")


def symbols(nm, path):
    out = subprocess.run([nm, "--defined-only", path], check=True, capture_output=True,
                         text=True).stdout
    for line in out.splitlines():
        fields = line.split()
        if len(fields) == 3:
            yield int(fields[0], 16), fields[1], fields[2]


def library_variables(nm, path):
    """Names of the variables a library defines, with the section each one sits in."""
    out = subprocess.run([nm, "--defined-only", "--format=sysv", path], check=True,
                         capture_output=True, text=True).stdout
    for line in out.splitlines():
        fields = [f.strip() for f in line.split("|")]
        if len(fields) < 7 or fields[3] != "OBJECT":
            continue
        name, section = fields[0], fields[6]
        if name.startswith(BOOKKEEPING) or section.startswith(CONSTANT_SECTIONS):
            continue
        yield name


def main():
    nm, program, libraries = sys.argv[1], sys.argv[2], sys.argv[3:]
    in_program = collections.defaultdict(list)
    start = end = None
    for address, kind, name in symbols(nm, program):
        if name == "__fw_ram_start":
            start = address
        elif name == "__fw_ram_end":
            end = address
        in_program[name].append((address, kind))
    if start is None or end is None or end <= start:
        print("no firmware RAM block in", program)
        return 1

    wanted = collections.Counter()
    for library in libraries:
        for name in library_variables(nm, library):
            wanted[name] += 1
    if not wanted:
        print("no firmware variables found in", libraries)
        return 1

    failures = 0
    checked = 0
    for name, count in sorted(wanted.items()):
        found = in_program.get(name, [])
        if not found:
            continue  # its object is not linked into this program
        inside = sum(1 for address, _ in found if start <= address < end)
        checked += 1
        if inside < count:
            failures += 1
            print(f"outside the cleared block: {name} at "
                  + ", ".join(hex(a) for a, _ in found))
    print(f"{checked} firmware variables checked, block {hex(start)}..{hex(end)}, "
          f"{failures} outside")
    return 1 if failures or checked == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
