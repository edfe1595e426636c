// Breadth-first search over (panel, latent, last_button, last_parity, streak), the
// whole state a tap or wait reads. Moves are tried in the order tap 0..3, wait, so
// the answer is the same on every run.
#include "solver.h"

#include <cstring>
#include <sstream>
#include <stdexcept>

#include "catalogue/catalogue.h"
#include "rules/rules.h"
#include "state/record.h"

namespace {

// Panel in base 3, then latent (2), last_button + 1 (5), last_parity + 1 (3), streak (2).
constexpr int state_space = 243 * 2 * 5 * 3 * 2;

int key_of(const level_state& p) {
    int k = 0;
    for (int i = 0; i < cell_count; ++i) k = k * 3 + p.panel[i];
    k = k * 2 + p.latent;
    k = k * 5 + (p.last_button + 1);
    k = k * 3 + (p.last_parity + 1);
    k = k * 2 + p.streak;
    return k;
}

constexpr int move_count = button_count + 1;  // the taps, then wait

std::string move_text(int move) {
    return move < button_count ? "tap " + std::to_string(move) : "wait";
}

std::vector<std::string> split(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

}  // namespace

std::vector<std::string> shortest_solution(int index) {
    const level_spec& entry = level_at(index);
    // The record is large; one is enough, its current level rewritten per step.
    static state_record r;
    init_state(r);
    r.current_level = index;

    std::vector<int> parent(state_space, -1), via(state_space, -1);
    std::vector<level_state> seen(state_space);
    std::vector<bool> visited(state_space, false);
    std::vector<int> queue;

    level_state start = r.levels[index];
    int start_key = key_of(start);
    visited[start_key] = true;
    seen[start_key] = start;
    queue.push_back(start_key);

    char audit[audit_text_size];
    for (std::size_t head = 0; head < queue.size(); ++head) {
        int k = queue[head];
        if (std::memcmp(seen[k].panel, entry.goal, cell_count) == 0) {
            std::vector<std::string> path;
            for (int at = k; at != start_key; at = parent[at]) path.push_back(move_text(via[at]));
            return {path.rbegin(), path.rend()};
        }
        for (int move = 0; move < move_count; ++move) {
            r.levels[index] = seen[k];
            r.levels[index].actions = 0;  // never the gate's concern here
            if (move < button_count) {
                play_tap(r, move, audit);
            } else {
                play_wait(r, audit);
            }
            int next = key_of(r.levels[index]);
            if (visited[next]) continue;
            visited[next] = true;
            seen[next] = r.levels[index];
            parent[next] = k;
            via[next] = move;
            queue.push_back(next);
        }
    }
    throw std::logic_error("level " + std::to_string(index) + " has no way to its goal");
}

std::vector<std::vector<std::string>> perfect_playthrough() {
    std::vector<std::vector<std::string>> lines;
    for (int i = 0; i < level_count; ++i) {
        if (i > 0) lines.push_back({"start", level_at(i).name});
        for (const std::string& c : shortest_solution(i)) lines.push_back(split(c));
        lines.push_back({"commit"});
    }
    return lines;
}
