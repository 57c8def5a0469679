#!/usr/bin/env python3
"""Checks the built man pages against the programs: every flag and subcommand that
ruxo and ruxo-server accept, read from their own help output, is described in their
page, and both pages render without warnings.

    man_pages_test.py RUXO RUXO_SERVER MAN_DIR
"""

import os
import re
import shutil
import subprocess
import sys
import unittest

RUXO, RUXO_SERVER, MAN_DIR = sys.argv[1:4]
del sys.argv[1:4]


def help_output(*command):
    """What a help request prints (usage texts and flag lists go to standard error)."""
    done = subprocess.run(command, capture_output=True, text=True, timeout=30,
                          env={**os.environ, "RUXO_SERVER": ""})
    return done.stdout + done.stderr


def listed_flags(text):
    """Flag names from flag lists and usage texts: lines that begin with spaces and -name."""
    return set(re.findall(r"^\s+-([a-z][a-z0-9-]*)", text, re.MULTILINE))


def rendered(page):
    """The page as man shows it, in lines too wide to wrap or hyphenate."""
    if shutil.which("man") is None:
        raise AssertionError("man is missing: install the Debian package man-db")
    done = subprocess.run(["man", "--warnings", "-l", os.path.join(MAN_DIR, page)],
                          capture_output=True, text=True, timeout=60,
                          env={**os.environ, "MANWIDTH": "250", "MAN_KEEP_FORMATTING": "",
                               "LC_ALL": "C.UTF-8"})
    return done.returncode, done.stdout, done.stderr


def mentions(text, flag):
    """Whether text names -flag as a word of its own (-ttl is not found in -max-ttl)."""
    return re.search(r"(?<![\w-])-{1,2}" + re.escape(flag) + r"(?![\w-])", text) is not None


class ManPagesTest(unittest.TestCase):
    def check_flags(self, page, flags):
        status, text, _ = rendered(page)
        self.assertEqual(status, 0)
        self.assertGreater(len(flags), 3, "no flags read from the help output")
        missing = sorted(flag for flag in flags if not mentions(text, flag))
        self.assertEqual(missing, [], f"flags missing from {page}")

    def test_ruxo_flags(self):
        # Each mode's own list: pipe mode, run and selftest, plus the usage text.
        flags = set()
        for command in ([RUXO, "-h"], [RUXO, "-help"], [RUXO, "run", "-h"],
                        [RUXO, "selftest", "-h"]):
            flags |= listed_flags(help_output(*command))
        self.assertTrue({"server", "title", "ttl", "q", "no-echo", "lines", "gap"} <= flags)
        self.check_flags("ruxo.1", flags)

    def test_ruxo_subcommands(self):
        usage = help_output(RUXO, "-h")
        words = set(re.findall(r"^\s+ruxo (\w+)", usage, re.MULTILINE)) | {"help", "version"}
        self.assertIn("run", words)
        _, text, _ = rendered("ruxo.1")
        for word in sorted(words):
            self.assertRegex(text, r"(?m)^\s+(ruxo )?" + word + r"\b", f"subcommand {word}")

    def test_ruxo_server_flags(self):
        flags = listed_flags(help_output(RUXO_SERVER, "-h"))
        self.assertTrue({"listen", "public-url", "history"} <= flags)
        self.check_flags("ruxo-server.8", flags)

    def test_pages_render_cleanly(self):
        for page, heading in (("ruxo.1", "ruxo(1)"), ("ruxo-server.8", "ruxo-server(8)")):
            with self.subTest(page=page):
                status, text, warnings = rendered(page)
                self.assertEqual(status, 0, warnings)
                self.assertEqual(warnings, "")
                self.assertTrue(text.lstrip().startswith(heading), text[:200])
                for section in ("NAME", "SYNOPSIS", "EXIT STATUS", "ENVIRONMENT", "EXAMPLES"):
                    self.assertRegex(text, f"(?m)^{section}$")


if __name__ == "__main__":
    unittest.main(verbosity=2)
