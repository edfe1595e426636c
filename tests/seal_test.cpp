// tesselbox-seal: what a seal is made of (owners, modes, the program's bytes and
// nothing else), where it finds the program, and every refusal, each of which leaves
// the tree exactly as it was. As root, in trees of the test's own, with numeric ids
// that have no account.
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <random>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "harness.h"
#include "layout.h"
#include "seal_tree.h"

namespace {

namespace fs = std::filesystem;

const ids service{4301, 4301};
const ids player{4302, 4302};
const std::string usage =
    "usage: tesselbox-seal --user USER [--program PATH] [--variant SEED|random] DIR...\n";

// What a variant file holds: a seed, 1 to 18 digits, the first not 0, and a newline.
bool is_seed_line(const std::string& text) {
    const std::size_t digits = text.size() - 1;
    return text.size() >= 2 && digits <= 18 && text.back() == '\n' && text[0] != '0' &&
           text.find_first_not_of("0123456789") == digits;
}

run_result seal(const std::vector<std::string>& args, const std::string& cwd) {
    std::vector<std::string> argv{seal_tool()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(seal_tool(), argv, cwd);
}

// The loader an executable names, "" for a static one.
std::string loader_of(const std::string& path) {
    const std::string bytes = read_file(path);
    ElfW(Ehdr) header{};
    if (bytes.size() < sizeof header) return "";
    std::memcpy(&header, bytes.data(), sizeof header);
    for (int i = 0; i < header.e_phnum; ++i) {
        ElfW(Phdr) ph{};
        if (header.e_phoff + (i + 1) * sizeof ph > bytes.size()) break;
        std::memcpy(&ph, bytes.data() + header.e_phoff + i * sizeof ph, sizeof ph);
        if (ph.p_type == PT_INTERP) return bytes.substr(ph.p_offset, ph.p_filesz).c_str();
    }
    return "";
}

// A copy of `from` at `to`, mode 0755, with the first `was` in its bytes made `now`.
void write_changed(const std::string& from, const std::string& to, const std::string& was,
                   const std::string& now) {
    std::string bytes = read_file(from);
    const std::size_t at = bytes.find(was);
    ASSERT_NE(at, std::string::npos) << was << " is not in " << from;
    bytes.replace(at, was.size(), now);
    write_file(to, bytes);
    chmod(to.c_str(), 0755);
}

// Each case in a tree of its own: `games/`, root's and 0755, to seal in, and a copy
// of the program in `prog/`.
class Seal : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_SEAL_TREE(tree);
        base = tree.dir();
        make_dir(games(), 0755);
        make_dir(base + "/prog", 0755);
        fs::copy_file(built_exe(), program());
        chmod(program().c_str(), 0755);
    }
    std::string games() const { return base + "/games"; }
    std::string program() const { return base + "/prog/tesselbox"; }
    // A copy of the stand-in in prog/, run as `mode` (seal_candidate.cpp).
    std::string candidate(const std::string& mode) {
        const std::string path = base + "/prog/" + mode;
        write_changed(TESSELBOX_SEAL_CANDIDATE, path, "candidate-mode:help", "candidate-mode:" + mode);
        return path;
    }

    // A sealed game at `dir`: its directory and program as tesselbox-seal makes them,
    // and with a `seed`, its variant file naming it.
    void expect_sealed(const std::string& dir, const ids& owner, const std::string& from,
                       const std::string& seed = "") {
        struct stat d {};
        ASSERT_EQ(lstat(dir.c_str(), &d), 0) << dir;
        EXPECT_TRUE(S_ISDIR(d.st_mode)) << dir;
        EXPECT_EQ(d.st_mode & 07777, 0711u) << dir;
        EXPECT_EQ(d.st_uid, owner.uid) << dir;
        EXPECT_EQ(d.st_gid, owner.gid) << dir;
        const std::vector<std::string> files =
            seed.empty() ? std::vector<std::string>{"tesselbox"}
                         : std::vector<std::string>{variant_name, "tesselbox"};
        EXPECT_EQ(names_in(dir), files) << dir;
        // A regular file of the owner's with `mode` and one link, holding `bytes`.
        auto expect_file = [&](const std::string& file, mode_t mode, const std::string& bytes) {
            struct stat f {};
            ASSERT_EQ(lstat(file.c_str(), &f), 0) << file;
            EXPECT_TRUE(S_ISREG(f.st_mode)) << file;
            EXPECT_EQ(f.st_mode & 07777, mode) << file;
            EXPECT_EQ(f.st_uid, owner.uid) << file;
            EXPECT_EQ(f.st_gid, owner.gid) << file;
            EXPECT_EQ(f.st_nlink, 1u) << file;
            EXPECT_TRUE(read_file(file) == bytes) << file << " is not what it should hold";
        };
        if (!seed.empty()) expect_file(dir + "/" + variant_name, 0600, seed + "\n");
        expect_file(dir + "/tesselbox", 04711, read_file(from));
    }

    seal_tree tree;
    std::string base;
};

