// Verifies an export in four steps: its shape, its trail read as actions, the
// replay of those actions with the program's own apply_at (rules/action.h), which
// makes each line's level current as `start` would and asks the gate as the command
// would, comparing each text it produces with the line byte for byte; then every
// claimed member against the replayed record. Nothing of the rules lives here.
#include "verify/verify.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalogue/catalogue.h"
#include "rules/action.h"
#include "rules/rules.h"
#include "state/record.h"
#include "version.h"

namespace {

using json = nlohmann::json;

constexpr const char benchmark_name[] = TESSELBOX_BENCHMARK_NAME;

constexpr const char* top_members[] = {"benchmark", "levels", "total_score", "max_score",
                                       "audit"};

// The members of each level after its name, in the document's order, with what the
// replay says they must be. A full trail may have dropped later actions, so only
// the catalogue's own figures can still be held against it.
struct level_member {
    const char* name;
    bool flag;           // a boolean; the others are integers
    bool on_full_trail;  // still checked when the trail may have been cut
    long long (*replayed)(const level_state& p, const level_spec& s);
};
using played = const level_state&;
using entry = const level_spec&;
constexpr level_member level_members[] = {
    {"evaluation", true, true, [](played, entry s) -> long long { return s.evaluation != 0; }},
    {"complete", true, false, [](played p, entry) -> long long { return p.complete != 0; }},
    {"actions", false, false, [](played p, entry) -> long long { return p.actions; }},
    {"budget", false, true, [](played, entry s) -> long long { return s.budget; }},
    {"score", false, false, [](played p, entry) -> long long { return p.score; }},
    {"resets", false, false, [](played p, entry) -> long long { return p.resets; }},
    {"deep_scans", false, false, [](played p, entry) -> long long { return p.deep_scans; }},
    {"failed_commits", false, false, [](played p, entry) -> long long { return p.failed_commits; }},
};

// The same for the document's totals.
struct total_member {
    const char* name;
    bool on_full_trail;
    long long (*replayed)(const state_record& r);
};
constexpr total_member total_members[] = {
    {"total_score", false, [](const state_record& r) -> long long { return total_score(r); }},
    {"max_score", true, [](const state_record&) -> long long { return max_total_score; }},
};

void put_quoted(text_sink& out, const std::string& text) {
    std::string shown = escaped(text);
    put_bytes(out, "\"", 1);
    put_bytes(out, shown.data(), shown.size());
    put_bytes(out, "\"", 1);
}

bool invalid_shape(text_sink& out, const std::string& where) {
    put(out, "INVALID not an export document: %s\n", where.c_str());
    return false;
}

bool invalid_member(text_sink& out, const char* what, const std::string& key,
                    const std::string& in) {
    put(out, "INVALID not an export document: %s member ", what);
    put_quoted(out, key);
    if (!in.empty()) put(out, " in %s", in.c_str());
    put(out, "\n");
    return false;
}

// The first member of `object` whose name `known` does not accept, or nullptr.
template <typename Known>
const std::string* unknown_member(const json& object, Known known) {
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!known(it.key())) return &it.key();
    }
    return nullptr;
}

bool top_member(const std::string& key) {
    for (const char* k : top_members) {
        if (key == k) return true;
    }
    return false;
}

bool level_member_name(const std::string& key) {
    if (key == "name") return true;
    for (const level_member& m : level_members) {
        if (key == m.name) return true;
    }
    return false;
}

bool is_integer(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_number_integer();
}

bool is_boolean(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_boolean();
}

bool same_value(const json& claimed, long long replayed) {
    if (claimed.is_number_unsigned()) {
        return replayed >= 0 && claimed.get<std::uint64_t>() == static_cast<std::uint64_t>(replayed);
    }
    return claimed.get<std::int64_t>() == replayed;
}

// Compares one claimed integer member; reports and counts a difference.
void check_number(text_sink& out, int& mismatches, const char* level, const char* field,
                  const json& claimed, long long replayed) {
    if (same_value(claimed, replayed)) return;
    ++mismatches;
    put(out, "MISMATCH ");
    if (level != nullptr) put(out, "level=%s ", level);
    put(out, "field=%s claimed=%s replayed=%lld\n", field, claimed.dump().c_str(), replayed);
}

