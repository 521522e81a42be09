#!/usr/bin/python3
"""Reads back the versioning manifests that scripts/macos-manifest writes.

Every zip must hold exactly "mexVersioning/manifest.json", a JSON object
with exactly the expected keys and values; the bundle UUIDs must differ per
module; and two runs into different directories must give identical bytes.
Run by `CHECK=1 scripts/macos-manifest` and by ctest. Standard library only.
"""

import json
import os
import subprocess
import sys
import tempfile
import unittest
import uuid
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.normpath(os.path.join(HERE, "..", "..", "scripts", "macos-manifest"))
MODULES = ("vornmap", "vornstack", "vornfit", "vornperm", "vornperm_merge")
ENTRY = "mexVersioning/manifest.json"


def run_script(build_dir):
    env = dict(os.environ)
    env.pop("CHECK", None)
    subprocess.run([sys.executable, SCRIPT, build_dir], check=True, env=env,
                   stdout=subprocess.DEVNULL)
    return {m: os.path.join(build_dir, "macos", m + "_us_resources.zip") for m in MODULES}


class ManifestTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.first = run_script(os.path.join(cls.tmp.name, "a"))
        cls.second = run_script(os.path.join(cls.tmp.name, "b"))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def manifest(self, module):
        with zipfile.ZipFile(self.first[module]) as z:
            self.assertIsNone(z.testzip())
            self.assertEqual(z.namelist(), [ENTRY])
            info = z.getinfo(ENTRY)
            self.assertEqual(info.date_time, (1980, 1, 1, 0, 0, 0))
            return json.loads(z.read(ENTRY).decode("ascii"))

    def test_single_entry_with_every_key_and_value(self):
        for module in MODULES:
            with self.subTest(module=module):
                m = self.manifest(module)
                self.assertEqual(list(m), ["bundle.symbolic_name", "mw"])
                self.assertEqual(m["mw"], {"mex": {"apiVersion": 730, "release": "R2024a",
                                                   "threadpoolSafe": 0}})
                self.assertEqual(list(m["mw"]["mex"]),
                                 ["apiVersion", "release", "threadpoolSafe"])
                # Integers, not booleans or strings.
                self.assertIs(type(m["mw"]["mex"]["apiVersion"]), int)
                self.assertIs(type(m["mw"]["mex"]["threadpoolSafe"]), int)
                name = m["bundle.symbolic_name"]
                self.assertEqual(str(uuid.UUID(name)), name)

    def test_uuids_differ_per_module(self):
        names = [self.manifest(m)["bundle.symbolic_name"] for m in MODULES]
        self.assertEqual(len(set(names)), len(MODULES), names)

    def test_two_runs_give_identical_bytes(self):
        for module in MODULES:
            with self.subTest(module=module):
                with open(self.first[module], "rb") as a, open(self.second[module], "rb") as b:
                    self.assertEqual(a.read(), b.read())

    def test_rerun_leaves_current_files_untouched(self):
        # An unchanged manifest must not relink the modules.
        before = {m: os.stat(p).st_mtime_ns for m, p in self.first.items()}
        run_script(os.path.dirname(os.path.dirname(self.first["vornmap"])))
        after = {m: os.stat(p).st_mtime_ns for m, p in self.first.items()}
        self.assertEqual(before, after)


if __name__ == "__main__":
    result = unittest.main(exit=False, verbosity=1).result
    sys.exit(0 if result.wasSuccessful() else 1)
