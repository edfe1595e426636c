// The readouts a player sees and the gate every action passes.
#include "rules/rules.h"

const char* tone_of(const std::uint8_t* panel, std::int32_t latent) {
    static const char* const tones[3] = {"amber", "cyan", "violet"};
    // Cells 1 and 3 never count; cell 2 counts twice. Valid latent bits are 0 or 1.
    long s = panel[0] + 2L * panel[2] + panel[4] + latent;
    long m = s % 3;
    if (m < 0) m += 3;
    return tones[m];
}

int mismatch_count(const std::uint8_t* panel, const std::uint8_t* goal) {
    int n = 0;
    for (int i = 0; i < cell_count; ++i) n += panel[i] != goal[i];
    return n;
}

const char* band_of(int count) {
    if (count <= 1) return "near";
    if (count <= 3) return "mid";
    return "far";
}

gate_verdict action_gate(const level_state& p, const level_spec& s) {
    if (p.complete != 0) return gate_verdict::level_complete;
    if (p.actions < s.budget) return gate_verdict::allowed;
    return gate_verdict::budget_exhausted;
}

const char* gate_refusal(gate_verdict v) {
    switch (v) {
        case gate_verdict::level_complete: return "ERR level_complete";
        case gate_verdict::budget_exhausted: return "ERR action_budget_exhausted";
        case gate_verdict::allowed: break;
    }
    return nullptr;
}