void check_flag(text_sink& out, int& mismatches, const char* level, const char* field,
                const json& claimed, bool replayed) {
    if (claimed.get<bool>() == replayed) return;
    ++mismatches;
    put(out, "MISMATCH level=%s field=%s claimed=%s replayed=%s\n", level, field,
        claimed.get<bool>() ? "true" : "false", replayed ? "true" : "false");
}

// The library's own builder of documents, refusing a repeated member: one would let
// two readers see two different documents, so the first one found is remembered.
// (The library's parse callback could watch for it too, at a call per value.)
class strict_builder : public nlohmann::detail::json_sax_dom_parser<json> {
public:
    strict_builder(json& doc, std::string& repeated)
        : json_sax_dom_parser(doc, false), repeated_(repeated) {}
    bool start_object(std::size_t n) {
        open_objects_.emplace_back();
        return json_sax_dom_parser::start_object(n);
    }
    bool end_object() {
        if (!open_objects_.empty()) open_objects_.pop_back();
        return json_sax_dom_parser::end_object();
    }
    bool key(std::string& k) {
        if (repeated_.empty() && !open_objects_.empty() && !open_objects_.back().insert(k).second) {
            repeated_ = k;
        }
        return json_sax_dom_parser::key(k);
    }

private:
    std::vector<std::set<std::string>> open_objects_;
    std::string& repeated_;
};

json parse_document(const char* data, std::size_t size, std::string& repeated) {
    json doc;
    strict_builder builder(doc, repeated);
    if (!json::sax_parse(data, data + size, &builder, json::input_format_t::json, true)) {
        return json(json::value_t::discarded);
    }
    return doc;
}

// Step 1, the shape: every member present, of its type, none unknown or repeated,
// the seven levels in catalogue order. Reports the first fault and returns false.
bool check_shape(const json& doc, const std::string& repeated, text_sink& out) {
    if (!doc.is_object()) return invalid_shape(out, "document");
    if (!repeated.empty()) return invalid_member(out, "repeated", repeated, "");
    if (const std::string* k = unknown_member(doc, top_member)) {
        return invalid_member(out, "unknown", *k, "");
    }
    auto bench = doc.find("benchmark");
    if (bench == doc.end() || !bench->is_string()) return invalid_shape(out, "benchmark");
    if (*bench != benchmark_name) {
        put(out, "INVALID unknown benchmark ");
        put_quoted(out, bench->get<std::string>());
        put(out, "\n");
        return false;
    }
    auto levels = doc.find("levels");
    if (levels == doc.end() || !levels->is_array() || levels->size() != level_count) {
        return invalid_shape(out, "levels");
    }
    for (int i = 0; i < level_count; ++i) {
        const json& l = (*levels)[static_cast<std::size_t>(i)];
        std::string where = "levels[" + std::to_string(i) + "]";
        if (!l.is_object()) return invalid_shape(out, where);
        if (const std::string* k = unknown_member(l, level_member_name)) {
            return invalid_member(out, "unknown", *k, where);
        }
        auto name = l.find("name");
        if (name == l.end() || *name != level_at(i).name) {
            return invalid_shape(out, where + ".name");
        }
        for (const level_member& m : level_members) {
            if (!(m.flag ? is_boolean(l, m.name) : is_integer(l, m.name))) {
                return invalid_shape(out, where + "." + m.name);
            }
        }
    }
    for (const total_member& m : total_members) {
        if (!is_integer(doc, m.name)) return invalid_shape(out, m.name);
    }
    auto audit = doc.find("audit");
    if (audit == doc.end() || !audit->is_array()) return invalid_shape(out, "audit");
    if (audit->size() > static_cast<std::size_t>(audit_capacity)) {
        put(out, "INVALID audit holds more than %d entries\n", audit_capacity);
        return false;
    }
    return true;
}