TEST(SealOptions, HelpVersionAndUsageErrors) {
    sandbox box;
    const std::string dir = box.path("game");
    struct {
        std::vector<std::string> args;
        std::string out, err;
        int status;
    } cases[] = {
        {{"--version"}, "tesselbox-seal " + project_version + "\n", "", 0},
        {{"--user"}, "", "tesselbox-seal: --user needs a value\n" + usage, 2},
        {{"--user", "4301", "--program"},
         "",
         "tesselbox-seal: --program needs a value\n" + usage,
         2},
        {{"--user", "4301", "--frobnicate", dir},
         "",
         "tesselbox-seal: unknown option --frobnicate\n" + usage,
         2},
        {{"-u", "4301", dir}, "", "tesselbox-seal: unknown option -u\n" + usage, 2},
        {{dir}, "", "tesselbox-seal: no --user given\n" + usage, 2},
        {{"--user=4301"}, "", "tesselbox-seal: no DIR given\n" + usage, 2},
        {{"--user", "4301", dir, "--variant"}, "", "tesselbox-seal: --variant needs a value\n" + usage, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        run_result r = seal(c.args, box.dir());
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
        EXPECT_FALSE(fs::exists(dir));
    }

    // What is no seed: nothing, 0, a leading zero, 19 digits, a sign, a blank, more
    // text, a word but random.
    for (const std::string bad : {"", "0", "01", "1000000000000000000", "9999999999999999999",
                                  "+1", "-1", " 1", "1\n", "12a", "0x10", "Random"}) {
        SCOPED_TRACE("--variant '" + bad + "'");
        for (const auto& args : {std::vector<std::string>{"--user", "4301", "--variant", bad, dir},
                                 std::vector<std::string>{"--user", "4301", "--variant=" + bad, dir}}) {
            run_result r = seal(args, box.dir());
            std::string shown = bad == "1\n" ? "1\\n" : bad;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "tesselbox-seal: --variant takes a seed from 1 to "
                             "999999999999999999 or random, not " + shown + "\n" + usage);
            EXPECT_EQ(r.status, 2);
            EXPECT_FALSE(fs::exists(dir));
        }
    }

    run_result help = seal({"--help"}, box.dir());
    EXPECT_EQ(help.out.rfind(usage, 0), 0u) << help.out;
    for (const char* word : {"--user USER", "--program PATH", "--variant SEED|random", "--help",
                             "--version", "Exit status"})
        EXPECT_NE(help.out.find(word), std::string::npos) << word << " is not in\n" << help.out;
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.status, 0);
}

TEST(SealOptions, RefusedToAnyoneButRoot) {
    sandbox box;
    const std::string dir = box.path("game");
    chmod(box.dir().c_str(), 0777);
    run_options o;
    if (geteuid() == 0)
        o.before_exec = [] {
            if (!become(player)) _exit(126);
        };
    run_result r = run_process(
        seal_tool(), {seal_tool(), "--user", "4301", "--program", box.exe(), dir}, box.dir(), o);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tesselbox-seal: must be run as root, to give the games to another user\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(fs::exists(dir));
}

