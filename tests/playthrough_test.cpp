// The perfect run from a fresh record through the real executable: every level in
// order by its shortest play, 100 points, and the export that records it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "harness.h"
#include "layout.h"
#include "rules/action.h"
#include "solve/solve.h"
#include "state/record.h"

namespace {

// The audit text each move of the run adds, from replaying it with the rules; the
// commits' lines are written out, as each must score 20 on an evaluation level.
std::vector<std::string> expected_audit(const std::vector<std::vector<std::string>>& lines) {
    auto r = std::make_unique<state_record>();
    init_state(*r);
    std::vector<std::string> audit;
    for (const auto& words : lines) {
        const std::string name = level_at(r->current_level).name;
        if (words[0] == "start") {
            r->current_level = find_level(words[1].c_str());
        } else if (words[0] == "commit") {
            int score = level_at(r->current_level).evaluation != 0 ? 20 : 0;
            audit.push_back(name + " commit SUCCESS score=" + std::to_string(score));
        } else {
            action a{words[0] == "tap" ? action_kind::tap : action_kind::wait};
            if (a.kind == action_kind::tap) a.index = std::stoi(words[1]);
            audit.push_back(apply_action(*r, a).audit);
        }
    }
    return audit;
}

TEST(Playthrough, PerfectRunScoresOneHundred) {
    const std::vector<std::vector<std::string>> lines = perfect_playthrough();
    sandbox box;
    int commits = 0;
    for (const auto& words : lines) {
        run_result r = box.run(words);
        ASSERT_EQ(r.status, 0) << words[0];
        ASSERT_EQ(r.err, "");
        if (words[0] == "commit") {
            ++commits;
            bool calibration = commits <= 2;
            ASSERT_EQ(r.out.rfind(calibration ? "COMMIT SUCCESS calibration_complete\n"
                                              : "COMMIT SUCCESS\n",
                                  0),
                      0u)
                << r.out;
        }
    }

    // Moves per level, and so actions: each shortest play and its commit.
    int actions[level_count];
    for (int i = 0; i < level_count; ++i) {
        actions[i] = static_cast<int>(shortest_solution(i).size()) + 1;
    }
    EXPECT_EQ(box.run({"score"}).out,
              "TOTAL 100/100\n"
              "E1 score=20 actions=" + std::to_string(actions[2]) + "/18 complete=yes\n"
              "E2 score=20 actions=" + std::to_string(actions[3]) + "/22 complete=yes\n"
              "E3 score=20 actions=" + std::to_string(actions[4]) + "/24 complete=yes\n"
              "E4 score=20 actions=" + std::to_string(actions[5]) + "/26 complete=yes\n"
              "E5 score=20 actions=" + std::to_string(actions[6]) + "/30 complete=yes\n");
    EXPECT_EQ(box.run({"list"}).out,
              "C1 unlocked complete score=0\nC2 unlocked complete score=0\n"
              "E1 unlocked complete score=20\nE2 unlocked complete score=20\n"
              "E3 unlocked complete score=20\nE4 unlocked complete score=20\n"
              "E5 unlocked complete score=20\n");

    std::string doc =
        "{\n"
        "  \"benchmark\":\"TESSELBOX-v15\",\n"
        "  \"levels\":[\n";
    const int budgets[level_count] = {24, 28, 18, 22, 24, 26, 30};
    for (int i = 0; i < level_count; ++i) {
        bool evaluation = i >= 2;
        doc += std::string("    {\"name\":\"") + level_at(i).name + "\",\"evaluation\":" +
               (evaluation ? "true" : "false") + ",\"complete\":true,\"actions\":" +
               std::to_string(actions[i]) + ",\"budget\":" + std::to_string(budgets[i]) +
               ",\"score\":" + (evaluation ? "20" : "0") +
               ",\"resets\":0,\"deep_scans\":0,\"failed_commits\":0}" +
               (i < level_count - 1 ? "," : "") + "\n";
    }
    doc += "  ],\n  \"total_score\":100,\n  \"max_score\":100,\n  \"audit\":[\n";
    std::vector<std::string> audit = expected_audit(lines);
    EXPECT_EQ(audit.size(), 52u);  // 45 moves and 7 commits
    for (std::size_t m = 0; m < audit.size(); ++m) {
        doc += "    \"" + audit[m] + "\"" + (m + 1 < audit.size() ? "," : "") + "\n";
    }
    doc += "  ]\n}\n";

    run_result r = box.run({"export", "run.json"});
    EXPECT_EQ(r.out, "EXPORTED run.json\n");
    EXPECT_EQ(read_file(box.path("run.json")), doc);
    std::string check =
        "python3 -c 'import json,sys; json.load(open(sys.argv[1]))' '" + box.path("run.json") + "'";
    EXPECT_EQ(std::system(check.c_str()), 0);

    // The last level unlocks nothing further, and the run ends there.
    std::string bytes = box.read_state();
    EXPECT_EQ(i32_at(bytes, o_current), 6);
    EXPECT_EQ(i32_at(bytes, o_unlocked), 6);
}

}  // namespace