// Step 2, the trail: each line names a level and an action.
bool read_trail(const json& audit, std::vector<audited_action>& actions, text_sink& out) {
    actions.resize(audit.size());
    for (std::size_t k = 0; k < audit.size(); ++k) {
        const json& line = audit[k];
        if (!line.is_string()) {
            return invalid_shape(out, "audit line=" + std::to_string(k + 1));
        }
        const std::string& text = line.get_ref<const std::string&>();
        if (!read_audit_line(text.data(), text.size(), actions[k])) {
            put(out, "INVALID audit line=%zu unreadable\n", k + 1);
            return false;
        }
    }
    return true;
}

// Step 3, the replay, line by line from a new player's record, each line against
// the text the program would have written (or its refusal). Returns the mismatches.
int replay_trail(const json& audit, const std::vector<audited_action>& actions, state_record& r,
                 text_sink& out, replay_watcher* watch) {
    int mismatches = 0;
    init_header(r);
    for (std::size_t k = 0; k < actions.size(); ++k) {
        const std::string& claimed = audit[k].get_ref<const std::string&>();
        action_result done = apply_at(r, actions[k].level, actions[k].act);
        const char* replayed = done.refusal != nullptr ? done.refusal : done.audit;
        bool agrees = claimed == replayed;
        if (watch != nullptr) watch->line({k + 1, claimed, actions[k], replayed, agrees, r});
        if (agrees) continue;
        ++mismatches;
        put(out, "MISMATCH line=%zu claimed=", k + 1);
        put_quoted(out, claimed);
        put(out, " replayed=");
        put_quoted(out, replayed);
        put(out, "\n");
    }
    return mismatches;
}

// Step 4, the comparison of every claimed member with the replayed record.
int compare_members(const json& doc, const state_record& r, bool cut, text_sink& out) {
    int mismatches = 0;
    for (int i = 0; i < level_count; ++i) {
        const level_spec& s = level_at(i);
        const json& l = doc["levels"][static_cast<std::size_t>(i)];
        for (const level_member& m : level_members) {
            if (cut && !m.on_full_trail) continue;
            long long replayed = m.replayed(r.levels[i], s);
            if (m.flag) {
                check_flag(out, mismatches, s.name, m.name, l[m.name], replayed != 0);
            } else {
                check_number(out, mismatches, s.name, m.name, l[m.name], replayed);
            }
        }
    }
    for (const total_member& m : total_members) {
        if (cut && !m.on_full_trail) continue;
        check_number(out, mismatches, nullptr, m.name, doc[m.name], m.replayed(r));
    }
    return mismatches;
}

int verify(const char* data, std::size_t size, text_sink& out, replay_watcher* watch) {
    std::string repeated;
    json doc = parse_document(data, size, repeated);
    if (doc.is_discarded()) {
        put(out, "INVALID not JSON\n");
        return verify_invalid;
    }
    // The whole shape first, so a document that is not an export reports nothing else.
    std::vector<audited_action> actions;
    if (!check_shape(doc, repeated, out) || !read_trail(doc["audit"], actions, out)) {
        return verify_invalid;
    }
    // One record for every document: the replay never writes its trail, so only
    // the header needs to start afresh (replay_trail's init_header).
    static const std::unique_ptr<state_record> r = std::make_unique<state_record>();
    int mismatches = replay_trail(doc["audit"], actions, *r, out, watch);
    if (watch != nullptr) watch->replayed(*r);
    bool cut = actions.size() == static_cast<std::size_t>(audit_capacity);
    mismatches += compare_members(doc, *r, cut, out);

    if (cut) {
        put(out, "UNPROVEN audit holds %d entries and may have been cut: final counters not checked\n",
            audit_capacity);
        return mismatches > 0 ? verify_mismatch : verify_unproven;
    }
    if (mismatches > 0) return verify_mismatch;
    put(out, "VERIFIED total_score=%d\n", total_score(*r));
    return verify_ok;
}

}  // namespace

std::string escaped(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c > 0x7e) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

int verify_document(const char* data, std::size_t size, text_sink& out, replay_watcher* watch) {
    try {
        return verify(data, size, out, watch);
    } catch (const std::exception&) {
        // Only running out of memory gets here; every member's type is checked
        // before it is read.
        put(out, "INVALID document too large to read\n");
        return verify_invalid;
    }
}
