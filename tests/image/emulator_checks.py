"""Checks that run fixture programs with the real start-up on QEMU's Cortex-M4F board.

The MPS2 AN386 board has memory at 0 and 0x20000000 like the chip's flash and SRAM, and its
Cortex-M4F starts with the FPU off, as the chip does. The firmware itself cannot run there (its
hal_init waits for TM4C123 peripherals); the fixtures bring only what they test.
"""
import os
import re
import subprocess
import tempfile
import time

CPU_FLAGS = ["-mcpu=cortex-m4", "-mthumb", "-mfloat-abi=hard", "-mfpu=fpv4-sp-d16"]
COMPILE_FLAGS = CPU_FLAGS + ["-Os", "-g", "-std=c++20", "-ffunction-sections", "-fdata-sections",
                             "-fno-exceptions", "-fno-rtti", "-Wall", "-Wextra", "-Werror"]
# As chip/CMakeLists.txt links the image.
LINK_FLAGS = CPU_FLAGS + ["-nostartfiles", "-Wl,--gc-sections", "-Wl,--orphan-handling=error"]
QEMU = ["qemu-system-arm", "-M", "mps2-an386", "-display", "none", "-serial", "none"]

PROBE_LINES = ("probe: .bss cleared, no arguments, stack at the top, interrupts unmasked, FPU on",
               "probe: exit processing ran with main's status")

# PROBE_CASE of fault_probe.cpp -> the function the program counter must end in.
EXCEPTION_CASES = {0: "main", 1: "FaultISR", 2: "NmiSR", 3: "IntDefaultHandler", 4: "IntDefaultHandler"}


class FixtureError(Exception):
    pass


def qemu_missing():
    if subprocess.run(["sh", "-c", "command -v qemu-system-arm"], capture_output=True).returncode != 0:
        return ["qemu-system-arm not installed (scripts/setup.sh installs it)"]
    return []


def build(repo, work, name, sources, defines=()):
    """Compiles the sources and links them with the chip's linker script; returns the ELF path."""
    objs = []
    for source in sources:
        objs.append(os.path.join(work, f"{name}-{os.path.basename(source)}.o"))
        built = subprocess.run(["arm-none-eabi-g++", *COMPILE_FLAGS, "-I", os.path.join(repo, "firmware"),
                                *defines, "-c", source, "-o", objs[-1]], capture_output=True, text=True)
        if built.returncode != 0:
            raise FixtureError(f"{source} does not compile:\n{built.stderr}")
    elf = os.path.join(work, name + ".elf")
    linked = subprocess.run(["arm-none-eabi-g++", *LINK_FLAGS, "-T" + os.path.join(repo, "chip", "tm4c123gh6pm.ld"),
                             *objs, "-o", elf], capture_output=True, text=True)
    if linked.returncode != 0:
        raise FixtureError(f"{name} does not link:\n{linked.stderr}")
    return elf


def check_start_up(repo):
    """start_up_probe.cpp reports over semihosting what it found when main ran and afterwards."""
    errors = qemu_missing()
    if errors:
        return errors
    with tempfile.TemporaryDirectory() as work:
        try:
            elf = build(repo, work, "probe", [os.path.join(repo, "tests", "image", "fixtures", "start_up_probe.cpp"),
                                              os.path.join(repo, "chip", "runtime_start.cpp")])
        except FixtureError as error:
            return [str(error)]
        try:
            ran = subprocess.run([*QEMU, "-monitor", "none", "-semihosting-config", "enable=on,target=native",
                                  "-kernel", elf], capture_output=True, text=True, timeout=30,
                                 stdin=subprocess.DEVNULL)
        except subprocess.TimeoutExpired as stuck:
            return [f"probe did not finish (exit processing never ran?): {stuck.stdout}"]
    said = ran.stdout + ran.stderr  # where semihosting output lands depends on the QEMU build
    if ran.returncode != 0 or any(line not in said for line in PROBE_LINES):
        return [f"probe failed (status {ran.returncode}): {said.strip()}"]
    return []


def function_at(elf, address):
    """Name of the function whose code holds the address."""
    for line in subprocess.run(["arm-none-eabi-nm", "-S", elf], capture_output=True, text=True,
                               check=True).stdout.splitlines():
        parts = line.split()
        if len(parts) == 4 and parts[2] in "tT":
            start, size = int(parts[0], 16), int(parts[1], 16)
            if start <= address < start + size:
                return parts[3]
    return None


def program_counters(elf, samples=2):
    """Lets the program run, then reads the program counter a few times through QEMU's monitor."""
    qemu = subprocess.Popen([*QEMU, "-monitor", "stdio", "-kernel", elf], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        for _ in range(samples):
            time.sleep(0.5)
            qemu.stdin.write("info registers\n")
            qemu.stdin.flush()
        qemu.stdin.write("quit\n")
        qemu.stdin.flush()
        output, _ = qemu.communicate(timeout=20)
    finally:
        if qemu.poll() is None:
            qemu.kill()
            qemu.wait()
    return [int(pc, 16) for pc in re.findall(r"R15=([0-9a-f]{8})", output)]


def check_unexpected_exceptions(repo):
    """fault_probe.cpp raises one exception per case with the real vector table and handlers; the
    program counter must then stay in the handler's loop (case 0, nothing raised, stays in main)."""
    errors = qemu_missing()
    if errors:
        return errors
    fixtures = os.path.join(repo, "tests", "image", "fixtures")
    sources = [os.path.join(fixtures, "fault_probe.cpp"), os.path.join(repo, "firmware", "startup.cpp"),
               os.path.join(repo, "chip", "runtime_start.cpp")]
    with tempfile.TemporaryDirectory() as work:
        for case, expected in EXCEPTION_CASES.items():
            try:
                elf = build(repo, work, f"fault{case}", sources, [f"-DPROBE_CASE={case}"])
            except FixtureError as error:
                return [str(error)]
            found = [function_at(elf, pc) for pc in program_counters(elf)]
            if len(found) < 2 or any(name != expected for name in found):
                errors.append(f"case {case}: program counter in {found}, expected {expected} throughout")
    return errors
