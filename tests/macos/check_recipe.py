#!/usr/bin/python3
"""Checks the macOS build recipes without a Mac.

The project is configured as for Darwin with the macOS toolchain files and
the host's clang targeting each macOS triple (compiler checks compile only;
no SDK is needed to configure). The generated link lines must make each
module a -bundle named .mexmaci64 / .mexmaca64 that exports only the symbols
of platform/mex_exports.txt, leaves libmx/libmex to load-time lookup (or
weakly links a given MATLAB's), embeds the versioning manifest on arm64
only, and is signed ad hoc after linking. The headers must select the
release number and the arm64 thread-pool rules from the target alone.
"""

import argparse
import os
import shutil
import subprocess
import sys
import zipfile

MODULES = ("vornmap", "vornstack", "vornfit", "vornperm", "vornperm_merge")
ARCHES = {
    "x86_64": dict(triple="x86_64-apple-macos10.13", suffix=".mexmaci64", release="0x2020a",
                   min="10.13", arm64_rules=0),
    "arm64": dict(triple="arm64-apple-macos11", suffix=".mexmaca64", release="0x2024a",
                  min="11.0", arm64_rules=1),
}

# Just enough of pthread.h for threads.h to compile for a target whose SDK
# is not installed here.
PTHREAD_STUB = """
typedef struct { long opaque; } pthread_t;
typedef struct { long opaque[8]; } pthread_mutex_t;
typedef struct pthread_attr pthread_attr_t;
typedef struct pthread_mutexattr pthread_mutexattr_t;
extern "C" {
int pthread_create(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
int pthread_join(pthread_t, void **);
int pthread_mutex_init(pthread_mutex_t *, const pthread_mutexattr_t *);
int pthread_mutex_lock(pthread_mutex_t *);
int pthread_mutex_unlock(pthread_mutex_t *);
int pthread_mutex_destroy(pthread_mutex_t *);
int sched_yield(void); /* the SDK's pthread.h brings sched.h */
}
"""


