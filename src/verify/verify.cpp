// Replays an export's audit trail with the program's own rules (rules.h): each line
// names its level and action; the replay makes that level current as `start` would,
// asks the gate as the command would, applies the action and compares the audit
// text it produces with the line, byte for byte. Nothing of the rules lives here.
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

namespace {

using json = nlohmann::json;

constexpr const char benchmark_name[] = "TESSELBOX-v15";

constexpr const char* top_members[] = {"benchmark", "levels", "total_score", "max_score",
                                       "audit"};
constexpr const char* level_members[] = {"name",  "evaluation", "complete",
                                         "actions", "budget",   "score",
                                         "resets",  "deep_scans", "failed_commits"};

// Shows any text on one report line, whatever bytes the document smuggled into it.
void put_quoted(text_sink& out, const std::string& text) {
    put_bytes(out, "\"", 1);
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            put_bytes(out, "\\", 1);
            put_bytes(out, reinterpret_cast<const char*>(&c), 1);
        } else if (c < 0x20 || c > 0x7e) {
            put(out, "\\x%02X", c);
        } else {
            put_bytes(out, reinterpret_cast<const char*>(&c), 1);
        }
    }
    put_bytes(out, "\"", 1);
}

int invalid_shape(text_sink& out, const std::string& where) {
    put(out, "INVALID not an export document: %s\n", where.c_str());
    return verify_invalid;
}

int invalid_member(text_sink& out, const char* what, const std::string& key,
                   const std::string& in) {
    put(out, "INVALID not an export document: %s member ", what);
    put_quoted(out, key);
    if (!in.empty()) put(out, " in %s", in.c_str());
    put(out, "\n");
    return verify_invalid;
}

// The first member of `object` that is not in `known`, or nullptr.
template <std::size_t N>
const std::string* unknown_member(const json& object, const char* const (&known)[N]) {
    for (auto it = object.begin(); it != object.end(); ++it) {
        bool found = false;
        for (const char* k : known) found = found || it.key() == k;
        if (!found) return &it.key();
    }
    return nullptr;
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

// Parses strictly: a repeated member would let two readers see two different
// documents, so the first one found is remembered and the document refused.
json parse_document(const char* data, std::size_t size, std::string& repeated) {
    std::vector<std::set<std::string>> open_objects;
    json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start: open_objects.emplace_back(); break;
            case json::parse_event_t::object_end:
                if (!open_objects.empty()) open_objects.pop_back();
                break;
            case json::parse_event_t::key:
                if (!open_objects.empty() && repeated.empty() &&
                    !open_objects.back().insert(parsed.get<std::string>()).second) {
                    repeated = parsed.get<std::string>();
                }
                break;
            default: break;
        }
        return true;
    };
    return json::parse(data, data + size, watch, false);
}

