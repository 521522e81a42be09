#!/usr/bin/python3
"""Runs the commands that README.md and the modules' help texts show, as a
new user would type them, and compares what they print where the text
shows output.

    tests/docs/check_docs.py BUILD_DIR

- Every shell command of a README code block must match one rule of
  COMMANDS below: run as written, run in a short form (the same command with
  settings that make it quick), or not run here, with the reason. A command
  that no rule covers fails the check, so a command added to the README is
  covered by adding its rule here.
- An Octave session (lines after ">> ") runs in one octave-cli started in the
  top of the checkout, with the Octave modules of BUILD_DIR on the path as
  the README tells users to put them; each command's output must be what the
  README prints after it (blank lines and runs of spaces aside).
- "help <module>" in the README's text runs in Octave and must print the
  module's help, not the "not compiled" fallback.
- The command in the first lines of each example script runs as written.
- Each help text's example runs as written; a "% gives ..." comment after a
  line is checked against the values of the variable that line assigns.

Prints "ok <what>" or "FAIL <what>: ..." per check and a summary line
"docs: N passed" (or "docs: F of N failed"); exits 1 on any failure.
"""

import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MODULES = ("vornmap", "vornstack", "vornfit")

# Each rule: a regular expression that the whole command must match, and
# what to do with it: ("run",) as written; ("short", command, env) run this
# instead (a short form of the same thing); ("skip", reason). {build} in a
# short form is the build directory under test.
COMMANDS = [
    (r"(\w+|\[.*\]) = vorn\w*\(.*\[, .*\]\)", ("skip", "a usage line, not a command")),
    (r"make demo", ("short", "make demo BUILD={build}", {"CHECK": "1"})),
    (r"make check", ("skip", "the command that runs this check")),
    (r"make check JOBS=\d+", ("skip", "the command that runs this check")),
    (r"make build JOBS=\d+", ("short", "make build BUILD={build} JOBS=2", {})),
    (r'octave-cli --no-history --eval ".*run examples/\w+\.m"', ("run-build", {"VORN_DEMO_SHORT": "1"})),
    (
        r"GLIBC_TUNABLES=glibc\.malloc\.hugetlb=1 octave",
        (
            "short",
            "GLIBC_TUNABLES=glibc.malloc.hugetlb=1 octave --no-gui --no-window-system --norc "
            "--eval \"addpath(fullfile(pwd, '{build}', 'octave')); "
            "disp(vornmap(single([1 3 2 3 1]), 1, 1, 1, [1 2 3; 3 4 5]))\"",
            {},
        ),
    ),
    (r"vorn slurm .* --submit|jid=\$\(sbatch --parsable .*\)|sbatch --dependency=after(ok|any):.*",
     ("skip", "needs a SLURM cluster; make slurm-check runs these on one it starts")),
    (r"xcode-select --install|brew install cmake", ("skip", "macOS only")),
    (r"cmake --workflow --preset macos-(arm64|x86_64)", ("skip", "macOS only; the presets are read by tests/macos")),
    (r"cmake -S \. -B build-macos-arm64 .*", ("skip", "macOS only; the recipe is checked by tests/macos")),
    (r"cmake --build build-macos-arm64 .*", ("skip", "macOS only")),
    (r"(nm|otool|codesign) .*build-macos-arm64.*", ("skip", "macOS only")),
    (r"make python", ("short", "make python BUILD={build}", {})),
    (r"PYTHONPATH=build/python /usr/bin/python3 -m vorn --help",
     ("short", "PYTHONPATH={build}/python /usr/bin/python3 -m vorn --help", {})),
    (r"/usr/bin/python3 -m venv --system-site-packages --without-pip ~/vorn-env",
     ("short", "rm -rf {build}/docs-venv && "
               "/usr/bin/python3 -m venv --system-site-packages --without-pip {build}/docs-venv", {})),
    (r"cmake --install build --component python --prefix ~/vorn-env",
     ("short", "cmake --install {build} --component python --prefix {build}/docs-venv", {})),
    (r"~/vorn-env/bin/vorn perm --help", ("short", "{build}/docs-venv/bin/vorn perm --help", {})),
    (r"vorn (perm|merge) .*",
     ("skip", "a study on the user's own files; python/tests/test_cli.py runs the command line end to end")),
    (r"vorn status study",
     ("skip", "a study under way on a cluster; python/tests/test_slurm.py runs it on chunks it makes")),
    (r"(vorn status: |done: |running: |queued: |missing: |damaged: |rearrangements: |time left: |merge job: ).*",
     ("skip", "what vorn status prints; make slurm-check prints it on the cluster it starts")),
]

