"""Unit tests of the image checker's vector-table and layout rules."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import check_image as ci  # noqa: E402

SYMBOLS = {"__STACK_TOP": 0x20000200, "ResetISR": 0x300, "NmiSR": 0x310, "FaultISR": 0x312,
           "IntDefaultHandler": 0x314, "hal_adc_int_handler": 0x400, "hal_timer1_int_handler": 0x500}


def good_table():
    return [0 if name is None else SYMBOLS[name] | (0 if n == 0 else 1)
            for n, name in enumerate(ci.expected_vector_table())]


class VectorTable(unittest.TestCase):
    def test_the_wired_table_passes(self):
        table = good_table()
        self.assertEqual(ci.vector_table_errors(table, SYMBOLS), [])
        self.assertEqual(table[33], 0x401)
        self.assertEqual(table[112], 0x501)
        self.assertEqual(table[122], 0x315)  # the FPU system exception (interrupt 106) is wired

    def test_each_wrong_entry_is_reported(self):
        cases = [
            (0, 0x20008000, "entry 0"),
            (37, SYMBOLS["IntDefaultHandler"] | 1, "entry 37"),
            (31, SYMBOLS["hal_adc_int_handler"], "not a Thumb address"),
            (57, SYMBOLS["IntDefaultHandler"] | 1, "entry 57 is reserved"),
            (154, 0, "entry 154"),
        ]
        for index, word, expected in cases:
            with self.subTest(index=index):
                table = good_table()
                table[index] = word
                errors = ci.vector_table_errors(table, SYMBOLS)
                self.assertEqual(len(errors), 1, errors)
                self.assertIn(expected, errors[0])

    def test_a_short_table_is_reported(self):
        self.assertIn("154 entries", ci.vector_table_errors(good_table()[:-1], SYMBOLS)[0])


class Layout(unittest.TestCase):
    def test_header_gives_every_member_in_order_and_the_pinned_offsets(self):
        header = os.path.join(os.path.dirname(__file__), "..", "..", "firmware", "fluidiser.h")
        with open(header, encoding="utf-8") as text:
            members, pinned = ci.header_layout(text.read())
        self.assertEqual(members[:3], ["restart", "output_test_mode", "test_estop_override"])
        self.assertEqual(members[-2:], ["eeprom", "eeprom_new"])
        self.assertIn("output_led", members)
        self.assertEqual(pinned["fsc_state"], 140)

    def test_die_attributes_are_read_through_string_indirections(self):
        dump = (" <1><3b21>: Abbrev Number: 33 (DW_TAG_structure_type)\n"
                "    <3b22>   DW_AT_name        : (indirect string, offset: 0x12b9): tAppState\n"
                "    <3b26>   DW_AT_byte_size   : 152\n"
                " <2><3b2c>: Abbrev Number: 3 (DW_TAG_member)\n"
                "    <3b2d>   DW_AT_name        : restart\n")
        dies = ci.parse_dies(dump)
        self.assertEqual([(d[1], d[2]) for d in dies], [(1, "DW_TAG_structure_type"), (2, "DW_TAG_member")])
        self.assertEqual(dies[0][3], {"DW_AT_name": "tAppState", "DW_AT_byte_size": "152"})
        self.assertEqual(dies[1][3]["DW_AT_name"], "restart")


if __name__ == "__main__":
    unittest.main()
