#!/usr/bin/env python3
"""doc_snippets.py against a document that is wrong about its scenarios: it lists only the
marked blocks and fails each wrong claim, naming the document's line."""
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "doc_snippets.py")
SIM = ""  # fluidiser-sim, the first argument


def snippets(*args):
    return subprocess.run([sys.executable, SCRIPT, *args], capture_output=True, text=True)


class DocSnippets(unittest.TestCase):
    def run_block(self, line):
        return snippets("run", "--sim", SIM, HERE, f"fixtures/wrong.md:{line}")

    def test_lists_the_marked_blocks_only(self):
        done = snippets("list", HERE, os.path.join(HERE, "fixtures", "wrong.md"))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.split(), ["fixtures/wrong.md:11", "fixtures/wrong.md:17",
                                               "fixtures/wrong.md:28"])

    def test_a_scenario_that_fails_where_the_document_says_it_passes(self):
        done = self.run_block(11)
        self.assertEqual(done.returncode, 1, done.stdout)
        self.assertIn("fixtures/wrong.md:11: the scenario ends with status 1, the document says 0",
                      done.stdout)
        # The failing expect is the document's line 12.
        self.assertIn("fixtures/wrong.md:12: expected state FSC_POWER_ON at 1.000s", done.stdout)

    def test_a_failure_told_right(self):
        done = self.run_block(17)
        self.assertEqual(done.returncode, 0, done.stdout)

    def test_a_failure_told_wrong(self):
        done = self.run_block(28)
        self.assertEqual(done.returncode, 1, done.stdout)
        self.assertIn("the run does not print the documented line\n  told.scenario:1: expected "
                      "state FSC_POWER_ON at 2.000s", done.stdout)

    def test_a_line_where_no_scenario_block_opens(self):
        done = self.run_block(5)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("fixtures/wrong.md:5: no scenario block opens here", done.stderr)


if __name__ == "__main__":
    if len(sys.argv) > 1:
        SIM = sys.argv.pop(1)
    unittest.main()
