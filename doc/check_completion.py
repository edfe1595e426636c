#!/usr/bin/env python3
"""Drives the bash completion of tesselbox the way bash does: COMP_WORDS and
COMP_CWORD set, the registered function called, COMPREPLY compared. The command
words are the program's own, read from its help text.

usage: check_completion.py COMPLETION_FILE TESSELBOX
"""
import os
import shutil
import subprocess
import sys
import tempfile


def command_words(program, cwd):
    """help, then the first word of every line the help text lists under commands:."""
    help_text = subprocess.run([program, "help"], cwd=cwd, capture_output=True, text=True,
                               timeout=30, check=True).stdout
    listed = help_text.split("commands:\n", 1)[1].split("\n\n", 1)[0]
    words = ["help"]
    for line in listed.splitlines():
        word = line.split()[0]
        if word not in words:
            words.append(word)
    return words


# (words on the line, the last being completed; expected candidates, sorted; None
# for every command word)
CASES = [
    ([""], None),
    (["s"], ["score", "sense", "start", "status"]),
    (["de"], ["deep-scan"]),
    (["x"], []),
    (["start", ""], ["C1", "C2", "E1", "E2", "E3", "E4", "E5"]),
    (["start", "E"], ["E1", "E2", "E3", "E4", "E5"]),
    (["start", "c"], []),
    (["tap", ""], ["0", "1", "2", "3"]),
    (["sense", ""], ["goal", "panel"]),
    (["sense", "g"], ["goal"]),
    (["sense", "panel", ""], ["0", "1", "2", "3", "4"]),
    (["sense", "goal", "4"], ["4"]),
    (["tap", "1", ""], []),
    (["status", ""], []),
    (["commit", ""], []),
    (["export", ""], [".hidden.json", "results", "run one.json", "run.json"]),
    (["export", "run"], ["run one.json", "run.json"]),
    (["export", "results/"], ["results/old.json"]),
    (["export", "run.json", ""], []),
]

SCRIPT = r'''
source "$1" || exit 90
complete -p tesselbox || exit 91
shift
COMP_WORDS=(tesselbox "$@")
COMP_CWORD=$#
COMP_LINE="${COMP_WORDS[*]}"
COMP_POINT=${#COMP_LINE}
fn=$(complete -p tesselbox | sed -n 's/.*-F \([^ ]*\) .*/\1/p')
"$fn" tesselbox "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
printf '%s\n' "${COMPREPLY[@]}"
'''


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    completion = os.path.abspath(sys.argv[1])
    failures = 0
    with tempfile.TemporaryDirectory(prefix="tesselbox-completion-") as root:
        # A copy, so the program's state file (never written by help) stays out of sight.
        program = os.path.join(root, "tesselbox")
        shutil.copy(sys.argv[2], program)
        commands = sorted(command_words(program, root))
        os.remove(program)
        for name in ("run.json", "run one.json", ".hidden.json"):
            open(os.path.join(root, name), "w").close()
        os.mkdir(os.path.join(root, "results"))
        open(os.path.join(root, "results", "old.json"), "w").close()
        for words, expected in CASES:
            expected = commands if expected is None else expected
            run = subprocess.run(["bash", "--norc", "--noprofile", "-c", SCRIPT, "check",
                                  completion] + words,
                                 cwd=root, capture_output=True, text=True, timeout=30)
            lines = run.stdout.split("\n")
            registered = lines[0] if lines else ""
            got = sorted(l for l in lines[1:] if l)
            if run.returncode != 0 or run.stderr or \
                    registered != "complete -F _tesselbox tesselbox" or got != expected:
                failures += 1
                print(f"tesselbox {' '.join(repr(w) for w in words)}: expected {expected}, "
                      f"got {got} (status {run.returncode}, registered {registered!r}, "
                      f"stderr {run.stderr!r})")
    print(f"{len(CASES)} completion cases, {failures} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
