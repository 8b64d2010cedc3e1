"""Unit tests of tools/stack_report.py on small call graphs and disassembly fixtures."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
import stack_report as sr  # noqa: E402

CI = """graph: { title: "fixture.cpp"
node: { title: "ResetISR" label: "void ResetISR()\\nfixture.cpp:1:1\\n0 bytes (static)" }
node: { title: "runtime_start" label: "void runtime_start()\\nfixture.cpp:2:1\\n0 bytes (static)" }
node: { title: "runtime_exit" label: "void runtime_exit(int)\\nfixture.cpp:3:1\\n8 bytes (static)" }
node: { title: "main" label: "int main()\\nfixture.cpp:4:1\\n8 bytes (static)" }
node: { title: "fixture.cpp:_ZL7shallowv" label: "void shallow()\\nfixture.cpp:5:1\\n0 bytes (static)" }
node: { title: "deep" label: "void deep()\\nfixture.cpp:6:1\\nDEEP bytes (static)" }
node: { title: "hal_adc_int_handler" label: "void hal_adc_int_handler()\\nfixture.cpp:7:1\\n8 bytes (static)" }
node: { title: "hal_timer1_int_handler" label: "void hal_timer1_int_handler()\\nfixture.cpp:8:1\\n0 bytes (static)" }
edge: { sourcename: "ResetISR" targetname: "runtime_start" }
edge: { sourcename: "main" targetname: "fixture.cpp:_ZL7shallowv" }
edge: { sourcename: "runtime_exit" targetname: "__indirect_call" }
}
"""

# runtime_start's 'bl main' is only in the disassembly (it is assembly), as on the chip.
DISASSEMBLY = """
00000100 <ResetISR>:
     100:	b.w	110 <runtime_start>

