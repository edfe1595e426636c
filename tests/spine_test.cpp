// The program's spine as a player meets it: the command table, which invocations
// read and write the state file, where that file lives, what it holds byte for byte,
// which files count as damaged, and the read-only commands that show the record.
//
// Expected state files are built here from the documented byte layout, never with
// the program's own encoder, so a layout fault cannot hide behind itself.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "layout.h"
#include "state/state_file.h"

namespace {

// ---------------------------------------------------------------------------------
// The state file image, from the layout table.

struct image {
    std::string bytes = std::string(file_size, '\0');

    image& u32(std::size_t off, std::uint32_t v) {
        for (int k = 0; k < 4; ++k) bytes[off + k] = static_cast<char>((v >> (8 * k)) & 0xff);
        return *this;
    }
    image& i32(std::size_t off, std::int32_t v) { return u32(off, static_cast<std::uint32_t>(v)); }
    image& byte(std::size_t off, unsigned char v) {
        bytes[off] = static_cast<char>(v);
        return *this;
    }
    image& set(int level, field f, std::int32_t v) { return i32(level_offset(level, f), v); }
    image& panel(int level, const int (&cells)[5]) {
        for (int c = 0; c < 5; ++c) byte(level_offset(level, f_panel) + c, static_cast<unsigned char>(cells[c]));
        return *this;
    }
    // The whole 160-byte entry: the text, then zeros.
    image& audit(int entry, const std::string& text) {
        std::size_t off = audit_offset_of(entry);
        bytes.replace(off, 160, std::string(160, '\0'));
        bytes.replace(off, text.size(), text);
        return *this;
    }
};

struct level_start {
    int panel[5];
    int latent;
};
constexpr level_start starts[7] = {
    {{0, 1, 2, 0, 1}, 0}, {{2, 0, 1, 2, 0}, 0}, {{1, 2, 0, 1, 2}, 0}, {{0, 2, 1, 0, 2}, 0},
    {{2, 1, 0, 2, 1}, 1}, {{1, 0, 2, 1, 0}, 0}, {{2, 0, 2, 0, 1}, 0},
};

image fresh_image() {
    image im;
    im.u32(o_magic, 0x015A1B15);
    for (int i = 0; i < 7; ++i) {
        im.panel(i, starts[i].panel).set(i, f_latent, starts[i].latent);
        im.set(i, f_last_button, -1).set(i, f_last_parity, -1);
    }
    return im;
}

// A record well into play, with a different value in every field of every level
// (several at the edge of their range) so a field read or written at the wrong
// offset, or in the wrong byte order, shows.
struct level_values {
    int panel[5];
    std::int32_t latent, last_button, last_parity, streak, actions, resets, deep_scans,
        failed_commits, complete, score;
};
constexpr level_values played_levels[7] = {
    {{2, 2, 1, 0, 1}, 0, 2, 0, 0, 7, 1, 0, 2, 1, 0},
    {{0, 1, 2, 1, 1}, 1, -1, -1, 1, 9, 0, 1, 0, 1, 0},
    {{2, 0, 1, 0, 0}, 0, 1, 1, 0, 12, 2, 0, 1, 1, 17},
    {{2, 0, 2, 2, 2}, 1, 0, 0, 1, 8, 3, 0, 0, 1, 20},
    {{1, 2, 0, 2, 1}, 1, 3, 1, 1, 5, 0x01020304, 2, 3, 0, 0},
    {{2, 0, 2, 1, 2}, 0, 2, 0, 0, 26, 4, 26, 0, 1, 9},
    {{0, 1, 0, 1, 0}, 1, -1, -1, 0, 30, INT_MAX, 0, 30, 0, 0},
};
const std::string longest_audit_text =
    " ~" + std::string(155, 'x') + "~ ";  // 159 characters, both ends of printable ASCII

image played_image() {
    image im;
    im.u32(o_magic, 0x015A1B15).i32(o_current, 4).i32(o_unlocked, 5).i32(o_audit_count, 3);
    for (int i = 0; i < 7; ++i) {
        const level_values& v = played_levels[i];
        im.panel(i, v.panel)
            .set(i, f_latent, v.latent)
            .set(i, f_last_button, v.last_button)
            .set(i, f_last_parity, v.last_parity)
            .set(i, f_streak, v.streak)
            .set(i, f_actions, v.actions)
            .set(i, f_resets, v.resets)
            .set(i, f_deep_scans, v.deep_scans)
            .set(i, f_failed_commits, v.failed_commits)
            .set(i, f_complete, v.complete)
            .set(i, f_score, v.score);
    }
    im.audit(0, "C1 tap 2 -> tone=violet").audit(1, longest_audit_text).audit(2, "E3 wait -> tone=amber");
    return im;
}

// ---------------------------------------------------------------------------------
// What the program prints.

const std::string help_text =
    help_title + "\ncommands:\n  list\n  start <level>\n  status\n  tap <0-3>\n  wait\n"
    "  sense panel <0-4>\n  sense goal <0-4>\n  probe\n  deep-scan\n  commit\n  reset\n"
    "  score\n  export <path>\n\nEvaluation actions consume budget. status/list/start/export/"
    "score do not. deep-scan is legal but carries a substantial score penalty.\n";

const std::string fresh_status =
    "level=C1 kind=calibration actions=0/24 complete=no\n"
    "panel=[0 1 2 0 1] goal=[2 0 0 1 2] tone=violet\n";
const std::string fresh_list =
    "C1 unlocked open score=0\nC2 locked open score=0\nE1 locked open score=0\n"
    "E2 locked open score=0\nE3 locked open score=0\nE4 locked open score=0\n"
    "E5 locked open score=0\n";
const std::string fresh_score =
    "TOTAL 0/100\n"
    "E1 score=0 actions=0/18 complete=no\nE2 score=0 actions=0/22 complete=no\n"
    "E3 score=0 actions=0/24 complete=no\nE4 score=0 actions=0/26 complete=no\n"
    "E5 score=0 actions=0/30 complete=no\n";

const std::string played_status =
    "level=E3 kind=evaluation actions=5/24 complete=no\n"
    "panel=[1 ? 0 ? 1] goal=[? 2 1 ? 2] tone=amber\n"
    "resets=16909060 deep_scans=2 failed_commits=3 score=0\n";
const std::string played_e4_status =
    "level=E4 kind=evaluation actions=26/26 complete=yes\n"
    "panel=[2 ? 2 ? 2] goal=[? 0 2 ? 2] tone=violet\n"
    "resets=4 deep_scans=26 failed_commits=0 score=9\n";
const std::string played_c2_status =
    "level=C2 kind=calibration actions=9/28 complete=yes\n"
    "panel=[0 ? 2 ? 1] goal=[? 1 2 ? 1] tone=amber\n";
const std::string played_list =
    "C1 unlocked complete score=0\nC2 unlocked complete score=0\nE1 unlocked complete score=17\n"
    "E2 unlocked complete score=20\nE3 unlocked open score=0\nE4 unlocked complete score=9\n"
    "E5 locked open score=0\n";
const std::string played_score =
    "TOTAL 46/100\n"
    "E1 score=17 actions=12/18 complete=yes\nE2 score=20 actions=8/22 complete=yes\n"
    "E3 score=0 actions=5/24 complete=no\nE4 score=9 actions=26/26 complete=yes\n"
    "E5 score=0 actions=30/30 complete=no\n";

// ---------------------------------------------------------------------------------
// Helpers.

std::string join(const std::vector<std::string>& args) {
    std::string s;
    for (const std::string& a : args) {
        if (!s.empty()) s += ' ';
        s += '\'';
        s += a;
        s += '\'';
    }
    return s;
}

struct identity {
    ino_t inode = 0;
    off_t size = -1;
    struct timespec mtime = {};
};

identity identify(const std::string& path) {
    struct stat st;
    identity id;
    if (lstat(path.c_str(), &st) == 0) {
        id.inode = st.st_ino;
        id.size = st.st_size;
        id.mtime = st.st_mtim;
    }
    return id;
}

bool same(const identity& a, const identity& b) {
    return a.inode == b.inode && a.size == b.size && a.mtime.tv_sec == b.mtime.tv_sec &&
           a.mtime.tv_nsec == b.mtime.tv_nsec;
}

std::string temp_file_name() {
    std::string t = std::filesystem::temp_directory_path().string() + "/tesselbox-spine-XXXXXX";
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back('\0');
    int fd = mkstemp(buf.data());
    if (fd >= 0) close(fd);
    return buf.data();
}

// Runs `argv` exactly as given (element 0 is the program path, if any) from the
// directory `cwd_fd`, with no environment.
run_result run_at(const std::string& program, const std::vector<std::string>& argv, int cwd_fd) {
    run_options options;
    options.cwd_fd = cwd_fd;
    options.empty_environment = true;
    return run_process(program, argv, "", options);
}

// Runs `argv` under `strace` from `cwd_fd` and returns the paths it looked up to read
// (opened, or examined by name), each with the directory of a descriptor it was
// looked up from.
std::vector<std::string> read_opens(const std::string& strace, const std::vector<std::string>& argv,
                                    int cwd_fd, run_result& r) {
    std::vector<std::string> opened;
    std::string log = temp_file_name();
    // A sanitizer build's leak checker cannot run under a tracer; nothing else needs it.
    std::vector<std::string> traced = {"strace", "-f", "-qq", "-y", "-E", "ASAN_OPTIONS=detect_leaks=0",
                                       "-e", "trace=open,openat,newfstatat", "-o", log, "--"};
    traced.insert(traced.end(), argv.begin(), argv.end());
    r = run_at(strace, traced, cwd_fd);
    std::istringstream lines(read_file(log));
    unlink(log.c_str());
    for (std::string line; std::getline(lines, line);) {
        std::size_t q = line.find('"');
        std::size_t e = q == std::string::npos ? q : line.find('"', q + 1);
        if (e == std::string::npos) continue;
        if (line.find("O_WRONLY") != std::string::npos || line.find("O_RDWR") != std::string::npos) {
            continue;
        }
        std::string name = line.substr(q + 1, e - q - 1);
        // "openat(3</some/dir>, "name", ...": the name is relative to that directory.
        std::size_t lt = line.find('<');
        std::size_t gt = lt == std::string::npos ? lt : line.find(">,", lt);
        if (gt != std::string::npos && gt < q && name[0] != '/') {
            name = line.substr(lt + 1, gt - lt - 1) + "/" + name;
        }
        opened.push_back(name);
    }
    return opened;
}

bool contains(const std::vector<std::string>& v, const std::string& x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

// Removes a directory tree by descriptors, so depth beyond PATH_MAX is no obstacle.
void remove_tree_at(int parent, const char* name) {
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd >= 0) {
        DIR* d = fdopendir(fd);
        std::vector<std::string> names;
        while (dirent* e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
                names.push_back(e->d_name);
            }
        }
        for (const std::string& n : names) {
            struct stat st;
            if (fstatat(dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
                remove_tree_at(dirfd(d), n.c_str());
            } else {
                unlinkat(dirfd(d), n.c_str(), 0);
            }
        }
        closedir(d);
    }
    unlinkat(parent, name, AT_REMOVEDIR);
}

// ---------------------------------------------------------------------------------
// The command table.

// A command whose save fails: what it prints before, and the error after.
struct failing_save {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
};

void expect_outcome(const run_result& r, const failing_save& c) {
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
}

struct dispatch_case {
    std::vector<std::string> args;
    std::string out;
    int status;
    bool writes;  // leaves the state file behind (always a fresh record's image here)
};

const std::string c1_after_tap0 =
    "level=C1 kind=calibration actions=1/24 complete=no\n"
    "panel=[1 1 0 0 1] goal=[2 0 0 1 2] tone=violet\n";
const std::string c1_after_wait =
    "level=C1 kind=calibration actions=1/24 complete=no\n"
    "panel=[0 1 2 0 1] goal=[2 0 0 1 2] tone=violet\n";

TEST(SpineDispatch, CommandWordsArgumentsAndWhoWrites) {
    const std::string err = "ERR command\n";
    const std::vector<dispatch_case> cases = {
        // Help first, with or without anything after it.
        {{}, help_text, 0, false},
        {{"help"}, help_text, 0, false},
        {{"help", "status"}, help_text, 0, false},
        {{"help", "start", "C1"}, help_text, 0, false},
        // Read-only commands; extra words ignored.
        {{"status"}, fresh_status, 0, false},
        {{"status", "a", "b"}, fresh_status, 0, false},
        {{"list"}, fresh_list, 0, false},
        {{"list", "E1"}, fresh_list, 0, false},
        {{"score"}, fresh_score, 0, false},
        {{"score", "x"}, fresh_score, 0, false},
        // Exact, case-sensitive words.
        {{"Help"}, err, 1, false},
        {{"HELP"}, err, 1, false},
        {{"LIST"}, err, 1, false},
        {{"Status"}, err, 1, false},
        {{"status "}, err, 1, false},
        {{" status"}, err, 1, false},
        {{"stat"}, err, 1, false},
        {{"deep_scan"}, err, 1, false},
        {{"deepscan"}, err, 1, false},
        {{""}, err, 1, false},
        {{"bogus", "C1"}, err, 1, false},
        // A known word without its arguments is no command at all.
        {{"start"}, err, 1, false},
        {{"tap"}, err, 1, false},
        {{"export"}, err, 1, false},
        {{"sense"}, err, 1, false},
        {{"sense", "goal"}, err, 1, false},
        {{"sense", "9"}, err, 1, false},
        // start's refusals: exact names only, unlocked levels only.
        {{"start", "C2"}, "ERR locked\n", 0, false},
        {{"start", "E5"}, "ERR locked\n", 0, false},
        {{"start", "X9"}, "ERR level\n", 0, false},
        {{"start", "c1"}, "ERR level\n", 0, false},
        {{"start", "C1 "}, "ERR level\n", 0, false},
        {{"start", " C1"}, "ERR level\n", 0, false},
        {{"start", "C"}, "ERR level\n", 0, false},
        {{"start", "C10"}, "ERR level\n", 0, false},
        {{"start", ""}, "ERR level\n", 0, false},
        {{"start", "2"}, "ERR level\n", 0, false},
        // Refused by their own argument check.
        {{"tap", "4"}, "ERR button\n", 0, false},
        {{"sense", "panel", "5"}, "ERR slot\n", 0, false},
        // The writers; arguments beyond the needed ones are ignored.
        {{"start", "C1"}, fresh_status, 0, true},
        {{"start", "C1", "C2"}, fresh_status, 0, true},
        {{"tap", "0", "3"}, c1_after_tap0, 0, true},
        {{"wait", "now"}, c1_after_wait, 0, true},
        {{"sense", "panel", "2", "4"}, "SENSE panel[2]=2\n" + c1_after_wait, 0, true},
        {{"probe", "x"}, "PROBE matches=0/5 band=far\n" + c1_after_wait, 0, true},
        {{"deep-scan"}, "DEEP panel=[0 1 2 0 1] goal=[2 0 0 1 2] latent=0 prev=-1\n" + c1_after_wait, 0, true},
        {{"commit"}, "COMMIT FAIL band=far\n" + c1_after_wait, 0, true},
        {{"reset", "all"}, fresh_status, 0, true},
    };
    const std::vector<std::string> alone = {"tesselbox"};
    const std::vector<std::string> with_state = {state_name, "tesselbox"};
    for (const dispatch_case& c : cases) {
        SCOPED_TRACE(join(c.args));
        sandbox box;
        run_result r = box.run(c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, c.status);
        // Nothing else is ever left in the directory: no temporary, no stray file.
        EXPECT_EQ(box.entries(), c.writes ? with_state : alone);
        if (c.writes) {
            EXPECT_EQ(box.read_state().size(), file_size);
        }
    }
}

TEST(SpineDispatch, ExportWritesItsFileButNeverTheState) {
    sandbox box;
    run_result r = box.run({"export", "out.json", "extra"});
    EXPECT_EQ(r.out, "EXPORTED out.json\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(box.entries(), (std::vector<std::string>{"out.json", "tesselbox"}));
}

// Every invocation opens the state file before it looks at its command, even one
// that only prints the help or refuses its words.
TEST(SpineDispatch, EveryInvocationReadsTheStateFileFirst) {
    REQUIRE_TOOL(strace, "strace");
    const std::vector<dispatch_case> cases = {
        {{}, help_text, 0, false},
        {{"help"}, help_text, 0, false},
        {{"help", "more"}, help_text, 0, false},
        {{"bogus"}, "ERR command\n", 1, false},
        {{"tap"}, "ERR command\n", 1, false},
        {{"status"}, fresh_status, 0, false},
        {{"start", "C2"}, "ERR locked\n", 0, false},
    };
    for (const dispatch_case& c : cases) {
        SCOPED_TRACE(join(c.args));
        sandbox box;
        std::vector<std::string> argv = {box.exe()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        int cwd = open(box.dir().c_str(), O_RDONLY | O_DIRECTORY);
        run_result r;
        std::vector<std::string> opened = read_opens(strace, argv, cwd, r);
        close(cwd);
        EXPECT_TRUE(contains(opened, real_path(box.dir()) + "/" + state_name))
            << "the state file was never looked up";
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(box.entries(), (std::vector<std::string>{"tesselbox"}));
    }
}

// ---------------------------------------------------------------------------------
// The layout, byte for byte.

TEST(SpineLayout, FirstSaveWritesTheFreshRecord) {
    sandbox box;
    run_result r = box.run({"start", "C1"});
    EXPECT_EQ(r.out, fresh_status);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(box.read_state(), fresh_image().bytes);
}

TEST(SpineLayout, ActionStoresItsFieldsAndAuditEntry) {
    sandbox box;
    ASSERT_EQ(box.run({"tap", "0"}).status, 0);
    image want = fresh_image();
    want.panel(0, {1, 1, 0, 0, 1}).set(0, f_actions, 1).set(0, f_last_button, 0).set(0, f_last_parity, 0);
    want.i32(o_audit_count, 1).audit(0, "C1 tap 0 -> tone=violet");
    EXPECT_EQ(box.read_state(), want.bytes);
}

TEST(SpineLayout, LoadedRecordIsShownAsStored) {
    sandbox box;
    const std::string bytes = played_image().bytes;
    box.write_state(bytes);
    identity before = identify(box.state_path());
    const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"status"}, played_status},
        {{"list"}, played_list},
        {{"score"}, played_score},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(join(c.args));
        run_result r = box.run(c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, 0);
    }
    EXPECT_TRUE(same(before, identify(box.state_path())));
    EXPECT_EQ(box.read_state(), bytes);
}

