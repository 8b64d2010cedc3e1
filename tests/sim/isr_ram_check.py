#!/usr/bin/env python3
"""The interrupt handlers' own RAM is out of the foreground's reach.

cmake/host_ram.ld opens the firmware RAM block with variables that only the interrupt handlers
touch, up to __fw_isr_ram_end, and the fast-forward leaves them out of what a loop pass can see.
That is exact only while no code the foreground runs refers to them. The firmware libraries are
built with one section per function and per variable, so the relocations of each section name
everything it calls, reads, writes or takes the address of. Starting from firmware_main, every
section reached that way is the foreground's; the vector table is the only way into the
handlers (the chip enters them), so it is not followed. No section reached may refer to a
variable of the handlers' block, and each of those must be referred to from a handler (or the
relocations were not read at all).

Usage: isr_ram_check.py [--as-if-private NAME] PROGRAM LIBRARY...
PROGRAM is a host build linked with the firmware; --as-if-private adds a variable to the
handlers' block for the check (one the foreground does use: the check must fail).
"""
import re
import subprocess
import sys

VECTOR_TABLE = "g_pfnVectors"
VECTOR_SECTION = ".isr_vector"  # where the start-up code places it
ROOT = "_Z13firmware_mainv"
PREFIXES = (".text.", ".data.rel.ro.local.", ".data.rel.ro.", ".data.rel.local.", ".data.rel.",
            ".data.", ".rodata.", ".bss.", ".tbss.", ".tdata.")
# Sections without a name of their own: a reference to one could mean any variable in it.
ANONYMOUS_RAM = (".bss", ".data", ".data.rel", ".data.rel.local", "COMMON")


def run(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def node_name(section):
    if section == VECTOR_SECTION:
        return VECTOR_TABLE
    for prefix in PREFIXES:
        if section.startswith(prefix):
            return section[len(prefix):]
    return section


def handler_block(program):
    """Names of the variables between __fw_ram_start and __fw_isr_ram_end."""
    symbols = {}
    for line in run("nm", program).splitlines():
        parts = line.split()
        if len(parts) == 3:
            symbols.setdefault(parts[2], int(parts[0], 16))
    start, end = symbols["__fw_ram_start"], symbols["__fw_isr_ram_end"]
    return {name for name, address in symbols.items()
            if start <= address < end and not name.startswith("__")}


def reference_graph(libraries):
    """Section (by the name it gives its function or variable) -> names it refers to."""
    graph = {}
    current = None
    header = re.compile(r"^Relocation section '\.rela?(\S+)'")
    for library in libraries:
        for line in run("readelf", "-rW", library).splitlines():
            m = header.match(line)
            if m:
                section = m.group(1)
                skip = section.startswith((".debug", ".eh_frame", ".note", ".comment"))
                current = None if skip else graph.setdefault(node_name(section), set())
                continue
            fields = line.split()
            if current is None or len(fields) < 5 or not fields[2].startswith("R_"):
                continue
            current.add(node_name(fields[4]) if fields[4].startswith(".") else fields[4])
    return graph


def reach(graph, roots):
    seen = set()
    todo = list(roots)
    while todo:
        name = todo.pop()
        if name in seen:
            continue
        seen.add(name)
        if name != VECTOR_TABLE:
            todo.extend(graph.get(name, ()))
    return seen


def main():
    args = sys.argv[1:]
    extra = set()
    if args[0] == "--as-if-private":
        extra.add(args[1])
        args = args[2:]
    program, libraries = args[0], args[1:]
    private = handler_block(program) | extra
    graph = reference_graph(libraries)
    foreground = reach(graph, [ROOT])
    handlers = reach(graph, graph.get(VECTOR_TABLE, ()))
    failures = []
    if not handlers:
        failures.append("the vector table's entries were not found")
    if not private:
        failures.append("no variable lies in the handlers' block")
    if ROOT not in graph or len(foreground) < 20:
        failures.append(f"the foreground's references were not found ({len(foreground)} names)")
    for name in sorted(foreground):
        refs = graph.get(name, set())
        for variable in sorted(refs & private):
            failures.append(f"{name}, run by the foreground, refers to {variable}")
        for anonymous in sorted(refs & set(ANONYMOUS_RAM)):
            failures.append(f"{name}, run by the foreground, refers to {anonymous} as a whole")
    for variable in sorted(private):
        if not any(variable in graph.get(name, ()) for name in handlers):
            failures.append(f"{variable} is in the handlers' block, but no handler refers to it")
    for failure in failures:
        print(failure)
    print(f"{len(private)} variables of the handlers' own, {len(foreground)} names the "
          f"foreground reaches, {len(handlers)} the handlers reach")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
