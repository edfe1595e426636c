// The status block and the three commands that only read: list, score, status.
#include "output/output.h"
#include "rules/rules.h"

// Both arrays must hold cell_count entries. Values 1 3 0 4 2 under mask 1 0 1 0 1 print as [1 ? 0
// ? 2].
void print_cells(text_sink& out, const std::uint8_t* values, const std::uint8_t* mask) {
    put(out, "[");
    for (int i = 0; i < cell_count; ++i) {
        if (i > 0) put(out, " ");
        if (mask[i] != 0) {
            put(out, "%d", values[i]);
        } else {
            put(out, "?");
        }
    }
    put(out, "]");
}

// r.current_level must be a valid index into r.levels, since it is used here without a check.
void print_status(text_sink& out, const state_record& r) {
    const level_spec& s = level_at(r.current_level);
    const level_state& p = r.levels[r.current_level];
    put(out, "level=%s kind=%s actions=%d/%d complete=%s\n", s.name,
        s.evaluation != 0 ? "evaluation" : "calibration", p.actions, s.budget,
        p.complete != 0 ? "yes" : "no");
    put(out, "panel=");
    print_cells(out, p.panel, s.panel_mask);
    put(out, " goal=");
    print_cells(out, s.goal, s.goal_mask);
    // tone_of gets the whole panel, masked cells included, and the latent state, so the tone can
    // depend on values the lines above show only as "?".
    put(out, " tone=%s\n", tone_of(p.panel, p.latent));
    if (s.evaluation != 0) {
        put(out, "resets=%d deep_scans=%d failed_commits=%d score=%d\n", p.resets, p.deep_scans,
            p.failed_commits, p.score);
    }
}

void print_list(text_sink& out, const state_record& r) {
    for (int i = 0; i < level_count; ++i) {
        // unlocked_through is inclusive: at 2, levels 0 to 2 read unlocked and later ones locked.
        put(out, "%s %s %s score=%d\n", level_at(i).name,
            r.unlocked_through >= i ? "unlocked" : "locked",
            r.levels[i].complete != 0 ? "complete" : "open", r.levels[i].score);
    }
}

void print_score(text_sink& out, const state_record& r) {
    // The total comes from total_score, not from adding up the lines below, which leave out
    // calibration levels.
    put(out, "TOTAL %d/%d\n", total_score(r), max_total_score);
    for (int i = 0; i < level_count; ++i) {
        const level_spec& s = level_at(i);
        if (s.evaluation == 0) continue;
        const level_state& p = r.levels[i];
        put(out, "%s score=%d actions=%d/%d complete=%s\n", s.name, p.score, p.actions, s.budget,
            p.complete != 0 ? "yes" : "no");
    }
}