class Checker:
    def __init__(self, a):
        self.a = a
        self.failures = []

    def expect(self, cond, what):
        if not cond:
            self.failures.append(what)

    def configure(self, name, arch, extra=()):
        build = os.path.join(self.a.work, name)
        shutil.rmtree(build, ignore_errors=True)
        info = ARCHES[arch]
        cmd = [self.a.cmake, "-S", self.a.source, "-B", build, "-G", "Ninja",
               "-DCMAKE_MAKE_PROGRAM=" + self.a.ninja,
               "-DCMAKE_TOOLCHAIN_FILE=%s/cmake/toolchain-macos-%s.cmake" % (self.a.source, arch),
               "-DCMAKE_SYSTEM_NAME=Darwin",
               "-DCMAKE_C_COMPILER=" + self.a.clang, "-DCMAKE_CXX_COMPILER=" + self.a.clangxx,
               "-DCMAKE_C_COMPILER_TARGET=" + info["triple"],
               "-DCMAKE_CXX_COMPILER_TARGET=" + info["triple"],
               "-DCMAKE_TRY_COMPILE_TARGET_TYPE=STATIC_LIBRARY",
               "-DCMAKE_HAVE_LIBC_PTHREAD=1",
               "-DVORN_TESTS=OFF", "-DVORN_OCTAVE=OFF", "-DVORN_BENCH=OFF",
               "-DVORN_CODESIGN=" + self.fake_codesign] + list(extra)
        r = subprocess.run(cmd, capture_output=True, text=True)
        return build, r

    def commands(self, build, target):
        r = subprocess.run([self.a.ninja, "-C", build, "-t", "commands", target],
                           capture_output=True, text=True, check=True)
        return r.stdout.splitlines()

    def check_modules(self, build, arch, libdir=None):
        info = ARCHES[arch]
        exports = os.path.join(self.a.source, "platform", "mex_exports.txt")
        for m in MODULES:
            out = "matlab/" + m + info["suffix"]
            lines = self.commands(build, out)
            link = [l for l in lines if (" -o " + out + " ") in l]
            where = "%s %s" % (arch, m)
            self.expect(len(link) == 1, "%s: no link line for %s" % (where, out))
            if not link:
                continue
            words = link[0].split()
            has = lambda w: w in words
            self.expect(has("-bundle"), where + ": not linked as a -bundle")
            self.expect(has("-arch") and words[words.index("-arch") + 1] == arch,
                        where + ": not linked for -arch " + arch)
            self.expect(has("-mmacosx-version-min=" + info["min"]),
                        where + ": deployment target is not " + info["min"])
            self.expect(has("-Wl,-exported_symbols_list," + exports),
                        where + ": no exported-symbols list")
            self.expect(not any("libmx" in w or "libmex" in w or w in ("-lmx", "-lmex")
                                for w in words if not w.startswith("-Wl,-weak_library,")),
                        where + ": hard-linked against libmx/libmex")
            if libdir is None:
                self.expect(has("-Wl,-undefined,dynamic_lookup"),
                            where + ": libmx/libmex not left to load-time lookup")
            else:
                for lib in ("libmx.dylib", "libmex.dylib"):
                    self.expect(has("-Wl,-weak_library," + os.path.join(libdir, lib)),
                                where + ": " + lib + " not weakly linked")
                self.expect(not has("-Wl,-undefined,dynamic_lookup"),
                            where + ": dynamic lookup beside weak linking")
            zip_path = os.path.join(build, "macos", m + "_us_resources.zip")
            sect = "-Wl,-sectcreate,__TEXT,us_resources," + zip_path
            if info["arm64_rules"]:
                self.expect(has(sect), where + ": manifest not embedded")
            else:
                self.expect(not any("sectcreate" in w for w in words),
                            where + ": manifest embedded off arm64")
            signed = [l for l in lines if self.fake_codesign + " --force --sign - " in l
                      and l.index(self.fake_codesign) > l.index(" -o " + out)]
            self.expect(len(signed) == 1, where + ": not signed ad hoc after the link")

    def check_manifest_build(self, build):
        r = subprocess.run([self.a.ninja, "-C", build, "vorn_macos_manifest"],
                           capture_output=True, text=True)
        self.expect(r.returncode == 0, "arm64: vorn_macos_manifest failed:\n" + r.stdout)
        for m in MODULES:
            path = os.path.join(build, "macos", m + "_us_resources.zip")
            ok = os.path.exists(path) and zipfile.ZipFile(path).namelist() == [
                "mexVersioning/manifest.json"]
            self.expect(ok, "arm64: %s not written by the build" % path)

    def check_headers(self, arch):
        info = ARCHES[arch]
        stub = os.path.join(self.a.work, "stub-include")
        os.makedirs(stub, exist_ok=True)
        with open(os.path.join(stub, "pthread.h"), "w") as f:
            f.write(PTHREAD_STUB)
        src = ('#include "mex_api.h"\n#include "threads.h"\n'
               'static_assert(VORN_MEX_RELEASE == %s, "release");\n'
               'static_assert(VORN_APPLE_ARM64 == %d, "arm64 rules");\n'
               % (info["release"], info["arm64_rules"]))
        r = subprocess.run([self.a.clangxx, "--target=" + info["triple"], "-std=c++17",
                            "-ffreestanding", "-fsyntax-only", "-I", stub,
                            "-I", os.path.join(self.a.source, "platform"), "-x", "c++", "-"],
                           input=src, capture_output=True, text=True)
        self.expect(r.returncode == 0, "%s: headers select the wrong release or rules:\n%s"
                    % (arch, r.stderr))

    def run(self):
        os.makedirs(self.a.work, exist_ok=True)
        self.fake_codesign = os.path.join(os.path.abspath(self.a.work), "codesign")
        with open(self.fake_codesign, "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(self.fake_codesign, 0o755)

        for arch in ARCHES:
            self.check_headers(arch)
            build, r = self.configure(arch, arch)
            self.expect(r.returncode == 0, "%s: configure failed:\n%s" % (arch, r.stderr))
            if r.returncode == 0:
                self.check_modules(build, arch)
                if arch == "arm64":
                    self.check_manifest_build(build)

        # A given MATLAB's libmx/libmex are weakly linked instead.
        libdir = os.path.join(os.path.abspath(self.a.work), "matlab-lib")
        os.makedirs(libdir, exist_ok=True)
        for lib in ("libmx.dylib", "libmex.dylib"):
            open(os.path.join(libdir, lib), "w").close()
        build, r = self.configure("arm64-weak", "arm64", ["-DVORN_MATLAB_LIBDIR=" + libdir])
        self.expect(r.returncode == 0, "arm64 weak: configure failed:\n" + r.stderr)
        if r.returncode == 0:
            self.check_modules(build, "arm64", libdir)
        return self.failures


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cmake", default="cmake")
    p.add_argument("--ninja", default=shutil.which("ninja") or "ninja")
    p.add_argument("--clangxx", default="clang++")
    p.add_argument("--source", required=True)
    p.add_argument("--work", required=True)
    a = p.parse_args()
    a.clang = os.path.join(os.path.dirname(a.clangxx), os.path.basename(a.clangxx).replace(
        "clang++", "clang"))
    failures = Checker(a).run()
    for f in failures:
        print("FAIL:", f)
    print("macOS recipes: %s" % ("FAILED (%d)" % len(failures) if failures else "ok"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