results = []


def report(ok, what, detail=""):
    results.append(ok)
    print(("ok " if ok else "FAIL ") + what + ("" if ok else ": " + detail), flush=True)


def normalise(text):
    lines = [" ".join(line.split()) for line in text.splitlines()]
    return "\n".join(line for line in lines if line)


def code_blocks(markdown):
    """The README's code blocks, each a list of lines: indented blocks after
    a blank line, and fenced ones."""
    blocks, current, fenced = [], None, False
    prev_blank = True
    for line in markdown.splitlines():
        if line.strip().startswith("```"):
            if fenced:
                blocks.append(current)
                current, fenced = None, False
            else:
                current, fenced = [], True
            continue
        if fenced:
            current.append(line)
            continue
        indented = line.startswith("    ")
        if current is not None:
            if indented or (not line.strip() and current):
                current.append(line[4:] if indented else "")
                continue
            blocks.append(current)
            current = None
        if indented and prev_blank and not line.lstrip().startswith(("- ", "| ", "* ")):
            current = [line[4:]]
        prev_blank = not line.strip()
    if current:
        blocks.append(current)
    return [[l.rstrip() for l in b] for b in blocks if any(l.strip() for l in b)]


def shell_commands(block):
    """Commands of a shell block: continuation lines joined, comments cut."""
    commands, pending = [], ""
    for line in block:
        line = line.strip()
        if not line:
            continue
        if line.endswith("\\"):
            pending += line[:-1] + " "
            continue
        line = pending + line
        pending = ""
        if " #" in line:
            line = line[: line.index(" #")].rstrip()
        commands.append(" ".join(line.split()))
    return commands


def run_shell(command, env_extra, what):
    env = dict(os.environ)
    env.update(env_extra)
    proc = subprocess.run(command, shell=True, cwd=ROOT, env=env, capture_output=True, text=True, timeout=1800)
    out = proc.stdout + proc.stderr
    # A relative path that Octave could not keep is a warning, not an error,
    # but it means the command does not do what it says.
    bad = "load-path: update failed" in out or re.search(r"'\w+' undefined", out)
    report(proc.returncode == 0 and not bad, what, out[-2000:])
    return out


def check_shell(command, build):
    for pattern, action in COMMANDS:
        if re.fullmatch(pattern, command):
            break
    else:
        report(False, "command: " + command, "no rule in tests/docs/check_docs.py covers this README command")
        return
    kind = action[0]
    if kind == "skip":
        print(f"skip {command} ({action[1]})")
        return
    if kind == "run-build":
        # The README's commands name the default build; any other build
        # directory under test stands in for it. Figures go to the build, not
        # beside the example.
        run = command if build == "build" else command.replace("'build'", repr(build).replace('"', "'"))
        env = dict(action[1], VORN_DEMO_OUT=os.path.join(ROOT, build, "docs"))
        run_shell(run, env, "command: " + command)
        return
    short = action[1].format(build=build)
    out = run_shell(short, action[2], f"command: {command} (as: {short})")
    if "hugetlb" in command:
        report("2.5000" in out and "9.5000" in out, "command: " + command + " prints the example", out[-500:])


def check_python_session(block, build):
    """A '>>> ' session runs as a doctest, with the build's package first on
    the path: each output must be what the README prints."""
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
        f.write("\n".join(block) + "\n")
        path = f.name
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, build, "python"))
    try:
        proc = subprocess.run(["/usr/bin/python3", "-m", "doctest", "-o", "NORMALIZE_WHITESPACE", path],
                              cwd=ROOT, env=env, capture_output=True, text=True, timeout=600)
    finally:
        os.unlink(path)
    report(proc.returncode == 0, "python session: " + block[0][4:], (proc.stdout + proc.stderr)[-2000:])