TEST_F(Seal, MakesEachGameAndNothingElse) {
    struct user_case {
        std::string label, user;
        ids owner;
        std::string owner_text;
    };
    std::vector<user_case> users{
        {"a number without an account", "4301", service, "4301:4301"},
        {"a number in decimal, leading zeros and all", "004301", service, "4301:4301"},
    };
    // An account, by name and by number, where the machine has one.
    if (const passwd* nobody = getpwnam("nobody"); nobody != nullptr && nobody->pw_uid != 0) {
        const ids owner{nobody->pw_uid, nobody->pw_gid};
        const std::string text =
            std::to_string(owner.uid) + ":" + std::to_string(owner.gid) + " (nobody)";
        users.push_back({"a name", "nobody", owner, text});
        users.push_back({"the number of an account", std::to_string(owner.uid), owner, text});
    }
    int n = 0;
    for (const auto& u : users) {
        SCOPED_TRACE(u.label);
        const std::string a = games() + "/a" + std::to_string(++n),
                          b = games() + "/b" + std::to_string(n);
        run_result r = seal({"--user", u.user, "--program", program(), a, b}, base);
        EXPECT_EQ(r.out, "sealed " + a + ": directory 0711 and program 4711, owned by " +
                             u.owner_text + "\n" + "sealed " + b +
                             ": directory 0711 and program 4711, owned by " + u.owner_text + "\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        expect_sealed(a, u.owner, program());
        expect_sealed(b, u.owner, program());
    }
}

TEST_F(Seal, AVariantGameHoldsItsSeedNamedOnItsLine) {
    const std::string line = ": directory 0711 and program 4711, owned by 4301:4301";
    // A seed as given, the smallest and the largest among them.
    struct {
        std::vector<std::string> option;
        std::string seed;
    } given[] = {
        {{"--variant", "123456789012345678"}, "123456789012345678"},
        {{"--variant=1"}, "1"},
        {{"--variant", "999999999999999999"}, "999999999999999999"},
    };
    int n = 0;
    for (const auto& g : given) {
        SCOPED_TRACE(g.option.back());
        const std::string a = games() + "/s" + std::to_string(++n), b = a + "b";
        std::vector<std::string> args{"--user", "4301", "--program", program()};
        args.insert(args.end(), g.option.begin(), g.option.end());
        args.insert(args.end(), {a, b});
        run_result r = seal(args, base);
        EXPECT_EQ(r.out, "sealed " + a + line + ", variant " + g.seed + "\n" + "sealed " + b +
                             line + ", variant " + g.seed + "\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        expect_sealed(a, service, program(), g.seed);
        expect_sealed(b, service, program(), g.seed);
    }

    // random: a seed of its own for each DIR, the one its line names.
    std::vector<std::string> dirs, args{"--user", "4301", "--program", program(), "--variant",
                                        "random"};
    for (int i = 0; i < 6; ++i) dirs.push_back(games() + "/r" + std::to_string(i));
    args.insert(args.end(), dirs.begin(), dirs.end());
    run_result r = seal(args, base);
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(r.status, 0);
    std::set<std::string> seeds;
    std::size_t at = 0;
    for (const std::string& dir : dirs) {
        SCOPED_TRACE(dir);
        const std::string start = "sealed " + dir + line + ", variant ";
        ASSERT_EQ(r.out.compare(at, start.size(), start), 0) << r.out.substr(at);
        const std::size_t end = r.out.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        const std::string seed = r.out.substr(at + start.size(), end - at - start.size());
        EXPECT_TRUE(is_seed_line(seed + "\n")) << seed;
        expect_sealed(dir, service, program(), seed);
        seeds.insert(seed);
        at = end + 1;
    }
    EXPECT_EQ(at, r.out.size()) << r.out;
    EXPECT_EQ(seeds.size(), dirs.size()) << "two games were given the same seed";
}

TEST_F(Seal, TakesAnEmptyDirectoryAndAnyParentTheGameCannotBeMovedFrom) {
    // Each DIR as given (after the options), relative to `base`, after its setup; the
    // game is at `at`.
    struct {
        const char* label;
        std::function<void(const std::string&)> setup;
        std::vector<std::string> given;
        std::string at;
    } cases[] = {
        {"an empty directory of USER's, open to all and set-group-id",
         [](const std::string& b) { make_dir(b + "/games/e", 02777, service); }, {"games/e"},
         "games/e"},
        {"an empty directory of root's in a sticky directory open to all",
         [](const std::string& b) {
             make_dir(b + "/tmp", 01777);
             make_dir(b + "/tmp/e", 0755);
         },
         {"tmp/e"}, "tmp/e"},
        {"in a set-group-id parent, whose bit the game does not take",
         [](const std::string& b) { make_dir(b + "/sgid", 02755); }, {"sgid/g"}, "sgid/g"},
        {"made fresh in a sticky directory open to all",
         [](const std::string& b) { make_dir(b + "/sticky", 01777); }, {"sticky/g"}, "sticky/g"},
        {"in a directory of USER's",
         [](const std::string& b) { make_dir(b + "/svc", 0755, service); }, {"svc/g"}, "svc/g"},
        {"relative, with a trailing slash and a link above it",
         [](const std::string& b) { ASSERT_EQ(symlink("games", (b + "/via").c_str()), 0); },
         {"via/t/"}, "games/t"},
        {"through a link of root's in a sticky directory open to all, to an absolute path",
         [](const std::string& b) {
             make_dir(b + "/links", 01777);
             ASSERT_EQ(symlink((b + "/sgid/../games").c_str(), (b + "/links/to").c_str()), 0);
         },
         {"links/to/s"}, "games/s"},
        {"a name starting with -, after --", [](const std::string&) {}, {"--", "-g"}, "-g"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        c.setup(base);
        std::vector<std::string> args{"--user", "4301", "--program", program()};
        args.insert(args.end(), c.given.begin(), c.given.end());
        run_result r = seal(args, base);
        EXPECT_EQ(r.out, "sealed " + base + "/" + c.at +
                             ": directory 0711 and program 4711, owned by 4301:4301\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        expect_sealed(base + "/" + c.at, service, program());
    }
    // Nothing of the seal's is left beside the games.
    EXPECT_EQ(names_in(games()), (std::vector<std::string>{"e", "s", "t"}));
    EXPECT_EQ(names_in(base + "/sticky"), std::vector<std::string>{"g"});
}

// What the seal says of a program of the system's: one that names a loader is
// refused for it, unless the seal itself is linked with the same loader (a sanitized
// build); then it is run, and is no tesselbox.
std::string system_program_refusal(const std::string& path) {
    const std::string loader = loader_of(path), own = loader_of(seal_tool());
    if (!loader.empty() && own.empty())
        return path + ": linked dynamically, to be loaded by " + loader +
               ": a sealed program must be static";
    if (loader != own)
        return path + ": to be loaded by " + loader + ", not by " + own + " as this command is";
    return path + ": not a tesselbox: run as user 4301 with no arguments, it does not print " +
           help_title;
}

TEST_F(Seal, RefusesMakingNothing) {
    const std::string g = games();
    candidate("else");
    candidate("wait");
    // A loader's name put in place of the real one's, no longer than it.
    const std::string own_loader = loader_of(seal_tool()), true_loader = loader_of("/bin/true");
    if (true_loader.size() < 8) GTEST_SKIP() << "/bin/true names no loader to stand in for";
    const std::string planted_loader = "/tmp/ld" + std::string(true_loader.size() - 7, 'x');
    const std::string root =
        "USER must not be root: the program would run as root for every player";
    struct {
        const char* label;
        std::function<void()> setup;
        // After --user 4301 --program PROGRAM, unless they start with an option.
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {"USER root", [] {}, {"--user", "root", g + "/a"}, root},
        {"USER 0", [] {}, {"--user", "0", g + "/a"}, root},
        {"USER 000", [] {}, {"--user", "000", g + "/a"}, root},
        {"USER unknown",
         [] {},
         {"--user", "no-such-tesselbox-user", g + "/a"},
         "no user named no-such-tesselbox-user"},
        {"USER -1",
         [] {},
         {"--user", "4294967295", g + "/a"},
         "user id 4294967295 is out of range"},
        {"a record planted in an existing DIR",
         [&] {
             make_dir(g + "/a", 0777, player);
             write_file(g + "/a/" + state_name, "planted");
         },
         {g + "/a"},
         g + "/a: exists and is not empty"},
        {"DIR a file",
         [&] { write_file(g + "/a", ""); },
         {g + "/a"},
         g + "/a: exists and is not a directory"},
        {"DIR a link to an empty directory",
         [&] {
             make_dir(base + "/empty", 0755);
             ASSERT_EQ(symlink("../empty", (g + "/a").c_str()), 0);
         },
         {g + "/a"},
         g + "/a: a symbolic link"},
        {"DIR a dangling link",
         [&] { ASSERT_EQ(symlink("/nowhere", (g + "/a").c_str()), 0); },
         {g + "/a"},
         g + "/a: a symbolic link"},
        {"DIR in a missing directory",
         [] {},
         {g + "/none/a"},
         g + "/none/a: no directory " + g + "/none to make it in"},
        {"DIR ..", [] {}, {g + "/.."}, g + "/..: not a name for a new directory"},
        {"the second DIR bad, so not the first either",
         [&] {
             make_dir(g + "/b", 0755);
             write_file(g + "/b/x", "");
         },
         {g + "/a", g + "/b"},
         g + "/b: exists and is not empty"},
        {"DIR given twice", [] {}, {g + "/a", g + "/../games/a"}, g + "/../games/a: given twice"},
        {"a parent others may write",
         [&] { chmod(g.c_str(), 0777); },
         {g + "/a"},
         g + "/a: " + g + " may be written by others, who could move the game away"},
        {"a parent its group may write",
         [&] { chmod(g.c_str(), 0775); },
         {g + "/a"},
         g + "/a: " + g + " may be written by others, who could move the game away"},
        {"a directory further up of a player's",
         [&] {
             make_dir(g + "/deeper", 0755);
             ASSERT_EQ(chown(g.c_str(), player.uid, player.gid), 0);
         },
         {g + "/deeper/a"},
         g + "/deeper/a: " + g + " belongs to user 4302, who could move the game away"},
        {"an empty DIR of a player's",
         [&] { make_dir(g + "/a", 0755, player); },
         {g + "/a"},
         g + "/a: belongs to user 4302, neither root nor user 4301"},
        // Its owner could rename it away between the checks and the making.
        {"an empty DIR of a player's in a sticky directory open to all",
         [&] {
             make_dir(g + "/tmp", 01777);
             make_dir(g + "/tmp/a", 0700, player);
         },
         {g + "/tmp/a"},
         g + "/tmp/a: belongs to user 4302, neither root nor user 4301"},
        {"in a sticky directory of a player's",
         [&] { make_dir(g + "/tmp", 01777, player); },
         {g + "/tmp/a"},
         g + "/tmp/a: " + g + "/tmp belongs to user 4302, who could move the game away"},
        {"a name ending in a newline", [] {}, {g + "/a\n"},
         g + "/a\\n: a name holding a control character"},
        {"a name holding an escape sequence", [] {}, {g + "/\033[2Ja"},
         g + "/\\033[2Ja: a name holding a control character"},
        {"a name holding a C1 control character", [] {}, {g + "/\xc2\x9b" "2Ja"},
         g + "/\\xc2\\x9b2Ja: a name holding a control character"},
        {"a name that is not UTF-8", [] {}, {g + "/\xff\x9b"},
         g + "/\\xff\\x9b: a name holding a byte that is not UTF-8"},
        {"under a link of root's in a directory of a player's",
         [&] {
             make_dir(g + "/safe", 0755);
             make_dir(g + "/pl", 0755, player);
             ASSERT_EQ(symlink((g + "/safe").c_str(), (g + "/pl/lnk").c_str()), 0);
         },
         {g + "/pl/lnk/game"},
         g + "/pl/lnk/game: " + g + "/pl belongs to user 4302, who could replace the symbolic link " +
             g + "/pl/lnk"},
        {"under a link of root's in a directory open to all, not sticky",
         [&] {
             make_dir(g + "/safe", 0755);
             make_dir(g + "/open", 0777);
             ASSERT_EQ(symlink("../safe", (g + "/open/lnk").c_str()), 0);
         },
         {g + "/open/lnk/game"},
         g + "/open/lnk/game: " + g +
             "/open may be written by others, who could replace the symbolic link " + g +
             "/open/lnk"},
        {"a program that is a shell", [] {}, {"--user", "4301", "--program", "/bin/sh", g + "/a"},
         system_program_refusal("/bin/sh")},
        {"a program that is another compiled program",
         [] {},
         {"--user", "4301", "--program", base + "/prog/else", g + "/a"},
         base + "/prog/else: not a tesselbox: run as user 4301 with no arguments, it does not "
                "print " + help_title},
        {"a dynamically linked program whose loader anyone could have planted",
         [&] { write_changed("/bin/true", base + "/prog/planted", true_loader, planted_loader); },
         {"--user", "4301", "--program", base + "/prog/planted", g + "/a"},
         base + "/prog/planted: " +
             (own_loader.empty()
                  ? "linked dynamically, to be loaded by " + planted_loader +
                        ": a sealed program must be static"
                  : "to be loaded by " + planted_loader + ", not by " + own_loader +
                        " as this command is")},
        {"an executable of another machine",
         [&] {
             std::string bytes = read_file(TESSELBOX_SEAL_CANDIDATE);
             bytes[18] = static_cast<char>(bytes[18] == EM_S390 ? EM_SPARC : EM_S390);
             bytes[19] = 0;  // e_machine, in either byte order
             write_file(base + "/prog/other", bytes);
             chmod((base + "/prog/other").c_str(), 0755);
         },
         {"--user", "4301", "--program", base + "/prog/other", g + "/a"},
         base + "/prog/other: not an executable of this machine's"},
        {"an executable of the other word size",
         [&] {
             std::string bytes = read_file(TESSELBOX_SEAL_CANDIDATE);
             bytes[EI_CLASS] = bytes[EI_CLASS] == ELFCLASS64 ? ELFCLASS32 : ELFCLASS64;
             write_file(base + "/prog/other", bytes);
             chmod((base + "/prog/other").c_str(), 0755);
         },
         {"--user", "4301", "--program", base + "/prog/other", g + "/a"},
         base + "/prog/other: not an executable of this machine's"},
        {"another version of tesselbox",
         [&] {
             // The help's first line with its last digit changed, the same length so
             // that the program still runs.
             std::string other = help_title;
             other.back() = other.back() == '4' ? '5' : '4';
             std::string bytes = read_file(built_exe());
             const std::size_t at = bytes.find(help_title);
             ASSERT_NE(at, std::string::npos);
             bytes.replace(at, other.size(), other);
             write_file(base + "/prog/other", bytes);
             chmod((base + "/prog/other").c_str(), 0755);
         },
         {"--user", "4301", "--program", base + "/prog/other", g + "/a"},
         base + "/prog/other: not a tesselbox: run as user 4301 with no arguments, it does not "
                "print " + help_title},
        {"a program that does not end",
         [] {},
         {"--user", "4301", "--program", base + "/prog/wait", g + "/a"},
         base + "/prog/wait: not a tesselbox: run as user 4301, it did not end within 5 seconds"},
        {"a program whose name holds a backslash, \\xff and a C1 control character",
         [] {},
         {"--user", "4301", "--program", base + "/prog/a\\b\xff\xc2\x9b", g + "/a"},
         base + "/prog/a\\\\b\\xff\\xc2\\x9b: no such file"},
        {"no such program",
         [] {},
         {"--user", "4301", "--program", base + "/prog/none", g + "/a"},
         base + "/prog/none: no such file"},
        {"a program that is a directory",
         [] {},
         {"--user", "4301", "--program", base + "/prog", g + "/a"},
         base + "/prog: not a regular file"},
        {"a program not executable",
         [&] { chmod(program().c_str(), 0644); },
         {g + "/a"},
         program() + ": not executable"},
        {"a script",
         [&] {
             write_file(base + "/prog/script", "#!/bin/sh\necho hello\n");
             chmod((base + "/prog/script").c_str(), 0755);
         },
         {"--user", "4301", "--program", base + "/prog/script", g + "/a"},
         base + "/prog/script: not a compiled program (the kernel ignores set-user-id on scripts)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh games/ and program for every case.
        fs::remove_all(g);
        make_dir(g, 0755);
        fs::remove_all(base + "/empty");
        chmod(program().c_str(), 0755);
        c.setup();
        std::vector<std::string> args = c.args;
        if (args[0].rfind("--", 0) != 0)
            args.insert(args.begin(), {"--user", "4301", "--program", program()});
        const std::set<std::string> before = snapshot(base);
        run_result r = seal(args, base);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "tesselbox-seal: " + c.err + "\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(snapshot(base), before);
    }
}

TEST_F(Seal, RefusesFileSystemsMountedNosuidOrNoexec) {
    const std::string mnt = base + "/mnt";
    make_dir(mnt, 0755);
    for (const char* flag : {"nosuid", "noexec"}) {
        SCOPED_TRACE(flag);
        unsigned long flags = std::string(flag) == "nosuid" ? MS_NOSUID : MS_NOEXEC;
        if (mount("tesselbox-test", mnt.c_str(), "tmpfs", flags, "size=4m,mode=0755") != 0) {
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        }
        const std::string why =
            std::string(flag) == "nosuid"
                ? " is mounted nosuid, where a set-user-id program runs as its caller\n"
                : " is mounted noexec, where no program runs\n";
        // In the mount, and the empty mount point itself.
        for (const std::string& dir : {mnt + "/a", mnt}) {
            SCOPED_TRACE(dir);
            const std::set<std::string> before = snapshot(base);
            run_result r = seal({"--user", "4301", "--program", program(), dir}, base);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "tesselbox-seal: " + dir + ": " + mnt + why);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(snapshot(base), before);
        }
        ASSERT_EQ(umount2(mnt.c_str(), MNT_DETACH), 0);
    }
}

TEST_F(Seal, FindsTheProgramInstalledBesideIt) {
    // An install: sbin/tesselbox-seal and bin/tesselbox under one prefix; elsewhere a
    // tesselbox on PATH, told apart by a byte more, and the command alone.
    const std::string prefix = base + "/prefix", lone = base + "/lone", on_path = base + "/path";
    for (const std::string& d : {prefix, prefix + "/sbin", prefix + "/bin", lone, on_path})
        make_dir(d, 0755);
    for (const std::string& tool : {prefix + "/sbin/tesselbox-seal", lone + "/tesselbox-seal"}) {
        fs::copy_file(seal_tool(), tool);
        chmod(tool.c_str(), 0755);
    }
    fs::copy_file(built_exe(), prefix + "/bin/tesselbox");
    write_file(on_path + "/tesselbox", read_file(built_exe()) + "P");
    chmod((prefix + "/bin/tesselbox").c_str(), 0755);
    chmod((on_path + "/tesselbox").c_str(), 0755);
    ASSERT_EQ(symlink((prefix + "/sbin/tesselbox-seal").c_str(), (base + "/linked-seal").c_str()),
              0);

    struct {
        const char* label;
        std::string tool, path;
        std::string from;  // "" when there is none to copy
    } cases[] = {
        {"installed", prefix + "/sbin/tesselbox-seal", on_path + ":/usr/bin:/bin",
         prefix + "/bin/tesselbox"},
        {"through a link to it", base + "/linked-seal", on_path + ":/usr/bin:/bin",
         prefix + "/bin/tesselbox"},
        {"alone, from PATH", lone + "/tesselbox-seal", on_path + ":/usr/bin:/bin",
         on_path + "/tesselbox"},
        {"alone, with none on PATH", lone + "/tesselbox-seal", "/usr/bin:/bin", ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string dir = games() + "/g" + std::to_string(++n);
        run_options o;
        const std::string path = c.path;
        o.before_exec = [path] { setenv("PATH", path.c_str(), 1); };
        run_result r = run_process(c.tool, {c.tool, "--user", "4301", dir}, base, o);
        if (c.from.empty()) {
            EXPECT_EQ(r.err, "tesselbox-seal: no program to copy: none at " + lone +
                                 "/../bin/tesselbox nor on PATH; give --program PATH\n");
            EXPECT_EQ(r.status, 1);
            EXPECT_FALSE(fs::exists(dir));
            continue;
        }
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        expect_sealed(dir, service, c.from);
    }
}

TEST_F(Seal, ThePlayerRunsTheProgramButCannotReadItNorListTheGame) {
    const std::string dir = games() + "/a";
    ASSERT_EQ(seal({"--user", "4301", "--program", program(), dir}, base).status, 0);
    run_result help = run_user(player, dir + "/tesselbox", {dir + "/tesselbox", "help"}, base);
    EXPECT_EQ(help.out, run_process(built_exe(), {built_exe(), "help"}, base).out);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(as_user(player,
                      [&] { return open((dir + "/tesselbox").c_str(), O_RDONLY) < 0 ? errno : 0; }),
              EACCES);
    EXPECT_EQ(
        as_user(player, [&] { return open(dir.c_str(), O_RDONLY | O_DIRECTORY) < 0 ? errno : 0; }),
        EACCES);
}

// How many processes run with `uid` as their real user id, those that have ended
// (zombies, for an init that does not reap them) left out.
int processes_of(uid_t uid) {
    int count = 0;
    DIR* d = opendir("/proc");
    while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        std::ifstream status(std::string("/proc/") + e->d_name + "/status");
        bool ended = false, theirs = false;
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("State:\tZ", 0) == 0) ended = true;
            if (line.rfind("Uid:\t" + std::to_string(uid) + "\t", 0) == 0) theirs = true;
        }
        if (theirs && !ended) ++count;
    }
    if (d != nullptr) closedir(d);
    return count;
}

TEST_F(Seal, RunsTheProgramAsUserWithNothingInheritedAndLeavesNothingRunning) {
    // An id of this test's own, so that no other test's processes are counted. The
    // stand-in prints the help's first line only when run as the seal promises, and
    // leaves a process asleep in a session of its own.
    const ids lone{4303, 4303};
    const std::string dir = games() + "/a";
    run_options o;
    o.before_exec = [] {
        int fd = open("/dev/null", O_RDONLY);  // inherited, unless the seal closes it
        if (fd >= 0) dup2(fd, 9);
    };
    run_result r = run_process(
        seal_tool(), {seal_tool(), "--user", "4303", "--program", TESSELBOX_SEAL_CANDIDATE, dir},
        base, o);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    expect_sealed(dir, lone, TESSELBOX_SEAL_CANDIDATE);
    EXPECT_EQ(processes_of(lone.uid), 0) << "the program's run left a process behind";
}

TEST_F(Seal, RemovesWhatAKilledSealLeftAndNothingElse) {
    const std::string g = games() + "/.tesselbox-seal.";
    // A killed seal's closed directory with the game made in it, and one with nothing.
    make_dir(g + "Killed01", 0700);
    make_dir(g + "Killed01/game", 0711, service);
    write_file(g + "Killed01/game/tesselbox", "half");
    make_dir(g + "Killed02", 0700);
    // One killed after it gave the game to USER.
    make_dir(g + "Killed03", 0700);
    make_dir(g + "Killed03/game", 0711, service);
    write_file(g + "Killed03/game/tesselbox", "whole");
    ASSERT_EQ(chown((g + "Killed03/game/tesselbox").c_str(), service.uid, service.gid), 0);
    ASSERT_EQ(chmod((g + "Killed03/game/tesselbox").c_str(), 04711), 0);
    // One killed with the variant file made, and one killed before the program was.
    make_dir(g + "Killed04", 0700);
    make_dir(g + "Killed04/game", 0700);
    write_file(g + "Killed04/game/tesselbox", "whole");
    write_file(g + "Killed04/game/" + variant_name, "42\n");
    ASSERT_EQ(chown((g + "Killed04/game/" + variant_name).c_str(), service.uid, service.gid), 0);
    make_dir(g + "Killed05", 0700);
    make_dir(g + "Killed05/game", 0700);
    write_file(g + "Killed05/game/" + variant_name, "42\n");
    // Names alike that are no killed seal's: another user's, open to others, holding
    // more than a game (beside it, or in it), a program of another user's, and one a
    // running seal holds.
    make_dir(g + "players1", 0700, player);
    make_dir(g + "open1234", 0755);
    make_dir(g + "more1234", 0700);
    write_file(g + "more1234/notes", "");
    make_dir(g + "deeper12", 0700);
    make_dir(g + "deeper12/game", 0700);
    write_file(g + "deeper12/game/tesselbox", "half");
    write_file(g + "deeper12/game/other", "kept");
    make_dir(g + "strange1", 0700);
    make_dir(g + "strange1/game", 0700);
    write_file(g + "strange1/game/tesselbox", "theirs");
    ASSERT_EQ(chown((g + "strange1/game/tesselbox").c_str(), player.uid, player.gid), 0);
    make_dir(g + "strange2", 0700);
    make_dir(g + "strange2/game", 0700);
    write_file(g + "strange2/game/tesselbox", "half");
    write_file(g + "strange2/game/" + variant_name, "42\n");
    ASSERT_EQ(chown((g + "strange2/game/" + variant_name).c_str(), player.uid, player.gid), 0);
    make_dir(g + "running1", 0700);
    int held = open((g + "running1").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(flock(held, LOCK_EX), 0);

    run_result r = seal({"--user", "4301", "--program", program(), games() + "/a"}, base);
    close(held);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(names_in(games()),
              (std::vector<std::string>{".tesselbox-seal.deeper12", ".tesselbox-seal.more1234",
                                        ".tesselbox-seal.open1234", ".tesselbox-seal.players1",
                                        ".tesselbox-seal.running1", ".tesselbox-seal.strange1",
                                        ".tesselbox-seal.strange2", "a"}));
    EXPECT_EQ(names_in(g + "more1234"), std::vector<std::string>{"notes"});
    EXPECT_EQ(names_in(g + "deeper12/game"), (std::vector<std::string>{"other", "tesselbox"}));
    EXPECT_EQ(names_in(g + "strange1/game"), std::vector<std::string>{"tesselbox"});
    EXPECT_EQ(names_in(g + "strange2/game"), (std::vector<std::string>{variant_name, "tesselbox"}));
}

// Entries under `dir` that a seal in the making keeps beside the game.
std::vector<std::string> staging_in(const std::string& dir) {
    std::vector<std::string> found;
    for (const std::string& name : names_in(dir))
        if (name.rfind(".tesselbox-seal.", 0) == 0) found.push_back(name);
    return found;
}

TEST_F(Seal, AKilledSealLeavesTheGameWholeOrNothingOfItsOwn) {
    // An id of this test's own, so that no other test's processes are counted.
    const ids owner{4304, 4304};
    // One seal's time here, to spread the kills over its whole run.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(seal({"--user", "4304", "--program", program(), games() + "/warm"}, base).status, 0);
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - started)
                          .count();
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<long> delay(0, took * 3 / 2);
    const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGKILL};
    int whole = 0, untouched = 0, leftovers = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int i = 0; i < 40 && std::chrono::steady_clock::now() < until; ++i) {
        const int sig = signals[random() % 4];
        const std::string dir = games() + "/k" + std::to_string(i);
        const bool existing = i % 2 == 1, variant = i / 2 % 2 == 1;
        if (existing) make_dir(dir, 0755);
        SCOPED_TRACE(dir + " killed by signal " + std::to_string(sig) +
                     (variant ? ", a variant game" : ""));
        std::set<std::string> before = snapshot(games());

        const std::string tool = seal_tool(), prog = program();
        pid_t pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
            if (variant)
                execl(tool.c_str(), tool.c_str(), "--user", "4304", "--program", prog.c_str(),
                      "--variant", "random", dir.c_str(), static_cast<char*>(nullptr));
            else
                execl(tool.c_str(), tool.c_str(), "--user", "4304", "--program", prog.c_str(),
                      dir.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        setpgid(pid, pid);
        usleep(static_cast<useconds_t>(delay(random)));
        kill(-pid, sig);  // the whole group, the program's run included
        int ws = 0;
        while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
        }

        // What a seal killed outright may leave: its own closed directory, no more.
        const std::vector<std::string> left = staging_in(games());
        if (sig != SIGKILL) {
            EXPECT_EQ(left, std::vector<std::string>{});
        }
        EXPECT_LE(left.size(), 1u);
        for (const std::string& name : left) {
            struct stat st {};
            ASSERT_EQ(lstat((games() + "/" + name).c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_uid, 0u);
            EXPECT_EQ(st.st_mode & 07777, 0700u);
        }
        struct stat st {};
        if (lstat(dir.c_str(), &st) == 0 && st.st_uid == owner.uid) {
            std::string seed;
            if (variant) {
                seed = read_file(dir + "/" + variant_name);
                EXPECT_TRUE(is_seed_line(seed)) << seed;
                if (!seed.empty()) seed.pop_back();
            }
            expect_sealed(dir, owner, program(), seed);
            ++whole;
        } else {
            std::set<std::string> after;
            for (const std::string& entry : snapshot(games()))
                if (entry.find("/.tesselbox-seal.") == std::string::npos) after.insert(entry);
            EXPECT_EQ(after, before);
            ++untouched;
        }
        for (const std::string& name : left) {
            ++leftovers;
            // The next seal there removes it.
            ASSERT_EQ(seal({"--user", "4304", "--program", program(), "--variant", "7",
                            dir + "-again"},
                           base)
                          .status,
                      0);
            EXPECT_EQ(staging_in(games()), std::vector<std::string>{}) << name;
        }
    }
    std::printf("killed seals: %d whole, %d as they were, %d leftovers removed\n", whole,
                untouched, leftovers);
    EXPECT_EQ(processes_of(owner.uid), 0);
}

TEST_F(Seal, FollowsNoLinkOnTheWayThatAnotherUserCouldChange) {
    // The link itself another user's, in a sticky directory where it may be made:
    // the seal would go through it now and the link's owner point it elsewhere later.
    const std::string tmp = base + "/tmp", safe = base + "/safe";
    make_dir(tmp, 01777);
    make_dir(safe, 0755);
    ASSERT_EQ(as_user(player, [&] { return symlink(safe.c_str(), (tmp + "/lnk").c_str()) ? errno : 0; }),
              0);
    const std::set<std::string> before = snapshot(base);
    run_result r = seal({"--user", "4301", "--program", program(), "tmp/lnk/game"}, base);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tesselbox-seal: tmp/lnk/game: the symbolic link " + tmp +
                         "/lnk belongs to user 4302, who could point it elsewhere\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(snapshot(base), before);
}

TEST_F(Seal, WorksWithAStandardDescriptorClosed) {
    for (int fd = 0; fd <= 2; ++fd) {
        SCOPED_TRACE("descriptor " + std::to_string(fd) + " closed");
        const std::string dir = games() + "/g" + std::to_string(fd);
        run_options o;
        o.before_exec = [fd] { close(fd); };
        run_result r = run_process(seal_tool(),
                                   {seal_tool(), "--user", "4301", "--program", program(), dir},
                                   base, o);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        expect_sealed(dir, service, program());
    }
}

TEST_F(Seal, NoProcessOutlivesTheRunWithoutAProcessNamespace) {
    // Root without CAP_SYS_ADMIN may make no process namespace; the stand-in then
    // tries to leave a process behind in a session of its own.
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "a sanitized program's leak checker needs a process of its own to end";
#endif
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
    const std::vector<std::string> without{"/usr/bin/setpriv", "--inh-caps=-sys_admin",
                                           "--bounding-set=-sys_admin", "--"};
    std::vector<std::string> unshare = without;
    unshare.insert(unshare.end(), {"unshare", "--pid", "--fork", "true"});
    ASSERT_NE(run_process(unshare[0], unshare, base).status, 0)
        << "a process namespace can still be made";
    // An id of this test's own, so that no other test's processes are counted.
    const ids lone{4305, 4305};
    const std::string dir = games() + "/a";
    std::vector<std::string> args = without;
    args.insert(args.end(),
                {seal_tool(), "--user", "4305", "--program", TESSELBOX_SEAL_CANDIDATE, dir});
    run_result r = run_process(args[0], args, base);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    expect_sealed(dir, lone, TESSELBOX_SEAL_CANDIDATE);
    EXPECT_EQ(processes_of(lone.uid), 0) << "the program's run left a process behind";
}

TEST_F(Seal, SealsInOneDirectoryAtOnceAllSucceed) {
    // Each seal removes leftovers beside its game, and must never take another's
    // staging directory, just made, for one.
    const std::string tool = seal_tool(), prog = program();
    for (int round = 0; round < 60; ++round) {
        std::vector<pid_t> seals;
        for (int i = 0; i < 16; ++i) {
            const std::string dir = games() + "/r" + std::to_string(round) + "-" + std::to_string(i);
            pid_t pid = fork();
            if (pid == 0) {
                int null = open("/dev/null", O_RDWR);
                dup2(null, 1);
                execl(tool.c_str(), tool.c_str(), "--user", "4301", "--program", prog.c_str(),
                      dir.c_str(), static_cast<char*>(nullptr));
                _exit(127);
            }
            ASSERT_GT(pid, 0);
            seals.push_back(pid);
        }
        int failed = 0;
        for (pid_t pid : seals) {
            int ws = 0;
            while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
            }
            if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0) ++failed;
        }
        ASSERT_EQ(failed, 0) << "in round " << round;
    }
    EXPECT_EQ(names_in(games()).size(), 60u * 16u);
    EXPECT_EQ(staging_in(games()), std::vector<std::string>{});
}

