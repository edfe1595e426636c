// The shortest plays the solver finds, against the known fewest moves of each level.
#include <gtest/gtest.h>

#include <cstring>

#include "catalogue/catalogue.h"
#include "rules/rules.h"
#include "solver.h"

namespace {

// Replays `moves` with the rules on a fresh record and reports whether the panel
// ends on the goal.
bool reaches_goal(int index, const std::vector<std::string>& moves) {
    static state_record r;
    init_state(r);
    r.current_level = index;
    char audit[audit_text_size];
    for (const std::string& m : moves) {
        if (m == "wait") {
            play_wait(r, audit);
        } else {
            play_tap(r, m.back() - '0', audit);
        }
    }
    return std::memcmp(r.levels[index].panel, level_at(index).goal, cell_count) == 0;
}

}  // namespace

TEST(Solver, FewestMovesPerLevel) {
    const std::size_t fewest[level_count] = {3, 8, 8, 6, 6, 8, 6};
    for (int i = 0; i < level_count; ++i) {
        SCOPED_TRACE(level_at(i).name);
        std::vector<std::string> moves = shortest_solution(i);
        EXPECT_EQ(moves.size(), fewest[i]);
        EXPECT_TRUE(reaches_goal(i, moves));
        // With the commit, a shortest play of an evaluation level loses no points.
        if (level_at(i).evaluation != 0) {
            EXPECT_LE(static_cast<int>(moves.size()) + 1, level_at(i).par);
        }
    }
}

TEST(Solver, FirstCalibrationLevelIsTapsZeroOneThree) {
    EXPECT_EQ(shortest_solution(0), (std::vector<std::string>{"tap 0", "tap 1", "tap 3"}));
}

TEST(Solver, PlaythroughStartsEachLaterLevelAndCommitsEach) {
    std::vector<std::vector<std::string>> lines = perfect_playthrough();
    // 45 moves, six starts and seven commits.
    ASSERT_EQ(lines.size(), 58u);
    EXPECT_EQ(lines.front(), (std::vector<std::string>{"tap", "0"}));
    EXPECT_EQ(lines.back(), (std::vector<std::string>{"commit"}));
    std::vector<std::string> starts;
    int commits = 0;
    for (const auto& words : lines) {
        ASSERT_FALSE(words.empty());
        if (words[0] == "start") starts.push_back(words.at(1));
        commits += words[0] == "commit";
    }
    EXPECT_EQ(starts, (std::vector<std::string>{"C2", "E1", "E2", "E3", "E4", "E5"}));
    EXPECT_EQ(commits, 7);
}