int verify(const char* data, std::size_t size, text_sink& out) {
    std::string repeated;
    json doc = parse_document(data, size, repeated);
    if (doc.is_discarded()) {
        put(out, "INVALID not JSON\n");
        return verify_invalid;
    }

    // The whole shape first, so a document that is not an export reports nothing else.
    if (!doc.is_object()) return invalid_shape(out, "document");
    if (!repeated.empty()) return invalid_member(out, "repeated", repeated, "");
    if (const std::string* k = unknown_member(doc, top_members)) {
        return invalid_member(out, "unknown", *k, "");
    }
    auto bench = doc.find("benchmark");
    if (bench == doc.end() || !bench->is_string()) return invalid_shape(out, "benchmark");
    if (*bench != benchmark_name) {
        put(out, "INVALID unknown benchmark ");
        put_quoted(out, bench->get<std::string>());
        put(out, "\n");
        return verify_invalid;
    }
    auto levels = doc.find("levels");
    if (levels == doc.end() || !levels->is_array() || levels->size() != level_count) {
        return invalid_shape(out, "levels");
    }
    for (int i = 0; i < level_count; ++i) {
        const json& l = (*levels)[static_cast<std::size_t>(i)];
        std::string where = "levels[" + std::to_string(i) + "]";
        if (!l.is_object()) return invalid_shape(out, where);
        if (const std::string* k = unknown_member(l, level_members)) {
            return invalid_member(out, "unknown", *k, where);
        }
        auto name = l.find("name");
        if (name == l.end() || *name != level_at(i).name) return invalid_shape(out, where + ".name");
        for (const char* f : {"evaluation", "complete"}) {
            if (!is_boolean(l, f)) return invalid_shape(out, where + "." + f);
        }
        for (std::size_t f = 3; f < std::size(level_members); ++f) {
            if (!is_integer(l, level_members[f])) {
                return invalid_shape(out, where + "." + level_members[f]);
            }
        }
    }
    for (const char* f : {"total_score", "max_score"}) {
        if (!is_integer(doc, f)) return invalid_shape(out, f);
    }
    auto audit = doc.find("audit");
    if (audit == doc.end() || !audit->is_array()) return invalid_shape(out, "audit");
    if (audit->size() > static_cast<std::size_t>(audit_capacity)) {
        put(out, "INVALID audit holds more than %d entries\n", audit_capacity);
        return verify_invalid;
    }
    std::vector<audited_action> actions(audit->size());
    for (std::size_t k = 0; k < audit->size(); ++k) {
        const json& line = (*audit)[k];
        if (!line.is_string()) return invalid_shape(out, "audit line=" + std::to_string(k + 1));
        const std::string& text = line.get_ref<const std::string&>();
        if (!read_audit_line(text.data(), text.size(), actions[k])) {
            put(out, "INVALID audit line=%zu unreadable\n", k + 1);
            return verify_invalid;
        }
    }

    // Replay, line by line, from a new player's record.
    int mismatches = 0;
    auto r = std::make_unique<state_record>();
    init_state(*r);
    for (std::size_t k = 0; k < actions.size(); ++k) {
        const std::string& claimed = (*audit)[k].get_ref<const std::string&>();
        action_result done = apply_at(*r, actions[k].level, actions[k].act);
        const char* replayed = done.refusal != nullptr ? done.refusal : done.audit;
        if (claimed == replayed) continue;
        ++mismatches;
        put(out, "MISMATCH line=%zu claimed=", k + 1);
        put_quoted(out, claimed);
        put(out, " replayed=");
        put_quoted(out, replayed);
        put(out, "\n");
    }

    // A full trail may have dropped later actions, so only the catalogue's own
    // figures can still be held against it.
    bool cut = actions.size() == static_cast<std::size_t>(audit_capacity);
    for (int i = 0; i < level_count; ++i) {
        const level_spec& s = level_at(i);
        const level_state& p = r->levels[i];
        const json& l = (*levels)[static_cast<std::size_t>(i)];
        check_flag(out, mismatches, s.name, "evaluation", l["evaluation"], s.evaluation != 0);
        if (!cut) {
            check_flag(out, mismatches, s.name, "complete", l["complete"], p.complete != 0);
            check_number(out, mismatches, s.name, "actions", l["actions"], p.actions);
        }
        check_number(out, mismatches, s.name, "budget", l["budget"], s.budget);
        if (!cut) {
            check_number(out, mismatches, s.name, "score", l["score"], p.score);
            check_number(out, mismatches, s.name, "resets", l["resets"], p.resets);
            check_number(out, mismatches, s.name, "deep_scans", l["deep_scans"], p.deep_scans);
            check_number(out, mismatches, s.name, "failed_commits", l["failed_commits"],
                         p.failed_commits);
        }
    }
    if (!cut) check_number(out, mismatches, nullptr, "total_score", doc["total_score"], total_score(*r));
    check_number(out, mismatches, nullptr, "max_score", doc["max_score"], max_total_score);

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

int verify_document(const char* data, std::size_t size, text_sink& out) {
    try {
        return verify(data, size, out);
    } catch (const std::exception&) {
        // Only running out of memory gets here; every member's type is checked
        // before it is read.
        put(out, "INVALID document too large to read\n");
        return verify_invalid;
    }
}
