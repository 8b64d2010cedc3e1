#!/usr/bin/env python3
"""Flash and RAM use of the chip image, from the ELF's section headers.

Flash counts every loaded section in flash plus the load image of initialised RAM data; RAM
counts every allocated section in SRAM (stack included). Fails when either does not fit.
"""
import argparse
import subprocess
import sys

FLASH = (0x00000000, 256 * 1024)
SRAM = (0x20000000, 32 * 1024)


def read_sections(elf, readelf):
    """(name, type, address, size, flags) of each allocated section."""
    out = subprocess.run([readelf, "-S", "-W", elf], check=True, capture_output=True, text=True).stdout
    sections = []
    for line in out.splitlines():
        line = line.strip()
        if not line.startswith("[") or "]" not in line:
            continue
        fields = line.split("]", 1)[1].split()
        if len(fields) < 7 or fields[0] == "Name":
            continue
        name, kind, addr, _off, size, _es, flags = fields[:7]
        if not flags.isalpha() or "A" not in flags:
            continue
        sections.append((name, kind, int(addr, 16), int(size, 16), flags))
    return sections


def inside(region, addr):
    return region[0] <= addr < region[0] + region[1]


def build_report(sections):
    """Returns (report lines, flash used, RAM used)."""
    flash_used = 0
    ram_used = 0
    rows = []
    for name, kind, addr, size, _flags in sections:
        if size == 0:
            continue
        if inside(FLASH, addr):
            flash_used += size
            rows.append(f"  {name:<14} flash  0x{addr:08x} {size:7d}")
        elif inside(SRAM, addr):
            ram_used += size
            if kind != "NOBITS":
                flash_used += size  # its start values are copied from flash
            rows.append(f"  {name:<14} RAM    0x{addr:08x} {size:7d}")
        else:
            raise SystemExit(f"size report: section {name} at 0x{addr:08x} is outside flash and SRAM")
    lines = ["Image size (bytes)", "  section        region address     size"] + rows
    for label, used, region in (("flash", flash_used, FLASH), ("RAM", ram_used, SRAM)):
        lines.append(f"{label:>5}: {used:7d} of {region[1]:7d} used ({100.0 * used / region[1]:5.1f} %), "
                     f"{region[1] - used} free")
    return lines, flash_used, ram_used


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--elf", required=True)
    parser.add_argument("--output", required=True)
    parser.add_argument("--readelf", default="arm-none-eabi-readelf")
    args = parser.parse_args()

    lines, flash_used, ram_used = build_report(read_sections(args.elf, args.readelf))
    text = "\n".join(lines) + "\n"
    sys.stdout.write(text)
    if flash_used > FLASH[1] or ram_used > SRAM[1]:
        print("size report: the image does not fit", file=sys.stderr)
        return 1
    with open(args.output, "w", encoding="utf-8") as out:
        out.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
