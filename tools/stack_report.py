#!/usr/bin/env python3
"""Worst-case stack use of the chip image, proved against the size of its one stack.

Frame sizes come from GCC's stack-usage data (the .ci call-graph files written with
-fcallgraph-info=su, which carry the -fstack-usage figures); functions compiled elsewhere (the C
library, libgcc) get theirs from their prologues in the disassembly. Every function's prologue is
read as a cross-check, and the larger of the two figures counts. The call graph is the union
of the .ci edges and the calls and tail calls found in the disassembly of the linked image.

    total = deepest foreground path from the reset entry
          + exception frame stacked on interrupt entry (26 words when the foreground uses the FPU,
            else 8) and its alignment word
          + deepest interrupt handler (the handlers share one priority and never nest)

Indirect calls are refused unless they are listed in RESOLVED_INDIRECT_CALLS; recursion and stack
use that the tool cannot bound are refused as well. Exit status 1 when the proof fails.
"""
import argparse
import dataclasses
import os
import re
import subprocess
import sys

FRAME_WORDS_BASIC = 8
FRAME_WORDS_FPU = 26
ALIGNMENT_PAD = 4  # the processor may skip one word to stack the frame 8-byte aligned

# The system's two interrupt handlers; every other handler in the vector table (NMI, faults, the
# default handler) is counted as well, so the deepest of them all is taken.
INTERRUPT_HANDLERS = ("hal_adc_int_handler", "hal_timer1_int_handler")

# Functions allowed to make indirect calls, and where their targets are read from the image.
RESOLVED_INDIRECT_CALLS = {
    "runtime_exit": ".fini_array",  # the termination functions, called in reverse order
}

# Functions allowed to load the stack pointer: the start-up, which sets it to the stack top. Their
# callers' frames still count, which can only overstate the depth.
STACK_RESETS = {"runtime_start"}

CI_NODE = re.compile(r'node:\s*\{\s*title:\s*"([^"]+)"\s*label:\s*"([^"]*)"')
CI_EDGE = re.compile(r'edge:\s*\{\s*sourcename:\s*"([^"]+)"\s*targetname:\s*"([^"]+)"')
CI_FRAME = re.compile(r"\\n(\d+) bytes \(([a-z,]+)\)")
INDIRECT = "__indirect_call"

FUNC_HEADER = re.compile(r"^([0-9a-f]+) <([^>]+)>:$")
INSN = re.compile(r"^\s*([0-9a-f]+):\s+(\S+)\s*(.*)$")
DIRECT_CALL = re.compile(r"^([0-9a-f]+) <([^>+]+)(\+0x[0-9a-f]+)?>")
FP_MNEMONIC = re.compile(r"^v[a-z]")
CONDITION = r"(eq|ne|cs|cc|hs|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al)?"
DIRECT_BRANCH = re.compile(rf"^(bl|b){CONDITION}$")  # suffixes .n/.w stripped; IT blocks give conditions
REGISTER_BRANCH = re.compile(rf"^(blx|bx){CONDITION}$")


class StackError(Exception):
    pass


@dataclasses.dataclass
class Function:
    name: str
    frame: int | None = None
    frame_source: str = ""
    callees: set = dataclasses.field(default_factory=set)
    uses_fpu: bool = False
    resets_stack: bool = False
    indirect: bool = False
    jump_targets: list = dataclasses.field(default_factory=list)  # switch tables (ldr pc, [...])


def strip_file(title):
    """A .ci title of a file-local function is 'file:symbol'."""
    return title.rsplit(":", 1)[-1]


def parse_callgraph(text, functions):
    """Adds the frames and calls of one .ci file."""
    for title, label in CI_NODE.findall(text):
        match = CI_FRAME.search(label)
        if not match:
            continue
        size, kind = int(match.group(1)), match.group(2)
        if kind == "dynamic":
            raise StackError(f"{strip_file(title)}: stack use not bounded (dynamic)")
        func = functions.setdefault(strip_file(title), Function(strip_file(title)))
        # Two file-local functions of one name: keep the larger frame, so the bound still holds.
        func.frame = max(size, func.frame) if func.frame_source == "gcc" else size
        func.frame_source = "gcc"
    for source, target in CI_EDGE.findall(text):
        func = functions.setdefault(strip_file(source), Function(strip_file(source)))
        if target == INDIRECT:
            func.indirect = True
        else:
            func.callees.add(strip_file(target))


