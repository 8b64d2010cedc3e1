"""Unit tests of tools/size_report.py."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
import size_report  # noqa: E402


class SizeReport(unittest.TestCase):
    def test_start_values_count_in_flash_and_ram(self):
        sections = [(".isr_vector", "PROGBITS", 0x0, 620, "A"), (".text", "PROGBITS", 0x26c, 1000, "AX"),
                    (".stack", "NOBITS", 0x20000000, 512, "WA"), (".data", "PROGBITS", 0x20000200, 8, "WA"),
                    (".bss", "NOBITS", 0x20000208, 100, "WA")]
        lines, flash, ram = size_report.build_report(sections)
        self.assertEqual((flash, ram), (620 + 1000 + 8, 512 + 8 + 100))
        self.assertIn("RAM:     620 of   32768 used (  1.9 %), 32148 free", [line.strip() for line in lines])

    def test_a_section_outside_flash_and_sram_is_refused(self):
        with self.assertRaises(SystemExit):
            size_report.build_report([(".odd", "PROGBITS", 0x10000000, 4, "A")])


if __name__ == "__main__":
    unittest.main()
