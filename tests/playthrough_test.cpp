// The perfect run from a fresh record through the real executable: every level in
// order by a shortest play, 100 points, and the export that records it, all written
// out here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "layout.h"
#include "play.h"

namespace {

// The run's audit trail, which is also the run: each line names its level and the
// command that made it. The moves are shortest plays (3, 8, 8, 6, 6, 8 and 6 taps),
// so every evaluation level scores 20.
const std::vector<std::string> trail = {
    "C1 tap 0 -> tone=violet", "C1 tap 1 -> tone=violet", "C1 tap 3 -> tone=cyan",
    "C1 commit SUCCESS score=0",
    "C2 tap 0 -> tone=cyan",   "C2 tap 0 -> tone=cyan",   "C2 tap 1 -> tone=cyan",
    "C2 tap 1 -> tone=cyan",   "C2 tap 2 -> tone=cyan",   "C2 tap 2 -> tone=cyan",
    "C2 tap 3 -> tone=amber",  "C2 tap 3 -> tone=violet", "C2 commit SUCCESS score=0",
    "E1 tap 0 -> tone=amber",  "E1 tap 0 -> tone=amber",  "E1 tap 1 -> tone=amber",
    "E1 tap 1 -> tone=amber",  "E1 tap 2 -> tone=amber",  "E1 tap 2 -> tone=amber",
    "E1 tap 3 -> tone=violet", "E1 tap 3 -> tone=cyan",   "E1 commit SUCCESS score=20",
    "E2 tap 0 -> tone=cyan",   "E2 tap 0 -> tone=amber",  "E2 tap 0 -> tone=violet",
    "E2 tap 1 -> tone=violet", "E2 tap 0 -> tone=violet", "E2 tap 1 -> tone=violet",
    "E2 commit SUCCESS score=20",
    "E3 tap 0 -> tone=amber",  "E3 tap 0 -> tone=violet", "E3 tap 3 -> tone=cyan",
    "E3 tap 1 -> tone=cyan",   "E3 tap 3 -> tone=cyan",   "E3 tap 3 -> tone=amber",
    "E3 commit SUCCESS score=20",
    "E4 tap 0 -> tone=amber",  "E4 tap 0 -> tone=amber",  "E4 tap 1 -> tone=violet",
    "E4 tap 0 -> tone=violet", "E4 tap 1 -> tone=cyan",   "E4 tap 3 -> tone=violet",
    "E4 tap 2 -> tone=violet", "E4 tap 0 -> tone=violet", "E4 commit SUCCESS score=20",
    "E5 tap 0 -> tone=violet", "E5 tap 0 -> tone=violet", "E5 tap 0 -> tone=amber",
    "E5 tap 1 -> tone=violet", "E5 tap 2 -> tone=amber",  "E5 tap 3 -> tone=amber",
    "E5 commit SUCCESS score=20",
};

// The commands of the trail: a start before each level's first line (C1 is
// current from the start), then the words between the level's name and the result.
commands commands_of(const std::vector<std::string>& lines) {
    commands c;
    std::string level = "C1";
    for (const std::string& line : lines) {
        std::vector<std::string> w = words(line);
        if (w[0] != level) c.push_back({"start", level = w[0]});
        if (w[1] == "commit") {
            c.push_back({"commit"});
        } else {
            c.push_back({w[1], w[2]});
        }
    }
    return c;
}

const std::string levels =
    "    {\"name\":\"C1\",\"evaluation\":false,\"complete\":true,\"actions\":4,\"budget\":24,\"score\":0,\"resets\":0,\"deep_scans\":0,\"failed_commits\":0},\n"
    "    {\"name\":\"C2\",\"evaluation\":false,\"complete\":true,\"actions\":9,\"budget\":28,\"score\":0,\"resets\":0,\"deep_scans\":0,\"failed_commits\":0},\n"
    "    {\"name\":\"E1\",\"evaluation\":true,\"complete\":true,\"actions\":9,\"budget\":18,\"score\":20,\"resets\":0,\"deep_scans\":0,\"failed_commits\":0},\n"
    "    {\"name\":\"E2\",\"evaluation\":true,\"complete\":true,\"actions\":7,\"budget\":22,\"score\":20,\"resets\":0,\"deep_scans\":0,\"failed_commits\":0},\n"
    "    {\"name\":\"E3\",\"evaluation\":true,\"complete\":true,\"actions\":7,\"budget\":24,\"score\":20,\"resets\":0,\"deep_scans\":0,\"failed_commits\":0},\n"
    "    {\"name\":\"E4\",\"evaluation\":true,\"complete\":true,\"actions\":9,\"budget\":26,\"score\":20,\"resets\":0,\"deep_scans\":0,\"failed_commits\":0},\n"
    "    {\"name\":\"E5\",\"evaluation\":true,\"complete\":true,\"actions\":7,\"budget\":30,\"score\":20,\"resets\":0,\"deep_scans\":0,\"failed_commits\":0}\n";

TEST(Playthrough, PerfectRunScoresOneHundred) {
    const commands run = commands_of(trail);
    ASSERT_EQ(run.size(), 58u);  // 45 taps, six starts and seven commits
    sandbox box;
    int commits = 0;
    for (const auto& command : run) {
        run_result r = box.run(command);
        ASSERT_EQ(r.status, 0) << command[0];
        ASSERT_EQ(r.err, "");
        if (command[0] == "commit") {
            ++commits;
            bool calibration = commits <= 2;
            ASSERT_EQ(r.out.rfind(calibration ? "COMMIT SUCCESS calibration_complete\n"
                                              : "COMMIT SUCCESS\n",
                                  0),
                      0u)
                << r.out;
        }
    }

    EXPECT_EQ(box.run({"score"}).out,
              "TOTAL 100/100\n"
              "E1 score=20 actions=9/18 complete=yes\n"
              "E2 score=20 actions=7/22 complete=yes\n"
              "E3 score=20 actions=7/24 complete=yes\n"
              "E4 score=20 actions=9/26 complete=yes\n"
              "E5 score=20 actions=7/30 complete=yes\n");
    EXPECT_EQ(box.run({"list"}).out,
              "C1 unlocked complete score=0\nC2 unlocked complete score=0\n"
              "E1 unlocked complete score=20\nE2 unlocked complete score=20\n"
              "E3 unlocked complete score=20\nE4 unlocked complete score=20\n"
              "E5 unlocked complete score=20\n");

    std::string doc = "{\n  \"benchmark\":\"" + benchmark_name + "\",\n  \"levels\":[\n" + levels +
                      "  ],\n  \"total_score\":100,\n  \"max_score\":100,\n  \"audit\":[\n";
    for (std::size_t m = 0; m < trail.size(); ++m) {
        doc += "    \"" + trail[m] + "\"" + (m + 1 < trail.size() ? "," : "") + "\n";
    }
    doc += "  ]\n}\n";
    EXPECT_EQ(export_doc(box), doc);
    EXPECT_TRUE(json_parses(box.path("result.json")));

    // The last level unlocks nothing further, and the run ends there.
    std::string bytes = box.read_state();
    EXPECT_EQ(i32_at(bytes, o_current), 6);
    EXPECT_EQ(i32_at(bytes, o_unlocked), 6);
}

}  // namespace
