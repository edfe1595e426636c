// tesselbox-seal: makes each DIR a sealed game for a service account USER. The
// directory becomes USER's, mode 0711 (a player may run a program in it by its path,
// but not list, create, rename or delete anything there), and holds a copy of the
// program, USER's, set-user-id and unreadable to others (mode 4711). The record the
// program creates there is then USER's as well, out of the player's reach.
//
// Every argument, every DIR and the program are checked before anything is made, so
// a refusal makes nothing. Each game is put together in a directory of root's, closed
// to all, beside DIR and renamed into place as the last step; the signals that end a
// run wait until a game is whole or gone.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "seal/seal.h"
#include "version.h"

namespace {

const char usage[] = "usage: tesselbox-seal --user USER [--program PATH] DIR...";

void help() {
    std::printf(
        "%s\n"
        "\n"
        "Makes each DIR a sealed game: a directory of USER's, mode 0711, holding a copy of\n"
        "the program, USER's and set-user-id, mode 4711. A player runs DIR/tesselbox by its\n"
        "path; only the program, as USER, may read or change the game's record.\n"
        "\n"
        "  --user USER     the service account that owns the games, never root nor a\n"
        "                  player: a name, or a number (no account needed; the group is\n"
        "                  the account's, or the same number when there is none)\n"
        "  --program PATH  the program to copy, a tesselbox (it is run once as USER to\n"
        "                  make sure); by default the tesselbox installed beside this\n"
        "                  command (../bin/tesselbox), else the one on PATH\n"
        "  --help          print this and exit\n"
        "  --version       print the version and exit\n"
        "\n"
        "Run as root. DIR is made if missing; an existing DIR must be an empty directory.\n"
        "Exit status: 0 every DIR made, 1 refused (nothing made) or failed, 2 a usage\n"
        "error. man 8 tesselbox-seal tells what a seal stops and what it cannot.\n",
        usage);
}

[[noreturn]] void usage_error(const std::string& why) {
    std::fprintf(stderr, "tesselbox-seal: %s\n%s\n", shown(why).c_str(), usage);
    std::exit(2);
}

// The signals that end a run from outside; blocked while a game is being made.
sigset_t ending_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, s);
    return set;
}

}  // namespace

void refuse(const std::string& why) {
    std::fflush(stdout);
    std::fprintf(stderr, "tesselbox-seal: %s\n", why.c_str());
    std::exit(1);
}

std::string shown(const std::string& name) {
    std::string out;
    for (unsigned char c : name) {
        if (c >= 0x20 && c != 0x7f) {
            out += static_cast<char>(c);
            continue;
        }
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: {
                char octal[8];
                std::snprintf(octal, sizeof octal, "\\%03o", c);
                out += octal;
            }
        }
    }
    return out;
}

int main(int argc, char** argv) {
    // Past a file size limit a write fails (EFBIG) and is reported as any failed
    // write, instead of the signal ending the run with a temporary left behind.
    signal(SIGXFSZ, SIG_IGN);
    std::string user, program;
    bool have_user = false, have_program = false;
    std::vector<std::string> dirs;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help") {
            help();
            return 0;
        }
        if (arg == "--version") {
            std::printf("tesselbox-seal %s\n", TESSELBOX_VERSION);
            return 0;
        }
        if (arg == "--user" || arg == "--program") {
            if (i + 1 >= argc) usage_error(arg + " needs a value");
            (arg == "--user" ? user : program) = argv[++i];
            (arg == "--user" ? have_user : have_program) = true;
        } else if (arg.rfind("--user=", 0) == 0) {
            user = arg.substr(7);
            have_user = true;
        } else if (arg.rfind("--program=", 0) == 0) {
            program = arg.substr(10);
            have_program = true;
        } else if (arg == "--") {
            dirs.insert(dirs.end(), argv + i + 1, argv + argc);
            break;
        } else if (arg.size() > 1 && arg[0] == '-') {
            usage_error("unknown option " + arg);
        } else {
            dirs.push_back(arg);
        }
    }
    if (!have_user || user.empty()) usage_error("no --user given");
    if (dirs.empty()) usage_error("no DIR given");

    if (geteuid() != 0) refuse("must be run as root, to give the games to another user");
    const account who = find_account(user);
    if (!have_program || program.empty()) program = default_program();
    const std::string bytes = read_program(program);
    check_is_tesselbox(program, bytes, who);

    std::vector<target> targets;
    for (const std::string& dir : dirs) targets.push_back(check_target(dir, who, targets));

    std::string owner = std::to_string(who.uid) + ":" + std::to_string(who.gid);
    if (!who.name.empty()) owner += " (" + who.name + ")";
    const sigset_t ending = ending_signals();
    for (const target& t : targets) {
        // A signal that comes while a game is made ends the run once it is whole or
        // gone, and once its line is out.
        sigprocmask(SIG_BLOCK, &ending, nullptr);
        if (!make_game(t, who, bytes)) refuse(t.path + ": could not be sealed; stopped there");
        std::printf("sealed %s: directory 0711 and program 4711, owned by %s\n", t.path.c_str(),
                    owner.c_str());
        std::fflush(stdout);
        sigprocmask(SIG_UNBLOCK, &ending, nullptr);
    }
    return 0;
}
