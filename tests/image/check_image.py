#!/usr/bin/env python3
"""Checks of the chip image, read back with the toolchain's own tools.

  vector table   155 entries at address 0, each the handler the system wires there
  debug info     app_state with every member of tAppState at its pinned offset, the chart buffers
  outputs        .bin (starting with the vector table), .hex, .map, size and stack reports
  stack proof    the report's total fits the 512-byte stack
  same sources   the fw_* libraries compile the same files for the host and for the chip
  guards         fixture programs that use the heap, exceptions, unwind tables, dynamic
                 initialisers, start values, an unplaced section, too much stack or an unknown
                 indirect call are refused
  start-up       on QEMU's Cortex-M4F board: .bss cleared, stack pointer set, FPU on, main without
                 arguments, exit processing after main returns
  handlers       on the same board: a fault, an NMI and unexpected interrupts end spinning in
                 FaultISR, NmiSR and IntDefaultHandler

Usage: check_image.py --repo DIR --chip-build DIR --host-build DIR
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

import emulator_checks

VECTOR_COUNT = 155
STACK_SIZE = 512
RESERVED = {7, 8, 9, 10, 13, 57, 58, 68, 69, *range(80, 84), *range(88, 108), 123, 124, 130, 131}
NAMED = {0: "__STACK_TOP", 1: "ResetISR", 2: "NmiSR", 3: "FaultISR",
         **{n: "hal_adc_int_handler" for n in (30, 31, 32, 33)},
         37: "hal_timer1_int_handler", 112: "hal_timer1_int_handler"}
CHART_BUFFERS = ("diag_i_chart_data", "diag_v_chart_data", "diag_fan_i_chart_data",
                 "diag_fan_v_chart_data", "diag_fan_o_chart_data")
FIRMWARE_LIBRARIES = ("fw_controller", "fw_timers", "fw_driverlib", "fw_hal")
CPU_FLAGS = emulator_checks.CPU_FLAGS
LINK_FLAGS = emulator_checks.LINK_FLAGS


def run(*cmd, check=True):
    return subprocess.run(cmd, check=check, capture_output=True, text=True)


def expected_vector_table():
    """Entry n -> the symbol it must hold, or None for a reserved (zero) entry."""
    return [None if n in RESERVED else NAMED.get(n, "IntDefaultHandler") for n in range(VECTOR_COUNT)]


def vector_table_errors(words, symbols):
    """words: the table as read; symbols: name -> address."""
    if len(words) != VECTOR_COUNT:
        return [f"vector table has {len(words)} entries, not {VECTOR_COUNT}"]
    errors = []
    for n, (word, name) in enumerate(zip(words, expected_vector_table())):
        if name is None:
            if word != 0:
                errors.append(f"entry {n} is reserved but holds 0x{word:08x}")
        elif n == 0:
            if word != symbols.get(name):
                errors.append(f"entry 0 is 0x{word:08x}, not __STACK_TOP")
        elif name not in symbols:
            errors.append(f"entry {n}: {name} is not in the image")
        elif word & 1 == 0:
            errors.append(f"entry {n} (0x{word:08x}) is not a Thumb address")
        elif word & ~1 != symbols[name]:
            errors.append(f"entry {n} is 0x{word:08x}, not {name} (0x{symbols[name] | 1:08x})")
    return errors


def section_words(elf, section):
    dump = run("arm-none-eabi-objdump", "-s", "-j", section, elf).stdout
    words = []
    for line in dump.splitlines():
        parts = line.split()
        if len(parts) >= 2 and re.fullmatch(r"[0-9a-f]{4,8}", parts[0]):
            words += [int.from_bytes(bytes.fromhex(w), "little") for w in parts[1:5] if re.fullmatch(r"[0-9a-f]{8}", w)]
    return words


def read_symbols(elf):
    """name -> (address, size) from the symbol table."""
    symbols = {}
    for line in run("arm-none-eabi-nm", "-S", elf).stdout.splitlines():
        parts = line.split()
        if len(parts) == 4:
            symbols[parts[3]] = (int(parts[0], 16), int(parts[1], 16))
        elif len(parts) == 3:
            symbols[parts[2]] = (int(parts[0], 16), 0)
    return symbols


def check_vector_table(elf, symbols):
    errors = []
    sections = run("arm-none-eabi-readelf", "-S", "-W", elf).stdout
    match = re.search(r"\.isr_vector\s+PROGBITS\s+([0-9a-f]+)", sections)
    if not match or int(match.group(1), 16) != 0:
        errors.append(".isr_vector is not at address 0")
    if symbols.get("g_pfnVectors") != (0, 4 * VECTOR_COUNT):
        errors.append(f"g_pfnVectors is {symbols.get('g_pfnVectors')}, not 620 bytes at 0")
    addresses = {name: addr for name, (addr, _) in symbols.items()}
    return errors + vector_table_errors(section_words(elf, ".isr_vector"), addresses)


def parse_dies(dump):
    """DIEs of 'readelf --debug-dump=info': list of (offset, depth, tag, attributes)."""
    dies = []
    for line in dump.splitlines():
        head = re.match(r"\s*<(\d+)><([0-9a-f]+)>: Abbrev Number: \d+ \((DW_TAG_\w+)\)", line)
        if head:
            dies.append((int(head.group(2), 16), int(head.group(1)), head.group(3), {}))
            continue
        attr = re.match(r"\s*<[0-9a-f]+>\s+(DW_AT_\w+)\s*:\s*(.*)$", line)
        if attr and dies:
            value = attr.group(2).strip()
            if value.startswith("(") and "): " in value:
                value = value.rsplit("): ", 1)[1]
            dies[-1][3][attr.group(1)] = value.strip()
    return dies


def header_layout(header_text):
    """Member names of tAppState in order, and the offsets the header pins."""
    body = re.search(r"struct tAppState \{(.*?)\n\};", header_text, re.S).group(1)
    members = re.findall(r"^\s+\w+\s+(\w+)(?:\[\d+\])?;", body, re.M)
    pinned = {m: int(o) for m, o in re.findall(r"offsetof\(tAppState, (\w+)\) == (\d+)", header_text)}
    return members, pinned


def check_debug_info(elf, header_text, symbols):
    dies = parse_dies(run("arm-none-eabi-readelf", "--debug-dump=info", elf).stdout)
    by_offset = {off: (tag, attrs) for off, _, tag, attrs in dies}
    errors = []

    defined = set()  # variables with a location, named directly or through their declaration
    for _, _, tag, attrs in dies:
        if tag == "DW_TAG_variable" and "DW_AT_location" in attrs:
            name = attrs.get("DW_AT_name")
            declaration = attrs.get("DW_AT_specification")
            if name is None and declaration:
                name = by_offset.get(int(declaration.strip("<>"), 16), ("", {}))[1].get("DW_AT_name")
            defined.add(name)
    for name in ("app_state", "chart_channel") + CHART_BUFFERS:
        if name not in defined:
            errors.append(f"no debug information for the variable {name}")
    for name in CHART_BUFFERS:
        if symbols.get(name, (0, 0))[1] != 200:
            errors.append(f"{name} is not a 50-word buffer in the symbol table")

    members, pinned = header_layout(header_text)
    for i, (_, depth, tag, attrs) in enumerate(dies):
        if tag != "DW_TAG_structure_type" or attrs.get("DW_AT_name") != "tAppState":
            continue
        found = {}
        for _, d, t, a in dies[i + 1:]:
            if d <= depth:
                break
            if d == depth + 1 and t == "DW_TAG_member":
                found[a.get("DW_AT_name")] = int(a.get("DW_AT_data_member_location", "-1"))
        if list(found) != members:
            errors.append(f"tAppState members in the debug information: {list(found)}, expected {members}")
        for member, offset in pinned.items():
            if found.get(member) != offset:
                errors.append(f"tAppState.{member} at {found.get(member)}, expected {offset}")
        if attrs.get("DW_AT_byte_size") != "152":
            errors.append(f"tAppState is {attrs.get('DW_AT_byte_size')} bytes, expected 152")
        break
    else:
        errors.append("no debug information for the type tAppState")
    return errors


def check_outputs(chip_dir, elf):
    errors = []
    for name in ("fluidiser.bin", "fluidiser.hex", "fluidiser.map", "fluidiser.size.txt", "fluidiser.stack.txt"):
        path = os.path.join(chip_dir, name)
        if not os.path.isfile(path) or os.path.getsize(path) == 0:
            errors.append(f"{name} missing or empty")
    if errors:
        return errors
    with open(os.path.join(chip_dir, "fluidiser.bin"), "rb") as binary:
        head = binary.read(4 * VECTOR_COUNT)
    table = b"".join(w.to_bytes(4, "little") for w in section_words(elf, ".isr_vector"))
    if head != table:
        errors.append("fluidiser.bin does not start with the vector table")
    with open(os.path.join(chip_dir, "fluidiser.hex"), encoding="ascii") as hexfile:
        if not all(line.startswith(":") for line in hexfile.read().split()):
            errors.append("fluidiser.hex is not Intel hex")
    with open(os.path.join(chip_dir, "fluidiser.size.txt"), encoding="utf-8") as size:
        text = size.read()
        if not re.search(r"flash:\s+\d+ of\s+262144", text) or not re.search(r"RAM:\s+\d+ of\s+32768", text):
            errors.append("size report lacks the flash and RAM figures")
    with open(os.path.join(chip_dir, "fluidiser.stack.txt"), encoding="utf-8") as stack:
        match = re.search(r"Total: (\d+) of (\d+) bytes, margin (-?\d+) bytes", stack.read())
    if not match:
        errors.append("stack report has no total")
    else:
        total, limit, margin = map(int, match.groups())
        if limit != STACK_SIZE or total > limit or margin != limit - total:
            errors.append(f"stack proof fails: {total} of {limit}, margin {margin}")
    return errors


def firmware_sources(build_dir):
    """fw_* library -> set of its source files, from compile_commands.json."""
    with open(os.path.join(build_dir, "compile_commands.json"), encoding="utf-8") as commands:
        entries = json.load(commands)
    sources = {}
    for entry in entries:
        match = re.search(r"CMakeFiles/(fw_\w+)\.dir/", entry.get("output", entry["command"]))
        if match:
            sources.setdefault(match.group(1), set()).add(os.path.realpath(entry["file"]))
    return sources


def check_same_sources(host_dir, chip_dir):
    host, chip = firmware_sources(host_dir), firmware_sources(chip_dir)
    errors = []
    for library in FIRMWARE_LIBRARIES:
        if not chip.get(library):
            errors.append(f"{library} has no sources in the chip build")
        elif host.get(library) != chip.get(library):
            errors.append(f"{library} differs: host only {sorted(host.get(library, set()) - chip[library])}, "
                          f"chip only {sorted(chip[library] - host.get(library, set()))}")
    extra = set(chip) - set(FIRMWARE_LIBRARIES)
    if extra:
        errors.append(f"chip build has fw_* libraries the check does not know: {sorted(extra)}")
    return errors


# Fixture programs: (main file, extra compile flags, expected link refusal, expected stack refusal,
# text the stack report must show when it passes).
GUARD_CASES = [
    ("main_plain.cpp", [], None, None, "Total: "),
    ("main_terminator.cpp", [], None, None, "runtime_exit -> tidy_up"),
    ("main_heap.cpp", [], "heap use found", None, None),
    ("main_new.cpp", [], "heap use found (operator new/delete)", None, None),
    ("main_throw.cpp", ["-fexceptions"], "exception use found", None, None),
    ("main_unwind_tables.cpp", ["-funwind-tables"], "unwinder use found", None, None),
    ("main_constructor.cpp", [], "dynamic initialiser found", None, None),
    ("main_data.cpp", [], ".data must be empty", None, None),
    ("main_noinit.cpp", [], "unplaced orphan section `.noinit'", None, None),
    ("main_deep_stack.cpp", [], None, "do not fit in the 512-byte stack", None),
    ("main_indirect.cpp", [], None, "unknown indirect call in main", None),
]


def check_guards(repo):
    fixtures = os.path.join(repo, "tests", "image", "fixtures")
    script = os.path.join(repo, "chip", "tm4c123gh6pm.ld")
    compile_flags = CPU_FLAGS + ["-Os", "-std=c++20", "-ffunction-sections", "-fdata-sections", "-fno-rtti",
                                 "-fstack-usage", "-fcallgraph-info=su", "-I", os.path.join(repo, "firmware")]
    errors = []
    with tempfile.TemporaryDirectory() as work:
        def compile_one(source, extra, where):
            os.makedirs(where, exist_ok=True)
            obj = os.path.join(where, os.path.basename(source) + ".o")
            result = run("arm-none-eabi-g++", *compile_flags, "-fno-exceptions", *extra, "-c", source, "-o", obj,
                         check=False)
            if result.returncode != 0:
                raise RuntimeError(f"{source} does not compile:\n{result.stderr}")
            return obj

        # Each case in a directory of its own, so that the proof reads only its own call graph.
        shared = os.path.join(work, "shared")
        common = [compile_one(os.path.join(fixtures, "vectors.cpp"), [], shared),
                  compile_one(os.path.join(repo, "chip", "runtime_start.cpp"), [], shared)]
        for main_file, extra, link_refusal, stack_refusal, report_text in GUARD_CASES:
            case_dir = os.path.join(work, main_file)
            elf = os.path.join(case_dir, "image.elf")
            objs = common + [compile_one(os.path.join(fixtures, main_file), extra, case_dir)]
            link = run("arm-none-eabi-g++", *LINK_FLAGS, f"-T{script}", *objs, "-o", elf, check=False)
            if link_refusal:
                if link.returncode == 0 or link_refusal not in link.stderr:
                    errors.append(f"{main_file}: link not refused with '{link_refusal}'\n{link.stderr}")
                continue
            if link.returncode != 0:
                errors.append(f"{main_file}: link failed\n{link.stderr}")
                continue
            proof = run(sys.executable, os.path.join(repo, "tools", "stack_report.py"), "--elf", elf,
                        "--callgraph-dir", shared, "--callgraph-dir", case_dir, "--limit", str(STACK_SIZE),
                        "--output", os.path.join(case_dir, "stack.txt"), check=False)
            if stack_refusal:
                if proof.returncode == 0 or stack_refusal not in proof.stderr:
                    errors.append(f"{main_file}: stack proof not refused with '{stack_refusal}'\n"
                                  f"{proof.stdout}{proof.stderr}")
            elif proof.returncode != 0 or report_text not in proof.stdout:
                errors.append(f"{main_file}: stack proof failed or lacks '{report_text}'\n"
                              f"{proof.stdout}{proof.stderr}")
    return errors


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repo", required=True)
    parser.add_argument("--chip-build", required=True)
    parser.add_argument("--host-build", required=True)
    args = parser.parse_args()

    chip_dir = os.path.join(args.chip_build, "chip")
    elf = os.path.join(chip_dir, "fluidiser.elf")
    symbols = read_symbols(elf)
    with open(os.path.join(args.repo, "firmware", "fluidiser.h"), encoding="utf-8") as header:
        header_text = header.read()

    checks = [
        ("vector table", lambda: check_vector_table(elf, symbols)),
        ("debug information", lambda: check_debug_info(elf, header_text, symbols)),
        ("outputs, size and stack reports", lambda: check_outputs(chip_dir, elf)),
        ("same firmware sources for host and chip", lambda: check_same_sources(args.host_build, args.chip_build)),
        ("link guards and stack proof refusals", lambda: check_guards(args.repo)),
        ("run-time start-up on an emulated Cortex-M4F", lambda: emulator_checks.check_start_up(args.repo)),
        ("unexpected exceptions end in their handlers' loops",
         lambda: emulator_checks.check_unexpected_exceptions(args.repo)),
    ]
    failed = 0
    for title, check in checks:
        errors = check()
        print(f"{'ok  ' if not errors else 'FAIL'} {title}")
        for error in errors:
            print(f"     {error}")
        failed += bool(errors)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
