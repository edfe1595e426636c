// Reading an action from the command line and from the audit trail, and applying
// it: the gate, the play, and the texts it leaves (the audit line, the result line).
#include "rules/action.h"

#include <charconv>
#include <cstring>
#include <iterator>

#include "catalogue/catalogue.h"
#include "rules/rules.h"

namespace {

// The audit texts, one per action, as the trail shows them:
//   "%s tap %d -> tone=%s"  "%s wait -> tone=%s"  "%s sense %s %d"
//   "%s probe matches=%d"   "%s deep-scan"        "%s reset"
//   "%s commit FAIL band=%s"  "%s commit SUCCESS score=%d"
// Reading them back (read_audit_line) needs only the level name, the word and the
// arguments that come before any result.

// Builds a text from names, words and small numbers into a fixed buffer, cut as
// snprintf would cut it. Not printf: the verifier replays every line of thousands
// of exports, and formatting was most of what a replayed line cost.
class text_builder {
public:
    text_builder(char* out, std::size_t size) : out_(out), size_(size) { out_[0] = '\0'; }
    text_builder& operator<<(const char* text) {
        while (*text != '\0') put(*text++);
        return *this;
    }
    text_builder& operator<<(int v) {
        char digits[12];
        const char* end = std::to_chars(digits, std::end(digits), v).ptr;
        for (const char* d = digits; d != end; ++d) put(*d);
        return *this;
    }

private:
    void put(char c) {
        if (at_ + 1 >= size_) return;
        out_[at_++] = c;
        out_[at_] = '\0';
    }
    char* out_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// What a deep scan reveals: "panel=[a b c d e] goal=[a b c d e] latent=L prev=B".
void put_readout(text_builder& t, const level_state& p, const level_spec& s) {
    t << "panel=[" << p.panel[0] << " " << p.panel[1] << " " << p.panel[2] << " " << p.panel[3] << " "
      << p.panel[4] << "] goal=[" << s.goal[0] << " " << s.goal[1] << " " << s.goal[2] << " "
      << s.goal[3] << " " << s.goal[4] << "] latent=" << p.latent << " prev=" << p.last_button;
}

constexpr const char* sense_label(bool goal) { return goal ? "goal" : "panel"; }

// One word of an audit line: bytes, not a C string, so a NUL inside stays visible.
struct word {
    const char* data;
    std::size_t size;
    bool is(const char* text) const {
        return std::strlen(text) == size && std::memcmp(data, text, size) == 0;
    }
};

// Whether `w` is exactly one digit below `limit`.
bool digit_below(word w, int limit, int& out) {
    if (w.size != 1 || w.data[0] < '0' || w.data[0] >= '0' + limit) return false;
    out = w.data[0] - '0';
    return true;
}

void apply_allowed(state_record& r, const action& a, action_result& out) {
    const level_spec& s = current_spec(r);
    const level_state& p = current_state(r);
    switch (a.kind) {
        case action_kind::tap:
            play_tap(r, a.index);
            text_builder(out.audit, sizeof out.audit)
                << s.name << " tap " << a.index << " -> tone=" << tone_of(p.panel, p.latent);
            break;
        case action_kind::wait:
            play_wait(r);
            text_builder(out.audit, sizeof out.audit)
                << s.name << " wait -> tone=" << tone_of(p.panel, p.latent);
            break;
        case action_kind::sense: {
            int value = play_sense(r, a.goal, a.index);
            text_builder(out.line, sizeof out.line)
                << "SENSE " << sense_label(a.goal) << "[" << a.index << "]=" << value;
            text_builder(out.audit, sizeof out.audit)
                << s.name << " sense " << sense_label(a.goal) << " " << a.index;
            break;
        }
        case action_kind::probe: {
            int matches = play_probe(r);
            text_builder(out.line, sizeof out.line) << "PROBE matches=" << matches << "/"
                                                    << cell_count
                                                    << " band=" << band_of(cell_count - matches);
            text_builder(out.audit, sizeof out.audit) << s.name << " probe matches=" << matches;
            break;
        }
        case action_kind::deep_scan:
            play_deep_scan(r);
            put_readout(text_builder(out.line, sizeof out.line) << "DEEP ", p, s);
            text_builder(out.audit, sizeof out.audit) << s.name << " deep-scan";
            break;
        case action_kind::commit: {
            commit_outcome c = play_commit(r);
            out.line_after_save = true;
            if (c.success) {
                text_builder(out.line, sizeof out.line)
                    << "COMMIT SUCCESS" << (s.evaluation != 0 ? "" : " calibration_complete");
                text_builder(out.audit, sizeof out.audit)
                    << s.name << " commit SUCCESS score=" << c.score;
            } else {
                const char* band = band_of(c.mismatches);
                text_builder(out.line, sizeof out.line) << "COMMIT FAIL band=" << band;
                text_builder(out.audit, sizeof out.audit) << s.name << " commit FAIL band=" << band;
            }
            break;
        }
        case action_kind::reset:
            play_reset(r);
            text_builder(out.audit, sizeof out.audit) << s.name << " reset";
            break;
    }
}

}  // namespace

const char* read_command(action_kind kind, char** args, action& out) {
    out = action{kind};
    if (kind == action_kind::tap) {
        return parse_index(args[0], button_count, out.index) ? nullptr : "ERR button";
    }
    if (kind == action_kind::sense) {
        if (!parse_index(args[1], cell_count, out.index)) return "ERR slot";
        // Any word but "goal" senses the panel.
        out.goal = std::strcmp(args[0], "goal") == 0;
    }
    return nullptr;
}

bool read_audit_line(const char* text, std::size_t size, audited_action& out) {
    // The level name, the action word and up to two argument words, each ended by
    // a single space or by the end of the text.
    word words[4];
    std::size_t count = 0, start = 0;
    while (count < 4) {
        const void* space = std::memchr(text + start, ' ', size - start);
        std::size_t end = space != nullptr ? static_cast<const char*>(space) - text : size;
        words[count++] = word{text + start, end - start};
        if (space == nullptr) break;
        start = end + 1;
    }
    // A name with a NUL inside must not pass as the name before it.
    if (count < 2 || std::memchr(words[0].data, '\0', words[0].size) != nullptr) return false;
    char name[sizeof level_spec::name] = {};
    if (words[0].size >= sizeof name) return false;
    std::memcpy(name, words[0].data, words[0].size);
    out.level = find_level(name);
    if (out.level < 0) return false;

    const action_form* form = std::begin(action_forms);
    while (form != std::end(action_forms) && !words[1].is(form->word)) ++form;
    if (form == std::end(action_forms)) return false;
    out.act = action{form->kind};
    switch (out.act.kind) {
        case action_kind::tap:
            return count >= 3 && digit_below(words[2], button_count, out.act.index);
        case action_kind::sense:
            if (count < 4 || !(words[2].is("panel") || words[2].is("goal"))) return false;
            out.act.goal = words[2].is("goal");
            return digit_below(words[3], cell_count, out.act.index);
        default:
            return true;
    }
}

void deep_scan_readout(const level_state& p, const level_spec& s, char* out, std::size_t size) {
    text_builder t(out, size);
    put_readout(t, p, s);
}

action_result apply_action(state_record& r, const action& a) {
    action_result out;
    // Reset passes no gate: it reopens complete and exhausted levels alike.
    if (a.kind != action_kind::reset) {
        out.refusal = gate_refusal(action_gate(current_state(r), current_spec(r)));
        if (out.refusal != nullptr) return out;
    }
    apply_allowed(r, a, out);
    return out;
}

action_result apply_at(state_record& r, int level, const action& a) {
    if (const char* locked = select_level(r, level)) {
        action_result out;
        out.refusal = locked;
        return out;
    }
    return apply_action(r, a);
}
