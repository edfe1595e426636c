// The fixed level catalogue: seven levels, their budgets, panels, goals, masks,
// hidden rules and effect tables. Constant data; the state file stores only each
// level's play state and relies on this table (its order and size) for the rest.
#pragma once

#include <cstdint>

inline constexpr int level_count = 7;
inline constexpr int evaluation_level_count = 5;
inline constexpr int max_total_score = 100;
inline constexpr int cell_count = 5;
inline constexpr int button_count = 4;

struct level_spec {
    char name[4];
    std::int32_t evaluation;  // non-zero: scored evaluation level
    std::int32_t budget;      // actions allowed since the last reset
    std::int32_t par;         // actions (commit included) a success may use at no cost
    std::uint8_t initial_panel[cell_count];
    std::uint8_t goal[cell_count];
    std::uint8_t panel_mask[cell_count];  // 1: shown in the status block
    std::uint8_t goal_mask[cell_count];
    std::int32_t rule;  // table-selection rule 0..4
    std::uint8_t initial_latent;
    std::uint8_t table_a[button_count][cell_count];  // row = button, column = cell
    std::uint8_t table_b[button_count][cell_count];
};

namespace tables {
// Effect tables shared between levels.
inline constexpr std::uint8_t P[button_count][cell_count] = {
    {1, 0, 1, 0, 0}, {0, 1, 0, 1, 0}, {0, 0, 1, 0, 1}, {1, 1, 0, 0, 1}};
inline constexpr std::uint8_t Q[button_count][cell_count] = {
    {0, 1, 1, 0, 0}, {1, 0, 0, 1, 1}, {0, 1, 0, 0, 1}, {1, 0, 1, 1, 0}};
inline constexpr std::uint8_t R[button_count][cell_count] = {
    {1, 0, 0, 1, 0}, {0, 1, 1, 0, 0}, {1, 0, 1, 0, 1}, {0, 1, 0, 1, 1}};
inline constexpr std::uint8_t S[button_count][cell_count] = {
    {0, 1, 0, 1, 0}, {1, 0, 1, 0, 1}, {0, 0, 1, 1, 1}, {1, 1, 0, 0, 0}};
}  // namespace tables

/// The level at `index` (0..6); the caller guarantees the range.
const level_spec& level_at(int index);

/// Index of the level named exactly `name` (case-sensitive), or -1 when none is.
int find_level(const char* name);