00000110 <runtime_start>:
     110:	ldr	r0, [pc, #8]	@ (11c <runtime_start+0xc>)
     112:	mov	sp, r0
     114:	bl	130 <main>
     118:	bl	120 <runtime_exit>
     11c:	.word	0x20000200

00000120 <runtime_exit>:
     120:	push	{r3, lr}
     122:	blx	r3
     124:	b.n	124 <runtime_exit+0x4>

00000130 <main>:
     130:	push	{r4, lr}
     132:	bl	150 <_ZL7shallowv>
     136:	bl	160 <deep>
     13a:	b.n	132 <main+0x2>

00000150 <_ZL7shallowv>:
     150:	bx	lr

00000160 <deep>:
     160:	push	{r4, r5, r6, lr}
     162:	sub	sp, #16
     164:	bl	180 <memset>
     168:	add	sp, #16
     16a:	pop	{r4, r5, r6, pc}

00000180 <memset>:
     180:	push	{r4, lr}
     182:	strd	r2, r3, [sp, #-8]!
     186:	pop	{r4, pc}

00000190 <hal_adc_int_handler>:
     190:	push	{r3, lr}
     192:	bl	150 <_ZL7shallowv>
     196:	pop	{r3, pc}

000001a0 <hal_timer1_int_handler>:
     1a0:	bx	lr

000001b0 <atexit_fn>:
     1b0:	push	{r0, r1, r2, r3, r4, r5, lr}
     1b2:	sub.w	sp, sp, #64
     1b6:	add	sp, #64
     1b8:	pop	{r0, r1, r2, r3, r4, r5, pc}
"""

# Stack top, reset, a spinning NMI/fault handler, then the two interrupt handlers.
VECTORS = [0x20000200, 0x101, 0x151, 0x151, 0, 0x191, 0x1a1]


def analyse(ci=CI, disassembly=DISASSEMBLY, deep=32, fini=(), limit=512):
    functions = {}
    sr.parse_callgraph(ci.replace("DEEP", str(deep)), functions)
    starts = sr.parse_disassembly(disassembly, functions)
    return sr.analyse(functions, starts, VECTORS, {".fini_array": list(fini)}, limit), functions


class StackTotal(unittest.TestCase):
    def test_sums_deepest_foreground_frame_and_handler(self):
        (lines, total), functions = analyse()
        # foreground: main 8 + deep 32 + memset 16 (its frame from the disassembly: push 8, strd 8)
        self.assertEqual(functions["memset"].frame, 16)
        self.assertEqual(functions["memset"].frame_source, "disassembly")
        # + basic frame 32 + alignment 4 + hal_adc_int_handler 8
        self.assertEqual(total, 8 + 32 + 16 + 32 + 4 + 8)
        self.assertIn("Total: 100 of 512 bytes, margin 412 bytes", lines)

    def test_frame_size_follows_fpu_use_of_the_foreground_only(self):
        cases = [("deep", 26), ("memset", 26), ("hal_adc_int_handler", 8)]
        for function, words in cases:
            with self.subTest(function=function):
                start = {"deep": "160", "memset": "180", "hal_adc_int_handler": "190"}[function]
                marker = f"{start}:\t"
                disassembly = DISASSEMBLY.replace(marker, f"{marker}vldr\ts0, [r0]\n     {int(start, 16) + 1:x}:\t", 1)
                (_, total), _ = analyse(disassembly=disassembly)
                self.assertEqual(total, 8 + 32 + 16 + 4 * words + 4 + 8)

    def test_termination_functions_are_the_targets_of_the_exit_call(self):
        (_, total), functions = analyse(fini=[0x1b1])
        self.assertEqual(functions["runtime_exit"].callees, {"atexit_fn"})
        # runtime_exit 8 + atexit_fn 92 (a library function: push 28, sub 64) is now deeper than main's path
        self.assertEqual(total, 8 + 92 + 32 + 4 + 8)

    def test_a_prologue_larger_than_gccs_figure_counts(self):
        (_, total), functions = analyse(deep=8)
        self.assertEqual((functions["deep"].frame, functions["deep"].frame_source),
                         (32, "disassembly, larger than GCC's"))
        self.assertEqual(total, 100)


class Refusals(unittest.TestCase):
    def test_refused_graphs(self):
        cases = {
            "unknown indirect call": DISASSEMBLY.replace("bl\t150 <_ZL7shallowv>\n     136", "blx\tr2\n     136"),
            "unknown indirect call in deep": DISASSEMBLY.replace("add\tsp, #16", "bxne\tr3"),
            "recursion": DISASSEMBLY.replace("bl\t180 <memset>", "bl\t130 <main>"),
            "unbounded stack adjustment": DISASSEMBLY.replace("strd\tr2, r3, [sp, #-8]!", "sub\tsp, r3"),
            "no stack figure": DISASSEMBLY.replace("bl\t180 <memset>", "bl\t400 <missing>"),
            "never sets the stack pointer": DISASSEMBLY.replace("mov\tsp, r0", "mov\tr1, r0"),
            "deep loads the stack pointer": DISASSEMBLY.replace("add\tsp, #16", "mov\tsp, r7"),
        }
        for expected, disassembly in cases.items():
            with self.subTest(expected):
                with self.assertRaisesRegex(sr.StackError, expected):
                    analyse(disassembly=disassembly)

    def test_unbounded_dynamic_frame_is_refused(self):
        with self.assertRaisesRegex(sr.StackError, "not bounded"):
            analyse(ci=CI.replace("DEEP bytes (static)", "DEEP bytes (dynamic)"))

    def test_switch_table_must_stay_inside_its_function(self):
        switch = ("     132:\tadd\tr3, pc, #4\n     134:\tldr.w\tpc, [r3, r4, lsl #2]\n     138:\tnop\n"
                  "     13c:\t.word\t0x{0:08x}\n     140:\t.word\t0x00000133\n     144:\tbl\t160 <deep>\n")
        for target, refused in ((0x13b, False), (0x161, True)):
            with self.subTest(target=hex(target)):
                disassembly = DISASSEMBLY.replace(
                    "     132:\tbl\t150 <_ZL7shallowv>\n     136:\tbl\t160 <deep>\n", switch.format(target))
                if refused:
                    with self.assertRaisesRegex(sr.StackError, "unknown indirect call in main"):
                        analyse(disassembly=disassembly)
                else:
                    (_, total), _ = analyse(disassembly=disassembly)
                    self.assertEqual(total, 100)

    def test_switch_table_ending_its_function_is_checked_too(self):
        ending = "     13a:\tldr.w\tpc, [r3, r4, lsl #2]\n     13e:\tnop\n     140:\t.word\t0x00000161\n"
        disassembly = DISASSEMBLY.replace("     13a:\tb.n\t132 <main+0x2>\n", ending)
        with self.assertRaisesRegex(sr.StackError, "unknown indirect call in main"):
            analyse(disassembly=disassembly)


if __name__ == "__main__":
    unittest.main()
