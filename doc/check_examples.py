#!/usr/bin/env python3
"""Runs the examples of the README or of a manual page against the built program.

The examples of one document form one continuous session, played in a fresh
temporary directory. A line starting with "$ " is a command, run by bash; the
lines after it, up to the next command or the end of the example, are exactly
what it prints (standard output, then standard error). As in a shell, a `cd`
carries over to the next command.

  readme README CI_SCRIPT TESSELBOX [VERIFY [REPORT]]
      Every ```console block. The executables are where the build puts them,
      under build/ in the session directory, where the session starts. The
      build-and-test command shown must also be the one CI runs, and the apt-get
      line and the table of parts must name the packages of cmake/packages.txt
      (beside CI_SCRIPT's directory), which CI's deps script installs.
  man PAGE TESSELBOX [VERIFY [REPORT]]
      Every .nf/.fi example that starts with "$ ". The executables are found
      on PATH by bare name; the session starts in an empty directory.
"""
import os
import shutil
import subprocess
import sys
import tempfile


def readme_examples(text):
    """(line number, lines) of every console block, in order."""
    examples = []
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        if lines[i].strip() == "```console":
            j = i + 1
            while j < len(lines) and lines[j].strip() != "```":
                j += 1
            if j == len(lines):
                sys.exit(f"line {i + 1}: console block is not closed")
            examples.append((i + 2, lines[i + 1:j]))
            i = j
        i += 1
    return examples


def unroff(line):
    for roff, text in (("\\-", "-"), ("\\(aq", "'"), ("\\(dq", '"'), ("\\&", ""),
                       ("\\e", "\\")):
        line = line.replace(roff, text)
    return line


def man_examples(text):
    """(line number, lines) of every no-fill block that shows a command."""
    examples = []
    lines = text.split("\n")
    for i, line in enumerate(lines):
        if line == ".nf" and i + 1 < len(lines) and lines[i + 1].startswith("$ "):
            j = lines.index(".fi", i)
            examples.append((i + 2, [unroff(l) for l in lines[i + 1:j]]))
    return examples


def steps(examples):
    """(line number, command, expected output) for every command."""
    result = []
    for first, lines in examples:
        if lines and not lines[0].startswith("$ "):
            sys.exit(f"line {first}: an example must start with a command")
        for k, line in enumerate(lines):
            if line.startswith("$ "):
                result.append([first + k, line[2:], []])
            else:
                result[-1][2].append(line)
    return [(n, cmd, "".join(l + "\n" for l in out)) for n, cmd, out in result]


def ci_command_failures(readme, ci_script):
    # The line after the marker in CI is the README's command, word for word.
    with open(ci_script) as f:
        ci = f.read().split("\n")
    marker = "# The README's build-and-test command."
    if marker not in ci:
        return [f"{ci_script}: no line '{marker}'"]
    command = ci[ci.index(marker) + 1]
    if command not in readme.split("\n"):
        return [f"the README does not show CI's build-and-test command verbatim:\n  {command}"]
    return []


def listed_packages(packages_file):
    """(package, part) for each line of cmake/packages.txt, in its order."""
    listed = []
    with open(packages_file) as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                package, _, part = line.split(None, 2)
                listed.append((package, part.strip()))
    return listed


def install_line_failures(readme, packages_file):
    """The README's apt-get line installs exactly the packages cmake/packages.txt
    lists (which .ci/deps installs), and its table of parts names each part with
    its packages, both in the list's order."""
    listed = listed_packages(packages_file)
    packages = [package for package, _ in listed]
    prefix = "sudo apt-get install "
    lines = [l for l in readme.split("\n") if l.startswith(prefix)]
    if len(lines) != 1:
        return [f"the README shows {len(lines)} lines '{prefix}...', expected one"]
    failures = []
    shown = lines[0][len(prefix):].split()
    if shown != packages:
        failures.append(f"the README installs {shown}, but {packages_file} lists {packages}")
    parts = []
    for package, part in listed:
        if not parts or parts[-1][0] != part:
            parts.append((part, []))
        parts[-1][1].append(package)
    expected = [f"| {part} | {' '.join(f'`{p}`' for p in names)} |" for part, names in parts]
    rows = readme.split("| Part | Debian packages |\n|---|---|\n", 1)
    tabled = []
    for row in rows[1].split("\n") if len(rows) == 2 else []:
        if not row.startswith("|"):
            break
        tabled.append(row)
    if tabled != expected:
        failures.append("the README's table of parts is not " + packages_file + "'s:\n  " +
                        "\n  ".join(tabled) + "\nexpected\n  " + "\n  ".join(expected))
    return failures


# The shell of one step: run the command where the last one left off, remember
# where it ends.
STEP = 'cd "$1" || exit 99; eval "$2"; s=$?; pwd > "$3"; exit $s'


def run_session(session, root, start, path):
    env = {"PATH": path, "LC_ALL": "C", "HOME": root}
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        if name in os.environ:
            env[name] = os.environ[name]
    cwd_file = os.path.join(root, ".cwd")
    cwd = start
    for line, command, expected in session:
        run = subprocess.run(["bash", "-c", STEP, "step", cwd, command, cwd_file],
                             env=env, capture_output=True, timeout=60)
        actual = (run.stdout + run.stderr).decode("utf-8", "replace")
        if actual != expected:
            # Later steps build on this one; their differences would only be noise.
            return [f"line {line}: $ {command}\n--- expected\n{expected}--- actual\n{actual}---"]
        with open(cwd_file) as f:
            cwd = f.read().rstrip("\n")
    return []


def main():
    args = sys.argv[1:]
    if len(args) < 3 or args[0] not in ("readme", "man"):
        sys.exit(__doc__)
    kind, document = args[0], args[1]
    ci_script = args[2] if kind == "readme" else None
    programs = args[3:] if kind == "readme" else args[2:]
    if len(programs) not in (1, 2, 3):
        sys.exit(__doc__)
    with open(document) as f:
        text = f.read()

    failures = []
    if kind == "readme":
        failures += ci_command_failures(text, ci_script)
        packages = os.path.join(os.path.dirname(ci_script), "..", "cmake", "packages.txt")
        failures += install_line_failures(text, os.path.normpath(packages))
        session = steps(readme_examples(text))
    else:
        session = steps(man_examples(text))
    if not session:
        failures.append(f"{document} shows no example")
    for count, name in ((1, "tesselbox-verify"), (2, "tesselbox-report")):
        if len(programs) <= count and any(name in cmd for _, cmd, _ in session):
            failures.append(f"{document} shows {name}, which is not built")

    with tempfile.TemporaryDirectory(prefix="tesselbox-examples-") as root:
        # Where the README's commands find the programs: as the build leaves them,
        # or as an install puts them on PATH.
        if kind == "readme":
            places = ("build/tesselbox", "build/src/verify/tesselbox-verify",
                      "build/src/report/tesselbox-report")
        else:
            places = ("bin/tesselbox", "bin/tesselbox-verify", "bin/tesselbox-report")
        for program, place in zip(programs, places):
            os.makedirs(os.path.dirname(os.path.join(root, place)), exist_ok=True)
            shutil.copy2(program, os.path.join(root, place))
        bin_dir = os.path.join(root, "bin")
        if kind == "readme":
            start, path = root, "/usr/bin:/bin"
        else:
            start = os.path.join(root, "play")
            os.mkdir(start)
            path = bin_dir + ":/usr/bin:/bin"
        if not failures:
            failures += run_session(session, root, start, path)

    for f in failures:
        print(f"{document}: {f}")
    print(f"{document}: {len(session)} commands, {len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
