// A variant game through the real program: the variant file's faults refused before
// anything changes and its valid forms read, the cache of the levels rebuilt when it
// is not the seed's, each seed playing its own levels the same way every time, and
// the fixed game left as it was where there is no variant file.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "harness.h"
#include "layout.h"
#include "play.h"
#include "variant_play.h"

namespace {

const ids root{0, 0};
const ids player{4242, 4242};
const ids stranger{4243, 4243};

// The C1 line of status: the level's start and goal.
std::string c1_shown(const sandbox& box) {
    run_result r = box.run({"status"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string second = r.out.substr(r.out.find('\n') + 1);
    return second.substr(0, second.find(" tone="));
}

// Every command's output in turn, with its status and standard error.
std::string transcript(const sandbox& box, const commands& lines) {
    std::string t;
    for (const auto& line : lines) {
        run_result r = box.run(line);
        t += line[0] + " -> " + std::to_string(r.status) + "\n" + r.out + r.err;
    }
    return t;
}

}  // namespace

// A variant file that is there and cannot be used stops every command but help with
// one line, before anything is read or written; none falls back to the fixed game.
TEST(VariantFile, FaultsStopEveryCommandButHelp) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to play as other users";
    using setup = std::function<void(const sandbox&)>;
    auto holding = [](const std::string& text) {
        return [text](const sandbox& box) { write_variant(box, text); };
    };
    struct fault {
        const char* what;
        setup make;
        const ids& who;
        int err;
    };
    const fault faults[] = {
        {"no seed (an empty file)", holding(""), root, EINVAL},
        {"an empty line", holding("\n"), root, EINVAL},
        {"0", holding("0\n"), root, EINVAL},
        {"19 digits", holding("1000000000000000000\n"), root, EINVAL},
        {"a plus sign", holding("+5\n"), root, EINVAL},
        {"a minus sign", holding("-5\n"), root, EINVAL},
        {"a leading zero", holding("012\n"), root, EINVAL},
        {"a blank before", holding(" 12\n"), root, EINVAL},
        {"trailing text", holding("12 x\n"), root, EINVAL},
        {"a second line", holding("12\n\n"), root, EINVAL},
        {"a carriage return", holding("12\r\n"), root, EINVAL},
        {"a directory", [](const sandbox& box) { make_dir(box.path(variant_name)); }, root, EISDIR},
        {"a FIFO",
         [](const sandbox& box) { ASSERT_EQ(mkfifo(box.path(variant_name).c_str(), 0644), 0); },
         root, ENOTSUP},
        // A link to nothing is a variant file that is there, not the fixed game.
        {"a link leading nowhere",
         [](const sandbox& box) { make_link(box.path("gone"), box.path(variant_name)); }, root,
         ENOENT},
        {"another user's file the player may not read",
         [](const sandbox& box) {
             write_variant(box, "12345\n");
             ASSERT_EQ(chown(box.path(variant_name).c_str(), stranger.uid, stranger.gid), 0);
             ASSERT_EQ(chmod(box.path(variant_name).c_str(), 0600), 0);
         },
         player, EACCES},
        {"another user's link in a sticky directory open to all",
         [](const sandbox& box) {
             ASSERT_EQ(chmod(box.dir().c_str(), 01777), 0);
             write_file(box.path("seed"), "12345\n");
             make_link(box.path("seed"), box.path(variant_name), stranger);
         },
         root, EACCES},
    };
    sandbox reference;
    const run_result help = reference.run({"help"});
    ASSERT_EQ(help.status, 0);
    const commands tried = {{"status"}, {"list"}, {"probe"},  {"tap", "0"},   {"wait"},
                            {"commit"}, {"reset"}, {"score"}, {"start", "C2"}, {"export", "out.json"}};
    for (const fault& f : faults) {
        SCOPED_TRACE(f.what);
        sandbox box;
        // A game already under way, which the player could save to.
        ASSERT_EQ(chmod(box.dir().c_str(), 0777), 0);
        play(box, {{"tap", "1"}});
        ASSERT_EQ(chmod(box.state_path().c_str(), 0666), 0);
        f.make(box);
        const std::string state = box.read_state();
        const std::vector<std::string> listing = box.entries();
        const std::string expected = "variant: " + std::string(std::strerror(f.err)) + "\n";
        for (const auto& line : tried) {
            std::vector<std::string> argv = {box.exe()};
            argv.insert(argv.end(), line.begin(), line.end());
            run_result r = run_user(f.who, box.exe(), argv, box.dir());
            EXPECT_EQ(r.err, expected) << line[0];
            EXPECT_EQ(r.out, "") << line[0];
            EXPECT_EQ(r.status, 2) << line[0];
        }
        EXPECT_EQ(box.read_state(), state);
        EXPECT_EQ(box.entries(), listing);
        run_result h = run_user(f.who, box.exe(), {box.exe(), "help"}, box.dir());
        EXPECT_EQ(h.out, help.out);
        EXPECT_EQ(h.err, "");
        EXPECT_EQ(h.status, 0);
    }
}

// The seed alone, with or without its newline, at either end of its range, also
// through a link the player may follow: the game plays that seed's levels, and its
// export names the seed as written.
TEST(VariantFile, ValidFormsAreRead) {
    struct form {
        const char* what;
        std::function<void(const sandbox&)> make;
        std::uint64_t seed;
    };
    const form forms[] = {
        {"digits alone", [](const sandbox& box) { write_variant(box, "12345"); }, 12345},
        {"digits and a newline", [](const sandbox& box) { write_variant(box, "12345\n"); }, 12345},
        {"the smallest seed", [](const sandbox& box) { write_variant(box, "1\n"); }, 1},
        {"the largest seed", [](const sandbox& box) { write_variant(box, "999999999999999999\n"); },
         max_seed},
        {"the player's own link",
         [](const sandbox& box) {
             write_file(box.path("seed"), "12345\n");
             make_link(box.path("seed"), box.path(variant_name));
         },
         12345},
    };
    sandbox fixed;
    const std::string fixed_c1 = c1_shown(fixed);
    for (const form& f : forms) {
        SCOPED_TRACE(f.what);
        sandbox box;
        f.make(box);
        const std::string seed = std::to_string(f.seed);
        EXPECT_EQ(c1_shown(box), variant_start_shown(f.seed, 0));
        EXPECT_NE(c1_shown(box), fixed_c1);
        const std::string doc = export_doc(box);
        EXPECT_EQ(doc.substr(0, doc.find("\"levels\"")),
                  "{\n  \"benchmark\":\"" + benchmark_name + "\",\n  \"variant\":\"" + seed + "\",\n  ");
    }
}

// The levels kept beside the variant file are the program's own shortcut: a cache
// that is not exactly the seed's is rebuilt, and the game plays the seed's levels.
TEST(VariantCache, NotTheSeedsIsRebuilt) {
    const std::uint64_t seed = 12345, other = 777;
    ASSERT_NE(variant_start_shown(seed, 0), variant_start_shown(other, 0));
    sandbox good, foreign;
    write_variant(good, std::to_string(seed) + "\n");
    write_variant(foreign, std::to_string(other) + "\n");
    ASSERT_EQ(c1_shown(good), variant_start_shown(seed, 0));
    ASSERT_EQ(c1_shown(foreign), variant_start_shown(other, 0));
    const std::string cache = read_file(good.path(variant_cache));
    ASSERT_FALSE(cache.empty());

    // C1's first cell, after the tag and the seed: still a cell's value, so only the
    // check over the whole can tell.
    std::string flipped = cache;
    flipped[16] = static_cast<char>('\0' + (flipped[16] + 1) % 3);
    const struct {
        const char* what;
        std::string bytes;
    } damaged[] = {
        {"another seed's", read_file(foreign.path(variant_cache))},
        {"a byte changed", flipped},
        {"cut short", cache.substr(0, cache.size() - 1)},
        {"a byte more", cache + '\0'},
        {"empty", ""},
    };
    for (const auto& d : damaged) {
        SCOPED_TRACE(d.what);
        sandbox box;
        write_variant(box, std::to_string(seed) + "\n");
        write_file(box.path(variant_cache), d.bytes);
        EXPECT_EQ(c1_shown(box), variant_start_shown(seed, 0));
        EXPECT_EQ(read_file(box.path(variant_cache)), cache);
        play(box, variant_playthrough(seed));
        EXPECT_EQ(box.run({"score"}).out.substr(0, 13), "TOTAL 100/100");
    }
}

// A game whose directory cannot be opened a second time to look for its variant file
// (no descriptor to spare) refuses, rather than show the fixed levels; without a
// variant file the fixed game knows no variant error.
TEST(VariantFile, ADirectoryThatCannotBeSearchedIsNoFixedGame) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "a sanitized build needs more descriptors to load its libraries";
#endif
    sandbox variant, fixed;
    write_variant(variant, "424242\n");
    ASSERT_EQ(variant.run({"tap", "0"}).status, 0);
    ASSERT_EQ(fixed.run({"tap", "0"}).status, 0);
    run_options few;
    few.before_exec = [] {
        rlimit five{5, 5};
        setrlimit(RLIMIT_NOFILE, &five);
    };
    run_result v = run_process(variant.exe(), {variant.exe(), "status"}, variant.dir(), few);
    EXPECT_EQ(v.out, "");
    EXPECT_EQ(v.err, "variant: " + std::string(std::strerror(EMFILE)) + "\n");
    EXPECT_EQ(v.status, 2);
    // The fixed game reads as before with so few descriptors: no variant error.
    run_result f = run_process(fixed.exe(), {fixed.exe(), "status"}, fixed.dir(), few);
    EXPECT_EQ(f.out.rfind("level=C1 kind=calibration", 0), 0u) << f.out;
    EXPECT_EQ(f.err, "");
    EXPECT_EQ(f.status, 0);
}

