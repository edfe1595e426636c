// The seven levels in their fixed order: two calibration levels, five scored ones.
#include "catalogue/catalogue.h"

#include <cstring>

namespace {


constexpr level_spec make_level(const char (&name)[3], int evaluation, int budget, int par,
                                int rule, int latent, const std::uint8_t (&panel)[5],
                                const std::uint8_t (&goal)[5], const std::uint8_t (&panel_mask)[5],
                                const std::uint8_t (&goal_mask)[5],
                                const std::uint8_t (&a)[button_count][cell_count],
                                const std::uint8_t (&b)[button_count][cell_count]) {
    level_spec s{};
    s.name[0] = name[0];
    s.name[1] = name[1];
    s.evaluation = evaluation;
    s.budget = budget;
    s.par = par;
    s.rule = rule;
    s.initial_latent = static_cast<std::uint8_t>(latent);
    for (int i = 0; i < cell_count; ++i) {
        s.initial_panel[i] = panel[i];
        s.goal[i] = goal[i];
        s.panel_mask[i] = panel_mask[i];
        s.goal_mask[i] = goal_mask[i];
    }
    for (int btn = 0; btn < button_count; ++btn) {
        for (int i = 0; i < cell_count; ++i) {
            s.table_a[btn][i] = a[btn][i];
            s.table_b[btn][i] = b[btn][i];
        }
    }
    return s;
}

using cells = std::uint8_t[5];
constexpr cells all_shown = {1, 1, 1, 1, 1};
constexpr cells panel_hidden_1_3 = {1, 0, 1, 0, 1};
constexpr cells goal_hidden_0_3 = {0, 1, 1, 0, 1};

using namespace tables;

// name, evaluation, budget, par, rule, initial latent, initial panel, goal, masks, tables.
constexpr level_spec catalogue[level_count] = {
    make_level("C1", 0, 24, 0, 0, 0, {0, 1, 2, 0, 1}, {2, 0, 0, 1, 2}, all_shown, all_shown, P, Q),
    make_level("C2", 0, 28, 0, 0, 0, {2, 0, 1, 2, 0}, {0, 1, 2, 1, 1}, panel_hidden_1_3,
               goal_hidden_0_3, P, Q),
    make_level("E1", 1, 18, 13, 0, 0, {1, 2, 0, 1, 2}, {2, 0, 1, 0, 0}, panel_hidden_1_3,
               goal_hidden_0_3, P, Q),
    make_level("E2", 1, 22, 11, 1, 0, {0, 2, 1, 0, 2}, {2, 0, 2, 2, 2}, panel_hidden_1_3,
               goal_hidden_0_3, P, Q),
    make_level("E3", 1, 24, 11, 2, 1, {2, 1, 0, 2, 1}, {2, 2, 1, 2, 2}, panel_hidden_1_3,
               goal_hidden_0_3, P, Q),
    make_level("E4", 1, 26, 13, 3, 0, {1, 0, 2, 1, 0}, {2, 0, 2, 1, 2}, panel_hidden_1_3,
               goal_hidden_0_3, R, S),
    make_level("E5", 1, 30, 11, 4, 0, {2, 0, 2, 0, 1}, {1, 1, 2, 1, 0}, panel_hidden_1_3,
               goal_hidden_0_3, R, Q),
};

}  // namespace

const level_spec& level_at(int index) { return catalogue[index]; }

int find_level(const char* name) {
    for (int i = 0; i < level_count; ++i) {
        if (std::strcmp(name, catalogue[i].name) == 0) return i;
    }
    return -1;
}
