// The fewest taps and waits from a level's state to its goal, found by searching the
// whole hidden state a tap or a wait reads, with the program's own rules
// (apply_action). Used by the tests, the fuzz seeds and any report that needs the
// fewest moves; the program itself never searches.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "rules/action.h"
#include "state/record.h"

/// The moves (taps and waits, in order) of a shortest way from `from`, a state of
/// level `level`, to that level's goal: empty when the panel is already on it, none
/// when no way exists. The budget is not counted: the moves may be more than the
/// level has left. Moves are tried in the order tap 0..3, wait, so the answer is
/// the same on every run.
std::optional<std::vector<action>> fewest_moves(int level, const level_state& from);

/// The same from the level's start; every level has one.
std::vector<action> shortest_solution(int level);

/// The command line of an action: {"tap", "2"}, {"sense", "goal", "0"}, {"wait"}.
std::vector<std::string> command_words(const action& a);

/// The whole 100-point playthrough from a fresh record: for each level in order,
/// "start X" (not for C1), its shortest solution, "commit"; each element one
/// command line split into words.
std::vector<std::vector<std::string>> perfect_playthrough();
