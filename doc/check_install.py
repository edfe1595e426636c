#!/usr/bin/env python3
"""Installs the build into a fresh ~/.local and checks what a user would find there:
exactly the expected files, a manual page man finds, a completion bash-completion
loads, and a program that, run by bare name from PATH, keeps its game in the
current directory.

usage: check_install.py CMAKE BUILD_DIR --state-name NAME [--completion-dir DIR]
                        [--verifier] [--report] [--mcp]
  --state-name: the state file's name, as the build made it from the version;
  --completion-dir: the completion is installed, in DIR relative to the prefix;
  --verifier, --report, --mcp: the verifier, the report, the MCP server are built
  and must be installed too (the report and the server with their completions,
  when there are).
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

STATE = None  # the state file's name, from the command line
failures = []


def check(ok, message):
    if not ok:
        failures.append(message)
    return ok


def installed_files(prefix):
    found = []
    for top, _, files in os.walk(prefix):
        for name in files:
            found.append(os.path.relpath(os.path.join(top, name), prefix))
    return sorted(found)


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=120, **kw)


def main():
    parser = argparse.ArgumentParser(usage=__doc__)
    parser.add_argument("cmake")
    parser.add_argument("build_dir")
    parser.add_argument("--state-name", required=True)
    parser.add_argument("--completion-dir")
    parser.add_argument("--verifier", action="store_true")
    parser.add_argument("--report", action="store_true")
    parser.add_argument("--mcp", action="store_true")
    args = parser.parse_args()
    global STATE
    STATE = args.state_name
    cmake, build_dir, completion_dir = args.cmake, args.build_dir, args.completion_dir
    with_verifier = args.verifier

    expected = ["bin/tesselbox", "share/man/man1/tesselbox.1",
                "sbin/tesselbox-seal", "share/man/man8/tesselbox-seal.8"]
    if completion_dir:
        expected += [completion_dir + "/tesselbox", completion_dir + "/tesselbox-seal"]
    if with_verifier:
        expected += ["bin/tesselbox-verify", "share/man/man1/tesselbox-verify.1"]
    if args.report:
        expected += ["bin/tesselbox-report", "share/man/man1/tesselbox-report.1"]
        if completion_dir:
            expected.append(completion_dir + "/tesselbox-report")
    if args.mcp:
        expected += ["bin/tesselbox-mcp", "share/man/man1/tesselbox-mcp.1"]
        if completion_dir:
            expected.append(completion_dir + "/tesselbox-mcp")

    with tempfile.TemporaryDirectory(prefix="tesselbox-install-") as root:
        # The user's own prefix, in a home of the test's.
        home = os.path.join(root, "home")
        prefix = os.path.join(home, ".local")
        env = {k: v for k, v in os.environ.items() if k != "DESTDIR"}
        inst = run([cmake, "--install", build_dir, "--prefix", prefix], env=env)
        if not check(inst.returncode == 0, f"cmake --install failed:\n{inst.stdout}{inst.stderr}"):
            return report()
        check(installed_files(prefix) == sorted(expected),
              f"installed {installed_files(prefix)}, expected {sorted(expected)}")
        bin_dir = os.path.join(prefix, "bin")
        programs = ["bin/tesselbox", "sbin/tesselbox-seal"]
        if with_verifier:
            programs.append("bin/tesselbox-verify")
        if args.report:
            programs.append("bin/tesselbox-report")
        if args.mcp:
            programs.append("bin/tesselbox-mcp")
        for name in programs:
            check(os.access(os.path.join(prefix, name), os.X_OK), f"{name} is not executable")

        # man finds the pages under the prefix's manual tree.
        pages = [("tesselbox", "1"), ("tesselbox-seal", "8")]
        if with_verifier:
            pages.append(("tesselbox-verify", "1"))
        if args.report:
            pages.append(("tesselbox-report", "1"))
        if args.mcp:
            pages.append(("tesselbox-mcp", "1"))
        if shutil.which("man"):
            for page, section in pages:
                where = run(["man", "-M", os.path.join(prefix, "share/man"), "-w", page])
                check(where.stdout.strip() == os.path.join(prefix, f"share/man/man{section}",
                                                           f"{page}.{section}"),
                      f"man -w {page} gives {where.stdout.strip()!r} {where.stderr.strip()!r}")

        if completion_dir:
            check_completion_found(root, home, prefix, completion_dir)

        # By bare name from PATH: one game per current directory, none beside the program.
        path_env = {"PATH": bin_dir + ":/usr/bin:/bin", "HOME": root}
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if name in os.environ:
                path_env[name] = os.environ[name]
        games = [os.path.join(root, "game1"), os.path.join(root, "game2")]
        for game in games:
            os.mkdir(game)
        first = run(["tesselbox", "start", "C1"], cwd=games[0], env=path_env)
        check(first.returncode == 0 and first.stdout.startswith("level=C1 "),
              f"tesselbox start C1 by bare name: {first.returncode} {first.stdout!r} {first.stderr!r}")
        run(["tesselbox", "tap", "0"], cwd=games[0], env=path_env)
        second = run(["tesselbox", "status"], cwd=games[1], env=path_env)
        check(second.stdout.startswith("level=C1 kind=calibration actions=0/24 "),
              f"a second directory does not start a fresh game: {second.stdout!r}")
        check(os.listdir(games[0]) == [STATE], f"game1 holds {os.listdir(games[0])}")
        check(os.listdir(games[1]) == [], f"status wrote into game2: {os.listdir(games[1])}")
        check(not os.path.exists(os.path.join(bin_dir, STATE)), "a state file was put beside the program")

        if args.mcp:
            check_mcp_default_game(root, prefix, path_env)

        # The exception: a file of the program's name in the current directory is taken
        # for the program, and a symbolic link there is followed.
        linked = os.path.join(root, "linked")
        os.mkdir(linked)
        os.symlink(os.path.join(bin_dir, "tesselbox"), os.path.join(linked, "tesselbox"))
        run(["tesselbox", "start", "C1"], cwd=linked, env=path_env)
        check(os.path.exists(os.path.join(bin_dir, STATE)) and
              not os.path.exists(os.path.join(linked, STATE)),
              "with a link named tesselbox in the current directory the state file is not beside its target")
    return report()


# Loads the completion the way bash does on the first completion of the command,
# and prints where the loaded file came from.
LOAD = """source /usr/share/bash-completion/bash_completion
if declare -F __load_completion >/dev/null; then __load_completion tesselbox
else _completion_loader tesselbox; fi
complete -p tesselbox; echo "from=$tesselbox_completion_from"
"""


def check_completion_found(root, home, prefix, completion_dir):
    """bash-completion's own loader finds the installed completion under ~/.local,
    under XDG_DATA_HOME and through XDG_DATA_DIRS."""
    if not os.path.exists("/usr/share/bash-completion/bash_completion"):
        check(False, "bash-completion is not installed")
        return
    # A mark in the installed copy tells it from one installed elsewhere on this
    # machine, which the loader would also find.
    with open(os.path.join(prefix, completion_dir, "tesselbox"), "a") as f:
        f.write(f"tesselbox_completion_from={prefix}\n")
    elsewhere = os.path.join(root, "elsewhere")
    os.makedirs(elsewhere, exist_ok=True)
    for label, env in (("in ~/.local", {"HOME": home}),
                       ("in XDG_DATA_HOME", {"HOME": elsewhere, "XDG_DATA_HOME": prefix + "/share"}),
                       ("through XDG_DATA_DIRS", {"HOME": elsewhere, "XDG_DATA_DIRS": prefix + "/share"})):
        env["PATH"] = "/usr/bin:/bin"
        loaded = run(["bash", "--norc", "--noprofile", "-c", LOAD], env=env)
        check(loaded.stdout == f"complete -F _tesselbox tesselbox\nfrom={prefix}\n",
              f"bash-completion did not load the installed completion {label}: "
              f"{loaded.stdout!r} {loaded.stderr!r}")


def check_mcp_default_game(root, prefix, path_env):
    """The installed server, with no --game, runs the game installed beside it (none
    is on PATH here) by its bare name: the game lives in the current directory."""
    game = os.path.join(root, "mcp-game")
    os.mkdir(game)
    lines = ('{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}}\n'
             '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"tap","arguments":{"button":0}}}\n')
    env = dict(path_env, PATH="/usr/bin:/bin")
    served = subprocess.run([os.path.join(prefix, "bin/tesselbox-mcp")], input=lines, cwd=game, env=env,
                            capture_output=True, text=True, timeout=120)
    check(served.returncode == 0 and "actions=1/24" in served.stdout and os.listdir(game) == [STATE]
          and not os.path.exists(os.path.join(prefix, "bin", STATE)),
          f"the installed tesselbox-mcp did not play in the current directory: {served.returncode} "
          f"{served.stdout!r} {served.stderr!r}, the directory holds {os.listdir(game)}")


def report():
    for f in failures:
        print(f)
    print(f"install: {len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