TEST_F(Seal, ALineThatCannotBeWrittenIsAFailedRun) {
    const std::string dir = games() + "/a";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--version"},
          std::vector<std::string>{"--user", "4301", "--program", program(), dir}}) {
        SCOPED_TRACE(args[0]);
        run_options o;
        o.before_exec = [] {
            int full = open("/dev/full", O_WRONLY);
            if (full >= 0) dup2(full, 1);
        };
        std::vector<std::string> argv{seal_tool()};
        argv.insert(argv.end(), args.begin(), args.end());
        run_result r = run_process(seal_tool(), argv, base, o);
        EXPECT_EQ(r.err, "tesselbox-seal: cannot write standard output: No space left on device\n");
        EXPECT_EQ(r.status, 1);
    }
    // The game was made; only its line was lost.
    expect_sealed(dir, service, program());
}

TEST_F(Seal, LimitsOnFilesRefuseMakingNothing) {
    // A file size limit below the program's size, and a program past any tesselbox's
    // size (sparse, so it costs nothing here; kept out of the snapshot).
    const std::string big = base + "/big";
    make_dir(big, 0755);
    {
        std::string head = read_file(program()).substr(0, 4096);
        write_file(big + "/tesselbox", head);
        ASSERT_EQ(truncate((big + "/tesselbox").c_str(), 4LL << 30), 0);
        chmod((big + "/tesselbox").c_str(), 0755);
    }
    struct {
        const char* label;
        std::string program;
        rlim_t file_size;
        std::string err;
    } cases[] = {
        {"a file size limit of 100 KiB", program(), 100 << 10,
         program() + ": cannot be copied to run: File too large"},
        {"a program of 4 GiB", big + "/tesselbox", RLIM_INFINITY,
         big + "/tesselbox: larger than 64 MiB, as no tesselbox is"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::set<std::string> before = snapshot(games());
        run_options o;
        const rlim_t size = c.file_size;
        o.before_exec = [size] {
            const rlimit limit{size, size};
            setrlimit(RLIMIT_FSIZE, &limit);
        };
        run_result r = run_process(
            seal_tool(), {seal_tool(), "--user", "4301", "--program", c.program, games() + "/a"},
            base, o);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "tesselbox-seal: " + c.err + "\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(snapshot(games()), before);
    }
}

TEST_F(Seal, NamesAreShownOnOneLineAsTheReportToolsShowThem) {
    const std::string dir = games() + "/back\\slash";
    run_result r = seal({"--user", "4301", "--program", program(), dir}, base);
    EXPECT_EQ(r.out, "sealed " + games() +
                         "/back\\\\slash: directory 0711 and program 4711, owned by 4301:4301\n");
    EXPECT_EQ(r.status, 0);
    expect_sealed(dir, service, program());
}

}  // namespace
