// Drawing a variant: one SplitMix64 stream per level, tables first, then goals, and
// a start picked from every start that lies exactly the fixed level's fewest moves
// from the goal. Those starts are read off in one go: under the rule without a
// hidden part from the tap counts (the panel's change is the sum of the tapped rows,
// mod 3, whatever the order), under the others by one search backwards from the goal
// over every state a tap or a wait reads, with the rules' own steps.
#include "variant/variant.h"

#include <cstring>

#include "rules/rules.h"

namespace {

// Each fixed level's shortest solution as the solver finds it (tap 0..3, then wait,
// tried in that order); the solver's tests hold it to that.
constexpr const char* fixed_solutions[level_count] = {
    "013", "00112233", "00112233", "000101", "003133", "00101320", "000123"};

// SplitMix64 (Steele, Lea and Flood): a 64-bit counter stepped by the golden gamma,
// each value mixed by two multiply-xorshift rounds.
struct splitmix64 {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15u);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
        return z ^ (z >> 31);
    }
    // Uniform in 0..n-1: values below 2^64 mod n are drawn again, so every remainder
    // is equally likely.
    int below(std::uint64_t n) {
        std::uint64_t floor = (0 - n) % n;
        std::uint64_t x = next();
        while (x < floor) x = next();
        return static_cast<int>(x % n);
    }
};

constexpr int panels = 243;  // 3^5
constexpr int move_count = button_count + 1;  // the taps, then the wait
// After a goal fails, the next is tried on the same tables before they are drawn
// again: the moves between states depend on the tables alone.
constexpr int goals_per_tables = 16;

// Every state a tap or a wait reads: panel (base 3, cell 0 first), latent bit,
// last button + 1 (its parity follows from it) and streak (0 or 1 between taps).
constexpr int state_count = panels * 2 * 5 * 2;

int panel_index(const std::uint8_t* cells) {
    int v = 0;
    for (int c = 0; c < cell_count; ++c) v = v * 3 + cells[c];
    return v;
}

void panel_cells(int v, std::uint8_t* cells) {
    for (int c = cell_count - 1; c >= 0; --c, v /= 3) cells[c] = static_cast<std::uint8_t>(v % 3);
}

// The change, cell by cell mod 3, that brings panel `from` to `goal`, as a panel index.
int change_index(const std::uint8_t* goal, int from) {
    std::uint8_t cells[cell_count];
    panel_cells(from, cells);
    for (int c = 0; c < cell_count; ++c) cells[c] = static_cast<std::uint8_t>((goal[c] + 3 - cells[c]) % 3);
    return panel_index(cells);
}

int key_of(int panel, int latent, int last_button, int streak) {
    return ((panel * 2 + latent) * 5 + last_button + 1) * 2 + streak;
}

int key_of(const level_state& p) {
    return key_of(panel_index(p.panel), p.latent, p.last_button, p.streak);
}

// The moves between the states that some start can reach (any panel and latent bit,
// no tap before) under one pair of tables, and the moves into each of them (sorted
// by target) for walking them backwards. A path from a start never leaves them.
struct state_graph {
    std::int16_t next[state_count][move_count];
    std::uint8_t reachable[state_count];
    std::int16_t reached[state_count];
    int reached_count;
    std::int32_t into_start[state_count + 1];
    std::int16_t into[state_count * move_count];
    std::int8_t distance[state_count];  // -1: further than wanted
    std::int16_t queue[state_count];
};

level_state state_of(int k) {
    level_state p{};
    p.streak = k % 2;
    p.last_button = k / 2 % 5 - 1;
    p.last_parity = p.last_button < 0 ? -1 : p.last_button & 1;
    p.latent = k / 10 % 2;
    panel_cells(k / 20, p.panel);
    return p;
}

void build_moves(state_graph& g, const level_spec& s) {
    std::memset(g.reachable, 0, sizeof g.reachable);
    int count = 0;
    for (int panel = 0; panel < panels; ++panel) {
        for (int latent = 0; latent < 2; ++latent) {
            int k = key_of(panel, latent, -1, 0);
            g.reachable[k] = 1;
            g.reached[count++] = static_cast<std::int16_t>(k);
        }
    }
    for (int head = 0; head < count; ++head) {
        int k = g.reached[head];
        const level_state p = state_of(k);
        for (int m = 0; m < move_count; ++m) {
            level_state q = p;
            if (m < button_count) {
                step_tap(q, s, m);
            } else {
                step_wait(q, s);
            }
            int n = key_of(q);
            g.next[k][m] = static_cast<std::int16_t>(n);
            if (g.reachable[n] == 0) {
                g.reachable[n] = 1;
                g.reached[count++] = static_cast<std::int16_t>(n);
            }
        }
    }
    g.reached_count = count;

    std::memset(g.into_start, 0, sizeof g.into_start);
    for (int i = 0; i < count; ++i) {
        for (int m = 0; m < move_count; ++m) ++g.into_start[g.next[g.reached[i]][m] + 1];
    }
    for (int k = 0; k < state_count; ++k) g.into_start[k + 1] += g.into_start[k];
    std::int32_t fill[state_count];
    std::memcpy(fill, g.into_start, sizeof fill);
    for (int i = 0; i < count; ++i) {
        int k = g.reached[i];
        for (int m = 0; m < move_count; ++m) g.into[fill[g.next[k][m]]++] = static_cast<std::int16_t>(k);
    }
}