def octave_session(block):
    """(command, expected output) pairs of a '>> ' session."""
    pairs = []
    for line in block:
        if line.startswith(">> "):
            pairs.append([line[3:], []])
        elif pairs:
            pairs[-1][1].append(line)
    return [(c, "\n".join(o)) for c, o in pairs]


def run_octave(commands, build, cwd=ROOT, env_extra=None, prelude=""):
    """Runs commands in one octave-cli and returns its status, each
    command's output and the whole output. prelude (function definitions)
    goes into the script first."""
    del build
    mark = "@@vorn-docs-command@@"
    with tempfile.NamedTemporaryFile("w", suffix=".m", delete=False) as f:
        script = f.name
        f.write("1;\n" + prelude)
        for c in commands:
            f.write(f"disp('{mark}');\n")
            f.write(f"eval({octave_string(c)});\n")
        f.write(f"disp('{mark}');\n")
    env = dict(os.environ)
    env.update(env_extra or {})
    try:
        proc = subprocess.run(
            ["octave-cli", "--no-history", "--norc", "--quiet", "--eval",
             f"try, source('{script}'); catch err, disp(['error: ' err.message]); exit(1); end"],
            cwd=cwd, env=env, capture_output=True, text=True, timeout=1800)
    finally:
        os.unlink(script)
    parts = (proc.stdout + proc.stderr).split(mark + "\n")
    outputs = parts[1:len(commands) + 1]
    while len(outputs) < len(commands):
        outputs.append("")
    return proc.returncode, outputs, proc.stdout + proc.stderr


def octave_string(text):
    return "'" + text.replace("'", "''") + "'"


def check_session(block, build):
    pairs = octave_session(block)
    text = " ".join(c for c, _ in pairs)
    if "build-macos" in text:
        print("skip Octave session: " + text[:60] + " (MATLAB on macOS)")
        return
    if "build_vorn" in text:
        check_build_vorn(pairs, build)
        return
    # The README tells users to addpath build/octave before these calls.
    setup = [f"addpath(fullfile(pwd, {octave_string(build)}, 'octave'));"]
    rc, outputs, raw = run_octave(setup + [c for c, _ in pairs], build)
    for (command, expected), got in zip(pairs, outputs[1:]):
        same = normalise(got) == normalise(expected)
        report(rc == 0 and same, "session: " + command,
               f"expected\n{expected}\ngot\n{got}" if rc == 0 else raw[-1500:])


def check_build_vorn(pairs, build):
    """build_vorn compiles into build-host/octave by default: it must print
    that folder, and the modules built there must work."""
    del build
    rc, outputs, raw = run_octave([c for c, _ in pairs], None)
    out_dir = os.path.join(ROOT, "build-host", "octave")
    printed = out_dir in "".join(outputs) or "build-host/octave" in "".join(outputs)
    built = all(os.path.exists(os.path.join(out_dir, m + ".mex")) for m in MODULES)
    report(rc == 0 and printed and built, "session: " + "; ".join(c for c, _ in pairs), raw[-1500:])
    if built:
        rc, outputs, raw = run_octave(
            [f"addpath({octave_string(out_dir)});", "disp(vornmap(single([1 3 2 3 1]), 1, 1, 1, [1 2 3; 3 4 5]))"],
            None)
        report(rc == 0 and normalise(outputs[1]) == "2.5000 9.5000 7.0000 9.5000 2.5000",
               "modules from build_vorn give the README's result", raw[-800:])


def check_help(build, markdown):
    names = sorted(set(re.findall(r"`help (\w+)`", markdown)))
    if not names:
        return
    setup = [f"addpath(fullfile(pwd, {octave_string(build)}, 'octave'));"]
    rc, outputs, raw = run_octave(setup + [f"help {n}" for n in names], build)
    for name, got in zip(names, outputs[1:]):
        first = ""
        path = os.path.join(ROOT, name, name + ".m")
        if os.path.exists(path):
            first = open(path).readline().lstrip("%").split()[0]
        ok = rc == 0 and first.lower() == name.lower() and name.upper() in got and "not compiled" not in got
        report(ok, f"help {name}", got[-600:] if rc == 0 else raw[-800:])


