// Verifies an export in four steps: its shape, its trail read as actions, the
// replay of those actions with the program's own apply_at (rules/action.h), which
// makes each line's level current as `start` would and asks the gate as the command
// would, comparing each text it produces with the line byte for byte; then every
// claimed member against the replayed record. Nothing of the rules lives here, and
// nothing of the format: the members are the ones output/export_format.h lists, read
// from the replayed record as the program's writer reads them.
#include "verify/verify.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalogue/catalogue.h"
#include "output/export_format.h"
#include "rules/action.h"
#include "rules/rules.h"
#include "state/record.h"

namespace {

using json = nlohmann::json;

using export_format::document_member;
using export_format::document_members;
using export_format::level_member;
using export_format::level_members;
using export_format::member_kind;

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

bool known_document_member(const std::string& key) {
    for (const document_member& m : document_members) {
        if (key == m.name) return true;
    }
    return false;
}

bool known_level_member(const std::string& key) {
    for (const level_member& m : level_members) {
        if (key == m.name) return true;
    }
    return false;
}

// Whether `object` holds `key` as a value of `kind`.
bool holds(const json& object, const char* key, member_kind kind) {
    auto it = object.find(key);
    if (it == object.end()) return false;
    switch (kind) {
        case member_kind::text:
        case member_kind::variant: return it->is_string();
        case member_kind::flag: return it->is_boolean();
        case member_kind::integer: return it->is_number_integer();
        case member_kind::levels:
        case member_kind::trail: return it->is_array();
    }
    return false;
}

constexpr const char* trail_member = export_format::member_of_kind(member_kind::trail);
static_assert(trail_member != nullptr);
constexpr const char* variant_member = export_format::member_of_kind(member_kind::variant);
static_assert(variant_member != nullptr);

// Plays a variant's levels for as long as it lives, the fixed ones again after.
struct playing_variant {
    playing_variant(const level_spec* levels, const char* name) { use_catalogue(levels, name); }
    ~playing_variant() { use_catalogue(nullptr); }
    playing_variant(const playing_variant&) = delete;
    playing_variant& operator=(const playing_variant&) = delete;
};

bool same_value(const json& claimed, long long replayed) {
    if (claimed.is_number_unsigned()) {
        return replayed >= 0 && claimed.get<std::uint64_t>() == static_cast<std::uint64_t>(replayed);
    }
    return claimed.get<std::int64_t>() == replayed;
}

// Compares one claimed flag or integer member with the replay's value; reports and
// counts a difference. `level` is nullptr for a member of the document itself.
void check_member(text_sink& out, int& mismatches, const char* level, const char* field,
                  member_kind kind, const json& claimed, long long replayed) {
    const bool flag = kind == member_kind::flag;
    if (flag ? claimed.get<bool>() == (replayed != 0) : same_value(claimed, replayed)) return;
    ++mismatches;
    put(out, "MISMATCH ");
    if (level != nullptr) put(out, "level=%s ", level);
    if (flag) {
        put(out, "field=%s claimed=%s replayed=%s\n", field, claimed.get<bool>() ? "true" : "false",
            replayed != 0 ? "true" : "false");
    } else {
        put(out, "field=%s claimed=%s replayed=%lld\n", field, claimed.dump().c_str(), replayed);
    }
}

// The library's own builder of documents, refusing a repeated member: one would let
// two readers see two different documents, so the first one found is remembered.
// (The library's parse callback could watch for it too, at a call per value.) The
// builder is the library's detail::, outside its documented interface: a new version
// of the library may change it under us.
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

// Step 1, the shape: every member present, of its kind, none unknown or repeated,
// the seven levels in catalogue order. A text member must read as the program
// writes it for `fresh`, a new player's record. Reports the first fault and returns
// false.
bool check_levels(const char* member, const json& levels, const state_record& fresh,
                  text_sink& out) {
    if (levels.size() != level_count) return invalid_shape(out, member);
    for (int i = 0; i < level_count; ++i) {
        const json& l = levels[static_cast<std::size_t>(i)];
        std::string where = std::string(member) + "[" + std::to_string(i) + "]";
        if (!l.is_object()) return invalid_shape(out, where);
        if (const std::string* k = unknown_member(l, known_level_member)) {
            return invalid_member(out, "unknown", *k, where);
        }
        for (const level_member& m : level_members) {
            // A level's name out of its place is no level of this program's.
            bool fits = m.kind == member_kind::text
                            ? l.contains(m.name) &&
                                  l[m.name] == m.read(fresh.levels[i], level_at(i)).text
                            : holds(l, m.name, m.kind);
            if (!fits) return invalid_shape(out, where + "." + m.name);
        }
    }
    return true;
}

bool check_shape(const json& doc, const std::string& repeated, const state_record& fresh,
                 text_sink& out) {
    if (!doc.is_object()) return invalid_shape(out, "document");
    if (!repeated.empty()) return invalid_member(out, "repeated", repeated, "");
    if (const std::string* k = unknown_member(doc, known_document_member)) {
        return invalid_member(out, "unknown", *k, "");
    }
    for (const document_member& m : document_members) {
        // The fixed game's document has no variant member.
        if (m.kind == member_kind::variant && !doc.contains(m.name)) continue;
        if (!holds(doc, m.name, m.kind)) return invalid_shape(out, m.name);
        const json& value = doc[m.name];
        switch (m.kind) {
            case member_kind::text:
                if (value != m.read(fresh).text) {
                    put(out, "INVALID unknown %s ", m.name);
                    put_quoted(out, value.get<std::string>());
                    put(out, "\n");
                    return false;
                }
                break;
            case member_kind::levels:
                if (!check_levels(m.name, value, fresh, out)) return false;
                break;
            case member_kind::trail:
                if (value.size() > static_cast<std::size_t>(audit_capacity)) {
                    put(out, "INVALID audit holds more than %d entries\n", audit_capacity);
                    return false;
                }
                break;
            case member_kind::flag:
            case member_kind::integer:
            case member_kind::variant:  // read with the replay
                break;
        }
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

// Step 3, the replay, line by line from `r`, a new player's record, each line
// against the text the program would have written (or its refusal). Returns the
// mismatches.
int replay_trail(const json& audit, const std::vector<audited_action>& actions, state_record& r,
                 text_sink& out, replay_watcher* watch) {
    int mismatches = 0;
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

// Step 4, the comparison of every claimed member with the replayed record; on a
// trail that may have been cut, only of the members that still hold.
void compare_levels(const json& levels, const state_record& r, bool cut, int& mismatches,
                    text_sink& out) {
    for (int i = 0; i < level_count; ++i) {
        const level_spec& spec = level_at(i);
        const json& l = levels[static_cast<std::size_t>(i)];
        for (const level_member& m : level_members) {
            if (m.kind == member_kind::text || (cut && !m.on_full_trail)) continue;
            check_member(out, mismatches, spec.name, m.name, m.kind, l[m.name],
                         m.read(r.levels[i], spec).number);
        }
    }
}

int compare_members(const json& doc, const state_record& r, bool cut, text_sink& out) {
    int mismatches = 0;
    for (const document_member& m : document_members) {
        if (cut && !m.on_full_trail) continue;
        switch (m.kind) {
            case member_kind::levels: compare_levels(doc[m.name], r, cut, mismatches, out); break;
            case member_kind::flag:
            case member_kind::integer:
                check_member(out, mismatches, nullptr, m.name, m.kind, doc[m.name],
                             m.read(r).number);
                break;
            case member_kind::text:     // held to the program's own text with the shape
            case member_kind::trail:    // replayed line by line
            case member_kind::variant:  // the levels replayed on
                break;
        }
    }
    return mismatches;
}

int verify(const char* data, std::size_t size, text_sink& out, replay_watcher* watch,
           variant_shelf& variants) {
    std::string repeated;
    json doc = parse_document(data, size, repeated);
    if (doc.is_discarded()) {
        put(out, "INVALID not JSON\n");
        return verify_invalid;
    }
    // One record for every document: the replay never writes its trail, so only
    // the header needs to start afresh.
    static const std::unique_ptr<state_record> r = std::make_unique<state_record>();
    init_header(*r);
    // The whole shape first, so a document that is not an export reports nothing else.
    std::vector<audited_action> actions;
    if (!check_shape(doc, repeated, *r, out) || !read_trail(doc[trail_member], actions, out)) {
        return verify_invalid;
    }
    // The levels to replay on: the fixed ones, or those the named seed yields.
    const level_spec* levels = nullptr;
    std::string seed;
    if (doc.contains(variant_member)) {
        seed = doc[variant_member].get<std::string>();
        std::uint64_t n = 0;
        if (seed != withheld_variant && !read_seed(seed.data(), seed.size(), n)) {
            put(out, "INVALID unknown %s ", variant_member);
            put_quoted(out, seed);
            put(out, "\n");
            return verify_invalid;
        }
        if (watch != nullptr) watch->variant(seed);
        if (seed == withheld_variant) {
            put(out, "UNPROVEN variant withheld\n");
            return verify_unproven;
        }
        levels = variants.levels(n);
    }
    const std::string suffix = levels != nullptr ? " variant=" + seed : "";
    playing_variant playing(levels, levels != nullptr ? seed.c_str() : nullptr);
    // The replay starts from the levels' own starts, the variant's where there is one.
    init_header(*r);

    int mismatches = replay_trail(doc[trail_member], actions, *r, out, watch);
    if (watch != nullptr) watch->replayed(*r);
    bool cut = actions.size() == static_cast<std::size_t>(audit_capacity);
    mismatches += compare_members(doc, *r, cut, out);

    if (cut) {
        put(out, "UNPROVEN audit holds %d entries and may have been cut: final counters not checked%s\n",
            audit_capacity, suffix.c_str());
        return mismatches > 0 ? verify_mismatch : verify_unproven;
    }
    if (mismatches > 0) return verify_mismatch;
    put(out, "VERIFIED total_score=%d%s\n", total_score(*r), suffix.c_str());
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

const level_spec* variant_shelf::levels(std::uint64_t seed) {
    std::unique_ptr<variant_catalogue>& v = built_[seed];
    if (!v) {
        v = std::make_unique<variant_catalogue>();
        build_variant(seed, *v);
    }
    return v->levels;
}

int verify_document(const char* data, std::size_t size, text_sink& out, replay_watcher* watch,
                    variant_shelf* variants) {
    try {
        variant_shelf own;
        return verify(data, size, out, watch, variants != nullptr ? *variants : own);
    } catch (const std::exception&) {
        // Only running out of memory gets here; every member's type is checked
        // before it is read.
        put(out, "INVALID document too large to read\n");
        return verify_invalid;
    }
}