def register_list_bytes(text):
    """Bytes pushed by a register list such as {r4, r5, lr} or {d8-d9}."""
    total = 0
    for item in text.strip("{} ").split(","):
        item = item.strip()
        if not item:
            continue
        width = 8 if item.startswith("d") else 4
        if "-" in item:
            first, last = item.split("-")
            total += width * (int(last[1:]) - int(first[1:]) + 1)
        else:
            total += width
    return total


def stack_bytes(mnemonic, operands):
    """Bytes this instruction takes from the stack, or None if it does not touch sp.

    Raises StackError for an adjustment the tool cannot bound."""
    ops = operands.split("@")[0].strip()
    base = mnemonic.split(".")[0]
    if base in ("push", "vpush"):
        return register_list_bytes(ops)
    if base in ("stmdb", "vstmdb") and ops.startswith("sp!"):
        return register_list_bytes(ops.split(",", 1)[1])
    pre = re.search(r"\[sp, #-(\d+)\]!", ops)
    if pre:
        return int(pre.group(1))
    if base in ("sub", "subw") and re.match(r"sp, (sp, )?#\d+$", ops):
        return int(ops.rsplit("#", 1)[1])
    if not re.match(r"sp\b", ops):
        return None
    if base in ("str", "strd", "cmp", "cmn", "tst", "ldm", "ldmia"):
        return None  # reads sp, or pops
    if base in ("add", "addw") and re.match(r"sp, (sp, )?#\d+$", ops):
        return None  # releases stack
    raise StackError(f"unbounded stack adjustment '{mnemonic} {ops}'")


def parse_disassembly(text, functions):
    """Adds the calls, FPU use and prologue frame sizes of the functions of the linked image.

    Returns the function start addresses by name."""
    starts = {}
    current = None
    frame = 0
    table = None  # words of the jump table being read, after an 'ldr pc, [rA, rB, lsl #2]'
    for line in text.splitlines():
        header = FUNC_HEADER.match(line)
        if header:
            if current is not None:
                close_jump_table(current, table)
                settle_frame(current, frame)
            name = header.group(2)
            starts[name] = int(header.group(1), 16)
            current = functions.setdefault(name, Function(name))
            frame = 0
            table = None
            continue
        insn = INSN.match(line)
        if current is None or not insn:
            continue
        mnemonic, operands = insn.group(2), insn.group(3)
        if table is not None:
            if mnemonic == ".word":
                table.append(int(operands.split()[0], 16))
                continue
            if not (mnemonic == "nop" and not table):
                close_jump_table(current, table)
                table = None
        if mnemonic.startswith("."):
            continue  # literal pool
        if FP_MNEMONIC.match(mnemonic):
            current.uses_fpu = True
        base = mnemonic.split(".")[0]
        branch = DIRECT_BRANCH.match(base)
        if branch:
            call = DIRECT_CALL.match(operands)
            if call and call.group(2) != current.name and (branch.group(1) == "bl" or call.group(3) is None):
                current.callees.add(call.group(2))  # a call, or a branch to another function's start
            continue
        if REGISTER_BRANCH.match(base):
            if operands.split("@")[0].strip() != "lr":
                current.indirect = True
            continue
        if re.match(r"pc, \[r\d+, r\d+, lsl #2\]", operands) and base == "ldr":
            table = []  # a switch: the targets follow and must stay inside this function
            continue
        if re.match(r"pc\b", operands) and base in ("mov", "ldr", "add"):
            current.indirect = True
            continue
        if re.match(r"sp, r\d+$", operands.split("@")[0].strip()) and base == "mov" or \
                (base == "msr" and operands.upper().startswith("MSP")):
            if current.name not in STACK_RESETS:
                raise StackError(f"{current.name} loads the stack pointer ('{mnemonic} {operands}')")
            current.resets_stack = True
            continue
        taken = stack_bytes(mnemonic, operands)
        if taken:
            frame += taken
    if current is not None:
        close_jump_table(current, table)
        settle_frame(current, frame)
    check_jump_tables(functions, starts)
    return starts


