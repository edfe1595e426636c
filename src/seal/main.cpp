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
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "files/files.h"
#include "seal/seal.h"
#include "version.h"

namespace {

const char usage[] = "usage: tesselbox-seal --user USER [--program PATH] DIR...";

void put_line(const std::string& line);

void help() {
    put_line(std::string(usage) +
        "\n"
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
        "error. man 8 tesselbox-seal tells what a seal stops and what it cannot.");
}

[[noreturn]] void usage_error(const std::string& why) {
    std::fprintf(stderr, "tesselbox-seal: %s\n%s\n", shown_name(why).c_str(), usage);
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

namespace {

// What the character at `s[i]` is: a plain one of `length` bytes, a control
// character of `length` bytes (C0, DEL, or C1 as U+0080 to U+009F), or a byte that
// is not UTF-8 (length 0).
struct character {
    std::size_t length;
    bool control;
};

character at(const unsigned char* s, std::size_t n, std::size_t i) {
    if (s[i] < 0x80) return {1, s[i] < 0x20 || s[i] == 0x7f};
    const std::size_t length = utf8_length(s + i, n - i);
    return {length, length == 2 && s[i] == 0xc2 && s[i + 1] < 0xa0};
}

}  // namespace


const char* name_fault(const std::string& name) {
    const auto* s = reinterpret_cast<const unsigned char*>(name.data());
    bool not_text = false;
    for (std::size_t i = 0; i < name.size();) {
        const character ch = at(s, name.size(), i);
        if (ch.control) return "a control character";
        if (ch.length == 0) not_text = true;
        i += ch.length > 0 ? ch.length : 1;
    }
    return not_text ? "a byte that is not UTF-8" : nullptr;
}

namespace {

// Writes `line` and a newline on standard output, or ends the run with status 1:
// a line that is lost (a full disk, a closed pipe) is a failed run.
void put_line(const std::string& line) {
    if (std::fputs(line.c_str(), stdout) == EOF || std::fputc('\n', stdout) == EOF ||
        std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::fprintf(stderr, "tesselbox-seal: cannot write standard output: %s\n",
                     std::strerror(errno));
        std::exit(1);
    }
}

// Gives each closed standard descriptor /dev/null, so that none of the seal's own
// files takes its number and a child's standard input, output or error is never one
// of them.
void fill_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        if (open("/dev/null", O_RDWR) != fd) std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Past a file size limit a write fails (EFBIG) and is reported as any failed
    // write, instead of the signal ending the run with a temporary left behind.
    signal(SIGXFSZ, SIG_IGN);
    fill_standard_descriptors();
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
            put_line("tesselbox-seal " TESSELBOX_VERSION);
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
    if (!who.name.empty()) owner += " (" + shown_name(who.name) + ")";
    const sigset_t ending = ending_signals();
    for (const target& t : targets) {
        // A signal that comes while a game is made ends the run once it is whole or
        // gone, and once its line is out.
        sigprocmask(SIG_BLOCK, &ending, nullptr);
        if (!make_game(t, who, bytes)) refuse(shown_name(t.path) + ": could not be sealed; stopped there");
        put_line("sealed " + shown_name(t.path) + ": directory 0711 and program 4711, owned by " +
                 owner);
        sigprocmask(SIG_UNBLOCK, &ending, nullptr);
    }
    return 0;
}
