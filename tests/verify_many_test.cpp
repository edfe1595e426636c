// The verifier given several exports at once: every line it prints names its file,
// and one status sums them up, MISMATCH over INVALID over UNPROVEN.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exports.h"
#include "harness.h"

namespace {

run_result verify(const sandbox& box, const std::vector<std::string>& files) {
    return box.run_as(TESSELBOX_VERIFY_EXE, "tesselbox-verify", files, box.dir());
}

// Each line of `text` after "name: ".
std::string prefixed(const std::string& name, const std::string& text) {
    std::string out;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start) + 1;
        out += name + ": " + text.substr(start, end - start);
        start = end;
    }
    return out;
}

TEST(VerifyMany, EveryLineNamesItsFileAndTheWorstStatusWins) {
    sandbox box;
    const std::string penalty = export_after(penalty_run());
    write_file(box.path("perfect.json"), export_after(perfect_run()));
    write_file(box.path("penalty.json"), penalty);
    write_file(box.path("full.json"), export_after(full_trail_run()));
    // Two lines of findings: the level's score and the total.
    write_file(box.path("forged.json"),
               replaced(replaced(penalty, "\"budget\":18,\"score\":14", "\"budget\":18,\"score\":20"),
                        "\"total_score\":30", "\"total_score\":36"));
    write_file(box.path("notes.json"), "TOTAL 30/100\n");

    // With both findings spelled out once, the rest against each file verified alone.
    run_result two = verify(box, {"perfect.json", "forged.json"});
    EXPECT_EQ(two.out,
              "perfect.json: VERIFIED total_score=100\n"
              "forged.json: MISMATCH level=E1 field=score claimed=20 replayed=14\n"
              "forged.json: MISMATCH field=total_score claimed=36 replayed=30\n");
    EXPECT_EQ(two.err, "");
    EXPECT_EQ(two.status, 1);

    struct many_case {
        std::vector<std::string> files;
        int status;
    };
    const many_case cases[] = {
        {{"perfect.json", "penalty.json"}, 0},
        {{"perfect.json", "full.json", "penalty.json"}, 3},
        {{"full.json", "notes.json"}, 2},
        {{"perfect.json", "missing.json"}, 2},
        {{"notes.json", "forged.json", "full.json"}, 1},
        {{"missing.json", "full.json", "forged.json"}, 1},
        {{"penalty.json", "penalty.json"}, 0},
    };
    for (const many_case& c : cases) {
        std::string label;
        for (const std::string& f : c.files) label += f + " ";
        SCOPED_TRACE(label);
        std::string out, err;
        for (const std::string& f : c.files) {
            run_result alone = verify(box, {f});
            out += prefixed(f, alone.out);
            // The error line of an unreadable file already starts with its name.
            err += alone.err;
        }
        run_result v = verify(box, c.files);
        EXPECT_EQ(v.out, out);
        EXPECT_EQ(v.err, err);
        EXPECT_EQ(v.status, c.status);
    }
    EXPECT_EQ(verify(box, {"perfect.json", "missing.json"}).err,
              "missing.json: No such file or directory\n");
}

// A line that agreed in one export is replayed again in the next: its text where
// the replay finds otherwise is still a MISMATCH, whichever export came first.
TEST(VerifyMany, ALineThatAgreedBeforeIsStillReplayed) {
    sandbox box;
    const std::string honest = export_after(full_trail_run());
    // The trail's texts, each with where it stands in the document.
    struct line {
        std::size_t at;
        std::string text;
    };
    std::vector<line> trail;
    for (std::size_t at = honest.find("\n    \"", honest.find("\"audit\":[")); at != std::string::npos;
         at = honest.find("\n    \"", at + 1)) {
        const std::size_t start = at + 6;
        trail.push_back({start, honest.substr(start, honest.find('"', start) - start)});
    }
    // An earlier line given the text of a later one with the same words and another
    // finding: a text the program wrote, where it did not write it.
    auto words = [](const std::string& t) { return t.substr(0, t.find(" -> ")); };
    std::string forged;
    std::size_t forged_line = 0;
    for (std::size_t i = 0; i < trail.size() && forged.empty(); ++i) {
        for (std::size_t j = i + 1; j < trail.size() && forged.empty(); ++j) {
            if (trail[j].text != trail[i].text && words(trail[j].text) == words(trail[i].text)) {
                forged = honest;
                forged.replace(trail[i].at, trail[i].text.size(), trail[j].text);
                forged_line = i + 1;
            }
        }
    }
    ASSERT_FALSE(forged.empty());
    write_file(box.path("honest.json"), honest);
    write_file(box.path("forged.json"), forged);

    const std::string alone = prefixed("forged.json", verify(box, {"forged.json"}).out);
    ASSERT_NE(alone.find("MISMATCH line=" + std::to_string(forged_line) + " "), std::string::npos) << alone;
    const std::string honest_out = prefixed("honest.json", verify(box, {"honest.json"}).out);
    EXPECT_EQ(verify(box, {"-j", "1", "honest.json", "forged.json", "honest.json"}).out,
              honest_out + alone + honest_out);
    EXPECT_EQ(verify(box, {"-j", "1", "forged.json", "honest.json", "forged.json"}).out,
              alone + honest_out + alone);
}

}  // namespace