def close_jump_table(func, table):
    """A computed jump with no table after it goes who knows where: an indirect call."""
    if table is None:
        return
    if not table:
        func.indirect = True
    func.jump_targets += table


def settle_frame(func, from_prologue):
    """GCC's figure where there is one; the prologue's where there is none or where it is larger."""
    if func.frame is None:
        func.frame, func.frame_source = from_prologue, "disassembly"
    elif from_prologue > func.frame:
        func.frame, func.frame_source = from_prologue, "disassembly, larger than GCC's"


def check_jump_tables(functions, starts):
    """A switch table that leads out of its own function is an indirect call."""
    ordered = sorted(starts.values())
    for name, start in starts.items():
        func = functions[name]
        following = [a for a in ordered if a > start]
        end = following[0] if following else float("inf")
        if any(not start <= (t & ~1) < end for t in func.jump_targets):
            func.indirect = True


def parse_words(hexdump):
    """32-bit little-endian words of an 'objdump -s' section dump."""
    words = []
    for line in hexdump.splitlines():
        parts = line.split()
        if len(parts) < 2 or not re.fullmatch(r"[0-9a-f]+", parts[0]):
            continue
        for chunk in parts[1:5]:
            if not re.fullmatch(r"[0-9a-f]{8}", chunk):
                break
            words.append(int.from_bytes(bytes.fromhex(chunk), "little"))
    return words


def resolve_indirect(functions, starts, tables):
    """Gives each allowed indirect caller its targets; refuses any other indirect call."""
    by_address = {addr: name for name, addr in starts.items()}
    for func in functions.values():
        if not func.indirect or func.name not in starts:
            continue  # .ci data of code that is not in the image
        section = RESOLVED_INDIRECT_CALLS.get(func.name)
        if section is None:
            raise StackError(f"unknown indirect call in {func.name}")
        for word in tables.get(section, []):
            target = by_address.get(word & ~1)
            if target is None:
                raise StackError(f"{section} entry 0x{word:08x} is no function")
            func.callees.add(target)


def deepest(functions, root):
    """(bytes, path) of the deepest call chain from root; refuses recursion and unknown frames."""
    memo = {}

    def visit(name, active):
        if name in memo:
            return memo[name]
        if name in active:
            raise StackError("recursion: " + " -> ".join(active[active.index(name):] + [name]))
        func = functions.get(name)
        if func is None or func.frame is None:
            raise StackError(f"no stack figure for {name} (called from {active[-1] if active else '-'})")
        best = (0, [])
        for callee in sorted(func.callees):
            below = visit(callee, active + [name])
            if below[0] > best[0]:
                best = below
        own = 0 if func.resets_stack else func.frame
        result = (own + best[0], [(name, own)] + best[1])
        memo[name] = result
        return result

    return visit(root, [])


def reachable(functions, root):
    seen, todo = set(), [root]
    while todo:
        name = todo.pop()
        if name not in seen and name in functions:
            seen.add(name)
            todo.extend(functions[name].callees)
    return seen