// Each seed plays its own levels, and the same seed the same game every time: the
// same outputs, state and export.
TEST(VariantGame, SeedsPlayTheirOwnLevelsTheSameEveryTime) {
    const std::uint64_t seeds[] = {12345, 12345, 987654321};
    std::vector<std::string> played, states, exports;
    std::vector<std::vector<std::string>> starts;
    for (std::uint64_t seed : seeds) {
        sandbox box;
        write_variant(box, std::to_string(seed) + "\n");
        // Each level's status as it is started, on the way to full score.
        commands c;
        std::vector<std::string> shown;
        for (const auto& line : variant_playthrough(seed)) {
            c.push_back(line);
            if (line[0] == "start") c.push_back({"status"});
        }
        played.push_back(transcript(box, c));
        states.push_back(box.read_state());
        exports.push_back(export_doc(box));
        EXPECT_EQ(box.run({"score"}).out.substr(0, 13), "TOTAL 100/100");
    }
    EXPECT_EQ(played[0], played[1]);
    EXPECT_EQ(states[0], states[1]);
    EXPECT_EQ(exports[0], exports[1]);
    EXPECT_NE(played[0], played[2]);
    EXPECT_NE(states[0], states[2]);
    EXPECT_NE(exports[0], exports[2]);
    // Shown from the first command: C1's start.
    sandbox a, b;
    write_variant(a, "12345\n");
    write_variant(b, "987654321\n");
    EXPECT_NE(c1_shown(a), c1_shown(b));
}