// The fewest moves from every state to a panel on `goal`, as far as `wanted`.
void search_back(state_graph& g, int goal, int wanted) {
    std::memset(g.distance, -1, sizeof g.distance);
    int tail = 0;
    for (int latent = 0; latent < 2; ++latent) {
        for (int last = -1; last < button_count; ++last) {
            for (int streak = 0; streak < 2; ++streak) {
                int k = key_of(goal, latent, last, streak);
                g.distance[k] = 0;
                g.queue[tail++] = static_cast<std::int16_t>(k);
            }
        }
    }
    for (int head = 0; head < tail; ++head) {
        int k = g.queue[head];
        // Breadth first: when the first state at `wanted` comes up, all are known.
        if (g.distance[k] >= wanted) break;
        for (int e = g.into_start[k]; e < g.into_start[k + 1]; ++e) {
            int before = g.into[e];
            if (g.distance[before] >= 0) continue;
            g.distance[before] = static_cast<std::int8_t>(g.distance[k] + 1);
            g.queue[tail++] = static_cast<std::int16_t>(before);
        }
    }
}

// Under table_a_only the fewest taps to each change of the panel: every way to tap
// each button 0, 1 or 2 times (three taps of one button change nothing, a wait
// nothing at all).
void fewest_taps(const level_spec& s, std::int8_t (&taps)[panels]) {
    std::memset(taps, -1, sizeof taps);
    for (int counts = 0; counts < 81; ++counts) {
        std::uint8_t change[cell_count] = {};
        int total = 0;
        for (int b = 0, c = counts; b < button_count; ++b, c /= 3) {
            total += c % 3;
            for (int i = 0; i < cell_count; ++i) change[i] = static_cast<std::uint8_t>((change[i] + c % 3 * s.table_a[b][i]) % 3);
        }
        int v = panel_index(change);
        if (taps[v] < 0 || total < taps[v]) taps[v] = static_cast<std::int8_t>(total);
    }
}

// Whether `moves` ('0'..'3' taps, 'w' waits) bring level `s` from the start
// (`panel`, `latent`) to its goal.
bool solves(const level_spec& s, const std::uint8_t* panel, int latent, const char* moves) {
    level_state p{};
    std::memcpy(p.panel, panel, cell_count);
    p.latent = latent;
    p.last_button = -1;
    p.last_parity = -1;
    for (const char* m = moves; *m != '\0'; ++m) {
        if (*m == 'w') {
            step_wait(p, s);
        } else {
            step_tap(p, s, *m - '0');
        }
    }
    return std::memcmp(p.panel, s.goal, cell_count) == 0;
}

void draw_table(splitmix64& rng, effect_row* table) {
    for (int b = 0; b < button_count; ++b) {
        // 1..31, never the all-zero row; bit 4 is cell 0.
        int bits = 1 + rng.below(31);
        for (int c = 0; c < cell_count; ++c) table[b][c] = static_cast<std::uint8_t>(bits >> (4 - c) & 1);
    }
}

void draw_level(std::uint64_t seed, int index, level_spec& out, effect_row (&tables)[2][button_count],
                state_graph& g) {
    const level_spec& fixed = fixed_level_at(index);
    out = fixed;
    out.table_a = tables[0];
    out.table_b = tables[1];
    const char* solution = fixed_solutions[index];
    const int wanted = static_cast<int>(std::strlen(solution));
    const bool without_hidden_part = fixed.rule == hidden_rule::table_a_only;
    // Eight moves without a hidden part are every button tapped twice, in any order:
    // exactly the fixed solution, whatever the tables.
    const bool must_differ = !(without_hidden_part && wanted == 2 * button_count);

    // Below 2^60 the seed leaves the top four bits to the level.
    splitmix64 rng{seed + (static_cast<std::uint64_t>(index) << 60)};
    for (;;) {
        draw_table(rng, tables[0]);
        draw_table(rng, tables[1]);
        if (!without_hidden_part && std::memcmp(tables[0], tables[1], sizeof tables[0]) == 0) continue;

        std::int8_t taps[panels];
        if (without_hidden_part) {
            fewest_taps(out, taps);
        } else {
            build_moves(g, out);
        }
        for (int attempt = 0; attempt < goals_per_tables; ++attempt) {
            for (int c = 0; c < cell_count; ++c) out.goal[c] = static_cast<std::uint8_t>(rng.below(3));
            int goal = panel_index(out.goal);
            if (!without_hidden_part) search_back(g, goal, wanted);

            // Every start at exactly the wanted distance, panel by panel, latent 0 first.
            struct start {
                std::uint8_t panel[cell_count];
                std::uint8_t latent;
            } starts[panels * 2];
            int count = 0;
            for (int panel = 0; panel < panels; ++panel) {
                for (int latent = 0; latent < 2; ++latent) {
                    int d = without_hidden_part ? taps[change_index(out.goal, panel)]
                                                : g.distance[key_of(panel, latent, -1, 0)];
                    if (d != wanted) continue;
                    start s{};
                    panel_cells(panel, s.panel);
                    if (must_differ && solves(out, s.panel, latent, solution)) continue;
                    s.latent = static_cast<std::uint8_t>(latent);
                    starts[count++] = s;
                }
            }
            if (count == 0) continue;
            const start& chosen = starts[rng.below(static_cast<std::uint64_t>(count))];
            std::memcpy(out.initial_panel, chosen.panel, cell_count);
            out.initial_latent = chosen.latent;
            return;
        }
    }
}

}  // namespace

bool read_seed(const char* text, std::size_t size, std::uint64_t& out) {
    if (size == 0 || size > 18 || text[0] == '0') return false;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + static_cast<std::uint64_t>(text[i] - '0');
    }
    out = v;
    return true;
}

bool build_variant(std::uint64_t seed, variant_catalogue& out) {
    if (!valid_seed(seed)) return false;
    state_graph g;
    for (int i = 0; i < level_count; ++i) draw_level(seed, i, out.levels[i], out.tables[i], g);
    return true;
}

const char* fixed_solution(int index) { return fixed_solutions[index]; }
