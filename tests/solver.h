// Shortest plays of the levels, found by searching the whole hidden state of a level
// with the program's own rules, so tests can drive perfect runs without hard-coding
// them.
#pragma once

#include <string>
#include <vector>

// Commands ("tap 0", "wait", ...) of a shortest path from level `index`'s start to its goal.
std::vector<std::string> shortest_solution(int index);

// The whole 100-point playthrough from a fresh record: for each level in order, "start X" (not for
// C1), its shortest solution, "commit". Each element is one command line split into words.
std::vector<std::vector<std::string>> perfect_playthrough();