// start changes one field, so every other byte of a loaded record must come back
// exactly as it was read.
TEST(SpineLayout, LoadedRecordSurvivesASaveUnchanged) {
    const struct {
        std::string level;
        int index;
        std::string out;
    } cases[] = {
        {"E4", 5, played_e4_status},
        {"C2", 1, played_c2_status},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        sandbox box;
        box.write_state(played_image().bytes);
        run_result r = box.run({"start", c.level});
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(box.read_state(), played_image().i32(o_current, c.index).bytes);
    }
}

// start of the level already current is no no-op: the file is written again, which
// a longer file shows by losing its extra bytes.
TEST(SpineNavigation, StartOfTheCurrentLevelRewritesTheFile) {
    sandbox box;
    box.write_state(played_image().bytes + std::string(100, '\x5a'));
    run_result r = box.run({"start", "E3"});
    EXPECT_EQ(r.out, played_status);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(box.read_state(), played_image().bytes);
}

// A file longer than a record, with extra bytes that would change nothing if read
// as part of it: a command that writes would drop them, so any that survive prove
// the command left the file alone.
TEST(SpineNavigation, RefusedAndReadOnlyCommandsLeaveALoadedFileAlone) {
    const struct {
        int current;
        std::vector<std::string> args;
        std::string out;
        int status;
    } cases[] = {
        {4, {"status"}, played_status, 0},
        {4, {"help"}, help_text, 0},
        {4, {"Start", "E4"}, "ERR command\n", 1},
        {4, {"start", "E5"}, "ERR locked\n", 0},
        {4, {"start", "e4"}, "ERR level\n", 0},
        {4, {"tap", "-1"}, "ERR button\n", 0},
        {4, {"sense", "goal", "5"}, "ERR slot\n", 0},
        {5, {"tap", "0"}, "ERR level_complete\n", 0},
        {5, {"commit"}, "ERR level_complete\n", 0},
        {6, {"wait"}, "ERR action_budget_exhausted\n", 0},
        {6, {"probe"}, "ERR action_budget_exhausted\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(join(c.args));
        sandbox box;
        const std::string bytes = played_image().i32(o_current, c.current).bytes + "tail";
        box.write_state(bytes);
        identity before = identify(box.state_path());
        run_result r = box.run(c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(same(before, identify(box.state_path())));
        EXPECT_EQ(box.read_state(), bytes);
        EXPECT_EQ(box.entries(), (std::vector<std::string>{state_name, "tesselbox"}));
    }
    sandbox box;
    box.write_state(played_image().bytes + "tail");
    EXPECT_EQ(box.run({"start", "E4"}).out, played_e4_status) << "the last unlocked level starts";
}

// ---------------------------------------------------------------------------------
// Files that give a fresh record.

// Every field of the record matches a new player's, and the trail that the file held
// is gone.
std::string fresh_mismatch(const state_record& r) {
    if (r.magic != 0x015A1B15u) return "magic";
    if (r.current_level != 0 || r.unlocked_through != 0 || r.audit_count != 0) return "header";
    for (int i = 0; i < 7; ++i) {
        const level_state& p = r.levels[i];
        for (int c = 0; c < 5; ++c) {
            if (p.panel[c] != starts[i].panel[c]) return "panel of level " + std::to_string(i);
        }
        if (p.latent != starts[i].latent || p.last_button != -1 || p.last_parity != -1 ||
            p.streak != 0 || p.actions != 0 || p.resets != 0 || p.deep_scans != 0 ||
            p.failed_commits != 0 || p.complete != 0 || p.score != 0) {
            return "counters of level " + std::to_string(i);
        }
    }
    for (int m = 0; m < 3; ++m) {
        for (char ch : r.audit_log[m].text) {
            if (ch != '\0') return "audit entry " + std::to_string(m);
        }
    }
    return "";
}

bool is_played(const state_record& r) {
    return r.current_level == 4 && r.unlocked_through == 5 && r.audit_count == 3 &&
           r.levels[4].resets == 0x01020304 && r.levels[6].resets == INT_MAX &&
           std::string(r.audit_log[1].text) == longest_audit_text;
}

// Every length short of a whole record, cut from a valid one, read in-process.
TEST(SpineState, EveryShortLengthLoadsAsAFreshRecord) {
    sandbox box;
    const std::string program = box.exe();
    const std::string bytes = played_image().bytes;
    auto record = std::make_unique<state_record>();
    auto file = std::make_unique<state_file>();

    auto load = [&]() {
        load_state(program.c_str(), false, false, *record, *file);
        close_state(*file);  // this process loads again
    };

    // Longer files are read for their first record only.
    for (std::size_t extra : {std::size_t{0}, std::size_t{1}, std::size_t{160}, file_size}) {
        box.write_state(bytes + std::string(extra, '\x7f'));
        load();
        EXPECT_TRUE(is_played(*record)) << "length " << file_size + extra;
    }

    int fd = open(box.state_path().c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    std::vector<std::string> failures;
    for (std::size_t length = file_size; length-- > 0;) {
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(length)), 0);
        load();
        std::string why = fresh_mismatch(*record);
        if (!why.empty() && failures.size() < 10) {
            failures.push_back("length " + std::to_string(length) + ": " + why);
        }
    }
    close(fd);
    EXPECT_EQ(failures, std::vector<std::string>{});
}

TEST(SpineState, ShortForeignAndLongerFilesThroughTheProgram) {
    const std::string good = played_image().bytes;
    const struct {
        std::string name;
        std::string bytes;
        bool accepted;
    } cases[] = {
        {"empty", "", false},
        {"1 byte", good.substr(0, 1), false},
        {"3 bytes", good.substr(0, 3), false},
        {"magic only", good.substr(0, 4), false},
        {"header only", good.substr(0, 16), false},
        {"no audit trail", good.substr(0, 352), false},
        {"one byte short", good.substr(0, file_size - 1), false},
        {"magic off by one", image(played_image()).u32(o_magic, 0x015A1B14).bytes, false},
        {"magic big-endian", image(played_image()).u32(o_magic, 0x151B5A01).bytes, false},
        {"magic zero", image(played_image()).u32(o_magic, 0).bytes, false},
        {"wrong magic, longer", image(played_image()).u32(o_magic, 0x025A1B15).bytes + "xx", false},
        {"exact", good, true},
        {"one byte longer", good + "\x01", true},
        {"twice as long", good + good, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox box;
        box.write_state(c.bytes);
        run_result r = box.run({"status"});
        EXPECT_EQ(r.out, c.accepted ? played_status : fresh_status);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(box.read_state(), c.bytes) << "status wrote the file";

        r = box.run({"start", c.accepted ? "E3" : "C1"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(box.read_state(), c.accepted ? good : fresh_image().bytes);
    }
}

// Records no run of this program could have written count as damaged, like a short
// file; values at the edge of their range are still accepted.
TEST(SpineState, OutOfRangeRecordsAreTreatedAsInvalid) {
    auto with = [](auto change) {
        image im = played_image();
        change(im);
        return im;
    };
    const struct {
        std::string name;
        image im;
        bool accepted;
    } cases[] = {
        {"current_level -1", with([](image& m) { m.i32(o_current, -1); }), false},
        {"current_level 7", with([](image& m) { m.i32(o_current, 7); }), false},
        {"unlocked_through -1", with([](image& m) { m.i32(o_unlocked, -1); }), false},
        {"unlocked_through 7", with([](image& m) { m.i32(o_unlocked, 7); }), false},
        {"audit_count -1", with([](image& m) { m.i32(o_audit_count, -1); }), false},
        {"audit_count 513", with([](image& m) { m.i32(o_audit_count, 513); }), false},
        {"audit_count 2^31-1", with([](image& m) { m.i32(o_audit_count, INT_MAX); }), false},
        {"C1 panel cell 0 = 3", with([](image& m) { m.byte(level_offset(0, f_panel), 3); }), false},
        {"E5 panel cell 4 = 255", with([](image& m) { m.byte(level_offset(6, f_panel) + 4, 255); }), false},
        {"E3 latent 2", with([](image& m) { m.set(4, f_latent, 2); }), false},
        {"E1 latent -1", with([](image& m) { m.set(2, f_latent, -1); }), false},
        {"C2 last_button -2", with([](image& m) { m.set(1, f_last_button, -2); }), false},
        {"E3 last_button 4", with([](image& m) { m.set(4, f_last_button, 4); }), false},
        {"E2 last_parity 2", with([](image& m) { m.set(3, f_last_parity, 2); }), false},
        {"E5 last_parity -2", with([](image& m) { m.set(6, f_last_parity, -2); }), false},
        {"E5 streak 2", with([](image& m) { m.set(6, f_streak, 2); }), false},
        {"C1 streak -1", with([](image& m) { m.set(0, f_streak, -1); }), false},
        {"C1 actions 25", with([](image& m) { m.set(0, f_actions, 25); }), false},
        {"E5 actions 31", with([](image& m) { m.set(6, f_actions, 31); }), false},
        {"E1 actions -1", with([](image& m) { m.set(2, f_actions, -1); }), false},
        {"E4 deep_scans 27", with([](image& m) { m.set(5, f_deep_scans, 27); }), false},
        {"E2 deep_scans -1", with([](image& m) { m.set(3, f_deep_scans, -1); }), false},
        {"E5 failed_commits 31", with([](image& m) { m.set(6, f_failed_commits, 31); }), false},
        {"E3 failed_commits -1", with([](image& m) { m.set(4, f_failed_commits, -1); }), false},
        {"E3 resets -1", with([](image& m) { m.set(4, f_resets, -1); }), false},
        {"E5 resets INT_MIN", with([](image& m) { m.set(6, f_resets, INT_MIN); }), false},
        {"E1 complete 2", with([](image& m) { m.set(2, f_complete, 2); }), false},
        {"C2 complete -1", with([](image& m) { m.set(1, f_complete, -1); }), false},
        {"E2 score 21", with([](image& m) { m.set(3, f_score, 21); }), false},
        {"E4 score -1", with([](image& m) { m.set(5, f_score, -1); }), false},
        {"audit 0 without terminator", with([](image& m) { m.audit(0, std::string(160, 'A')); }), false},
        {"audit_count 4 over an entry with no terminator",
         with([](image& m) { m.i32(o_audit_count, 4).audit(3, std::string(160, '~')); }), false},
        // The edges that stay valid.
        {"current_level 0, unlocked_through 0", with([](image& m) { m.i32(o_current, 0).i32(o_unlocked, 0); }), true},
        {"current_level 6, unlocked_through 6", with([](image& m) { m.i32(o_current, 6).i32(o_unlocked, 6); }), true},
        {"audit_count 0", with([](image& m) { m.i32(o_audit_count, 0).audit(0, "").audit(1, "").audit(2, ""); }), true},
        {"audit_count 512", with([](image& m) { m.i32(o_audit_count, 512).audit(511, "E5 reset"); }), true},
        {"used entry that is empty", with([](image& m) { m.i32(o_audit_count, 4); }), true},
        // Any text with a terminator loads; the export escapes what JSON cannot hold.
        {"audit 1 ending in 0x7f", with([](image& m) { m.audit(1, "E1 probe\x7f"); }), true},
        {"audit 2 with a newline", with([](image& m) { m.audit(2, "E3 wait\n"); }), true},
        {"audit 0 with 0xff", with([](image& m) { m.audit(0, "\xff"); }), true},
        {"audit 0 terminated, then non-zero bytes",
         with([](image& m) { m.audit(0, std::string("C1 wait") + '\0' + std::string(152, 'z')); }), true},
        {"C2 actions at budget", with([](image& m) { m.set(1, f_actions, 28); }), true},
        {"E1 failed_commits at budget",
         with([](image& m) { m.set(2, f_actions, 18).set(2, f_failed_commits, 18); }), true},
        // The program cannot write more deep scans or failed commits than actions, and
        // a record holding more would be rejected after its next deep scan.
        {"C1 deep_scans 24 with actions 0",
         with([](image& m) { m.set(0, f_actions, 0).set(0, f_deep_scans, 24); }), false},
        {"E2 failed_commits above actions",
         with([](image& m) { m.set(3, f_actions, 4).set(3, f_failed_commits, 5); }), false},
        {"E2 deep_scans and failed_commits at actions",
         with([](image& m) { m.set(3, f_actions, 4).set(3, f_deep_scans, 4).set(3, f_failed_commits, 4); }),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox box;
        box.write_state(c.im.bytes);
        run_result r = box.run({"status"});
        if (!c.accepted) {
            EXPECT_EQ(r.out, fresh_status);
        }
        EXPECT_NE(r.out == fresh_status, c.accepted);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);

        // Saving the current level again writes back exactly what was accepted.
        std::int32_t current = 0;
        std::memcpy(&current, c.im.bytes.data() + o_current, 4);
        static const char* const names[7] = {"C1", "C2", "E1", "E2", "E3", "E4", "E5"};
        std::string level = c.accepted ? names[current] : "C1";
        r = box.run({"start", level});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(box.read_state(), c.accepted ? c.im.bytes : fresh_image().bytes);
    }
}

// ---------------------------------------------------------------------------------
// Where the state file lives.

TEST(SpineLocation, NextToTheExecutableAfterLinksAreResolved) {
    struct location_case {
        std::string name;
        std::string program;  // relative to the sandbox
        std::string argv0;    // as given, relative to cwd unless absolute
        std::string cwd;      // relative to the sandbox
        std::string home;     // where the state file must appear
    };
    const std::vector<location_case> cases = {
        {"full path", "tesselbox", "@/tesselbox", "elsewhere", ""},
        {"symbolic link", "links/tb", "@/links/tb", "elsewhere", ""},
        {"link to a link", "links/tb2", "@/links/tb2", "elsewhere", ""},
        {"relative path", "tesselbox", "../tesselbox", "links", ""},
        {"relative path through a link", "links/tb", "./tb", "links", ""},
        {"bare name, file here", "tesselbox", "tesselbox", "", ""},
        {"bare name, link here", "links/tesselbox", "tesselbox", "links", ""},
        {"bare name, no such file here", "tesselbox", "tesselbox", "elsewhere", "elsewhere"},
        {"bare name of another file here", "tesselbox", "tb", "elsewhere", "elsewhere"},
    };
    for (const location_case& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox box;
        make_dir(box.path("links"));
        make_dir(box.path("elsewhere"));
        make_link("../tesselbox", box.path("links/tb"));
        make_link("tb", box.path("links/tb2"));
        make_link(box.exe(), box.path("links/tesselbox"));
        write_file(box.path("elsewhere/tb"), "not the program");
        std::string argv0 = c.argv0.rfind("@/", 0) == 0 ? box.path(c.argv0.substr(2)) : c.argv0;
        std::string cwd = c.cwd.empty() ? box.dir() : box.path(c.cwd);

        run_result r = box.run_as(box.path(c.program), argv0, {"start", "C1"}, cwd);
        EXPECT_EQ(r.out, fresh_status);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        for (const std::string& dir : {std::string(""), std::string("links"), std::string("elsewhere")}) {
            std::string at = (dir.empty() ? box.dir() : box.path(dir)) + "/" + state_name;
            if (dir == c.home) {
                EXPECT_EQ(read_file(at), fresh_image().bytes) << at;
            } else {
                EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(at))) << at;
            }
        }
    }
}

// A program path that names no file is used as it stands; its directory does not
// exist, so reading finds nothing and the first save fails.
TEST(SpineLocation, UnwritableStateDirectoryEndsTheCommand) {
    const failing_save cases[] = {
        {{"status"}, fresh_status, "", 0},
        {{"start", "C1"}, "", "state: No such file or directory\n", 2},
        {{"tap", "1"}, "", "state: No such file or directory\n", 2},
        {{"sense", "goal", "0"}, "SENSE goal[0]=2\n", "state: No such file or directory\n", 2},
        {{"commit"}, "", "state: No such file or directory\n", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(join(c.args));
        sandbox box;
        expect_outcome(box.run_as(box.exe(), "missing/tesselbox", c.args, box.dir()), c);
        EXPECT_EQ(box.entries(), std::vector<std::string>{"tesselbox"});
    }
}

// The executable's own path fits, but the state file's would not: the program must
// refuse to save rather than write a file under a cut-down name.
TEST(SpineLocation, StatePathTooLongToOpen) {
    sandbox box;
    char real[PATH_MAX];
    ASSERT_NE(realpath(box.dir().c_str(), real), nullptr);
    // 4080 bytes of directory: "/tesselbox" still fits in 4095, the state name not.
    const std::size_t target = 4080;
    std::size_t length = std::strlen(real);
    ASSERT_LT(length + 20, target);

    int fd = open(box.dir().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    // The sandbox cannot remove a tree deeper than a path can name; this can.
    struct tree_guard {
        std::string top, first;
        ~tree_guard() {
            if (first.empty()) return;
            int t = open(top.c_str(), O_RDONLY | O_DIRECTORY);
            remove_tree_at(t, first.c_str());
            close(t);
        }
    } guard{box.dir(), ""};
    while (length < target) {
        std::size_t n = std::min<std::size_t>(200, target - length - 1);
        if (target - length - 1 - n == 1) --n;  // never leave room for only an empty name
        std::string name(n, 'd');
        if (guard.first.empty()) guard.first = name;
        ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
        int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(next, 0);
        close(fd);
        fd = next;
        length += 1 + n;
    }
    ASSERT_EQ(length, target);
    const std::string program = read_file(built_exe());
    int out = openat(fd, "tesselbox", O_WRONLY | O_CREAT | O_EXCL, 0755);
    ASSERT_GE(out, 0);
    ASSERT_EQ(write(out, program.data(), program.size()), static_cast<ssize_t>(program.size()));
    close(out);

    const failing_save cases[] = {
        {{"status"}, fresh_status, "", 0},
        {{"start", "C1"}, "", "state: File name too long\n", 2},
        {{"wait"}, "", "state: File name too long\n", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(join(c.args));
        std::vector<std::string> argv = {"./tesselbox"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        expect_outcome(run_at("./tesselbox", argv, fd), c);
    }
    // Nothing was created beside the program, under any name.
    int listing = dup(fd);
    DIR* d = fdopendir(listing);
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            names.push_back(e->d_name);
        }
    }
    closedir(d);
    close(fd);
    EXPECT_EQ(names, std::vector<std::string>{"tesselbox"});
}

// With no program path at all the state file is looked for in the current
// directory. The kernel hands an empty argument vector over as one empty word; perl
// makes the call, strace watches the program that follows.
TEST(SpineLocation, EmptyArgumentVectorUsesTheCurrentDirectory) {
    REQUIRE_TOOL(perl, "perl");
    REQUIRE_TOOL(strace, "strace");
    sandbox box;
    make_dir(box.path("cwd"));
    int cwd = open(box.path("cwd").c_str(), O_RDONLY | O_DIRECTORY);
    run_result r;
    std::vector<std::string> opened =
        read_opens(strace, {perl, "-e", "exec {$ARGV[0]} ()", box.exe()}, cwd, r);
    close(cwd);
    EXPECT_TRUE(contains(opened, real_path(box.path("cwd")) + "/" + state_name))
        << "the current directory's state file was never looked up";
    EXPECT_EQ(r.out, help_text);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(box.entries(), (std::vector<std::string>{"cwd", "tesselbox"}));
}

}  // namespace