// Without a variant file the game is the fixed one (its outputs are pinned by the
// play and export tests): no cache is made, the export has no variant member, and a
// cache left beside it, or a variant game's record, changes nothing.
TEST(VariantGame, FixedGameWithoutAVariantFile) {
    const commands session = {{"status"}, {"tap", "1"}, {"probe"}, {"score"}, {"list"}};
    sandbox plain;
    const std::string expected = transcript(plain, session);
    EXPECT_EQ(plain.entries(), (std::vector<std::string>{state_name, "tesselbox"}));
    const std::string doc = export_doc(plain);
    EXPECT_EQ(doc.substr(0, doc.find("\"levels\"")), "{\n  \"benchmark\":\"" + benchmark_name + "\",\n  ");

    // A cache left from a variant game whose variant file is gone.
    sandbox left;
    write_variant(left, "12345\n");
    ASSERT_EQ(c1_shown(left), variant_start_shown(12345, 0));
    ASSERT_EQ(unlink(left.path(variant_name).c_str()), 0);
    ASSERT_FALSE(left.state_exists());
    const std::string cache = read_file(left.path(variant_cache));
    EXPECT_EQ(transcript(left, session), expected);
    EXPECT_EQ(left.read_state(), plain.read_state());
    EXPECT_EQ(read_file(left.path(variant_cache)), cache);
    EXPECT_EQ(export_doc(left), doc);
}