def analyse(functions, starts, vectors, tables, limit):
    """Returns (report lines, total) or raises StackError."""
    resolve_indirect(functions, starts, tables)
    by_address = {addr: name for name, addr in starts.items()}

    def handler_name(index):
        name = by_address.get(vectors[index] & ~1) if index < len(vectors) else None
        if name is None:
            raise StackError(f"vector table entry {index} leads to no function")
        return name

    reset = handler_name(1)
    if not any(functions[name].resets_stack for name in reachable(functions, reset)):
        raise StackError(f"{reset} never sets the stack pointer")
    fg_bytes, fg_path = deepest(functions, reset)

    fpu_users = sorted(n for n in reachable(functions, reset) if functions[n].uses_fpu)
    frame_words = FRAME_WORDS_FPU if fpu_users else FRAME_WORDS_BASIC
    frame_bytes = 4 * frame_words

    handler_names = {handler_name(n) for n in range(2, len(vectors)) if vectors[n]}
    for name in INTERRUPT_HANDLERS:
        if name not in handler_names:
            raise StackError(f"interrupt handler {name} is not in the vector table")
    handlers = [(name, *deepest(functions, name)) for name in sorted(handler_names)]
    handlers.sort(key=lambda h: (-h[1], h[0] not in INTERRUPT_HANDLERS))
    irq_name, irq_bytes, irq_path = handlers[0]

    total = fg_bytes + frame_bytes + ALIGNMENT_PAD + irq_bytes
    lines = [f"Worst-case stack use (bytes), stack size {limit}", "",
             "Foreground, deepest path from the reset entry:"]
    lines += [f"  {own:5d}  {name}" for name, own in fg_path]
    lines += [f"  {fg_bytes:5d}  foreground total", "",
              "Exception frame on interrupt entry:",
              f"  {frame_bytes:5d}  {frame_words} words " +
              (f"with FPU state (the foreground uses the FPU: {', '.join(fpu_users)})" if fpu_users
               else "(the foreground never uses the FPU)"),
              f"  {ALIGNMENT_PAD:5d}  alignment word", "",
              f"Deepest interrupt handler ({', '.join(f'{n} {b}' for n, b, _ in handlers)}):"]
    lines += [f"  {own:5d}  {name}" for name, own in irq_path]
    lines += [f"  {irq_bytes:5d}  {irq_name} total", "",
              f"Total: {total} of {limit} bytes, margin {limit - total} bytes"]
    indirect = sorted(f"{f.name} -> {', '.join(sorted(f.callees)) or 'nothing (table empty)'}"
                      for f in functions.values() if f.indirect and f.name in starts)
    lines += ["", "Indirect calls, resolved: " + ("; ".join(indirect) if indirect else "none")]
    from_disasm = sorted(f"{n} ({functions[n].frame_source})" for n in reachable(functions, reset) | set().union(
        *(reachable(functions, h) for h, _, _ in handlers)) if functions[n].frame_source != "gcc")
    lines.append("Frames read from the disassembly: " + (", ".join(from_disasm) or "none"))
    return lines, total


def demangle(text, tool="arm-none-eabi-c++filt"):
    try:
        return subprocess.run([tool], input=text, check=True, capture_output=True, text=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return text


def run(tool, *args):
    return subprocess.run([tool, *args], check=True, capture_output=True, text=True).stdout


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--elf", required=True)
    parser.add_argument("--objects", nargs="+", default=[],
                        help="the object files of the image; each one's .ci file lies beside it")
    parser.add_argument("--callgraph-dir", action="append", default=[],
                        help="a directory searched (recursively) for .ci files (repeatable)")
    parser.add_argument("--limit", type=int, default=512)
    parser.add_argument("--output", required=True)
    parser.add_argument("--objdump", default="arm-none-eabi-objdump")
    args = parser.parse_args()

    functions = {}
    ci_files = [os.path.splitext(obj)[0] + ".ci" for obj in args.objects]
    ci_files += sorted(os.path.join(d, f) for top in args.callgraph_dir
                       for d, _, files in os.walk(top) for f in files if f.endswith(".ci"))
    missing = [path for path in ci_files if not os.path.isfile(path)]
    if missing or not ci_files:
        print(f"stack report: no call-graph data (.ci files) {' '.join(missing)}", file=sys.stderr)
        return 1
    try:
        for path in ci_files:
            with open(path, encoding="utf-8") as ci:
                parse_callgraph(ci.read(), functions)
        starts = parse_disassembly(run(args.objdump, "-d", "--no-show-raw-insn", args.elf), functions)
        vectors = parse_words(run(args.objdump, "-s", "-j", ".isr_vector", args.elf))
        tables = {}
        for section in set(RESOLVED_INDIRECT_CALLS.values()):
            try:
                tables[section] = parse_words(run(args.objdump, "-s", "-j", section, args.elf))
            except subprocess.CalledProcessError:
                tables[section] = []  # no such section: nothing to call
        lines, total = analyse(functions, starts, vectors, tables, args.limit)
    except StackError as error:
        print(f"stack report: FAILED: {error}", file=sys.stderr)
        return 1
    text = demangle("\n".join(lines) + "\n")
    sys.stdout.write(text)
    if total > args.limit:
        print(f"stack report: FAILED: {total} bytes do not fit in the {args.limit}-byte stack",
              file=sys.stderr)
        return 1
    with open(args.output, "w", encoding="utf-8") as out:
        out.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