def help_examples(name):
    """The examples of a help file: lists of (code line, expected or None),
    where expected is the text after a "% gives" comment line."""
    examples, current = [], None
    for line in open(os.path.join(ROOT, name, name + ".m")):
        if not line.startswith("%"):
            break
        body = line[1:].rstrip()
        if re.match(r"\s{3}Example", body):
            current = []
            examples.append(current)
        elif current is None:
            continue
        elif not body.strip() or not body.startswith("     "):
            current = None
        else:
            code = body.strip()
            gives = re.match(r"%\s*gives\s+(.*)", code)
            if gives and current:
                current[-1] = (current[-1][0], gives.group(1))
            elif not code.startswith("%"):
                current.append((code, None))
    return [e for e in examples if e]


def check_help_examples(build):
    setup = [f"addpath(fullfile(pwd, {octave_string(build)}, 'octave'));"]
    for name in MODULES + tuple(sorted(extra_modules())):
        for n, example in enumerate(help_examples(name), 1):
            commands = list(setup)
            for code, expected in example:
                commands.append(code)
                if expected is None:
                    continue
                var = re.match(r"\s*([A-Za-z]\w*)\s*=", code)
                target = var.group(1) if var else code.rstrip(";")
                shown = re.findall(r"[-+]?\d+(?:\.(\d+))?", expected.split("(")[0])
                numbers = re.findall(r"[-+]?\d+(?:\.\d+)?", expected.split("(")[0])
                # Half a unit in the last digit shown.
                tols = [0.5 * 10.0 ** -len(d) for d in shown]
                commands.append(f"vorn_docs_expect({target}, [{' '.join(numbers)}], [{' '.join(map(repr, tols))}]);")
            rc, _, raw = run_octave(commands, build, prelude=EXPECT_FN)
            report(rc == 0 and "vorn-docs-mismatch" not in raw, f"{name} help example {n}", raw[-1500:])


# Compares x(:) with the numbers a "% gives" comment shows, each within its
# tolerance; a comment with one number speaks of the largest value.
EXPECT_FN = """function vorn_docs_expect(x, want, tol)
  x = double(x(:)');
  if numel(want) == 1 && numel(x) > 1, x = max(x); end
  if numel(x) ~= numel(want) || any(abs(x - want) > tol)
    disp('vorn-docs-mismatch'); disp(x); disp(want);
  end
end
"""


def extra_modules():
    """Module folders beyond the first three that carry a help file."""
    found = []
    for entry in os.listdir(ROOT):
        if entry in MODULES:
            continue
        if os.path.exists(os.path.join(ROOT, entry, entry + ".m")) and entry.startswith("vorn"):
            found.append(entry)
    return found


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    build = sys.argv[1]
    if os.path.isabs(build):
        build = os.path.relpath(build, ROOT)
    markdown = open(os.path.join(ROOT, "README.md")).read()
    for block in code_blocks(markdown):
        if any(line.startswith(">>> ") for line in block):
            check_python_session(block, build)
        elif any(line.startswith(">> ") for line in block):
            check_session(block, build)
        else:
            for command in shell_commands(block):
                check_shell(command, build)
    # The examples repeat in their first lines the command that runs them.
    for name in sorted(os.listdir(os.path.join(ROOT, "examples"))):
        if name.endswith(".m"):
            for line in open(os.path.join(ROOT, "examples", name)):
                if not line.startswith("%"):
                    break
                if line[1:].strip().startswith("octave-cli "):
                    check_shell(" ".join(line[1:].split()), build)
    check_help(build, markdown)
    check_help_examples(build)
    failed = results.count(False)
    if failed:
        print(f"docs: {failed} of {len(results)} failed")
        return 1
    print(f"docs: {len(results)} passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
