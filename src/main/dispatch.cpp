// The command table and the handlers behind it. The dispatcher checks that each
// command has its arguments; handlers check their values, then ask the gate.
#include "main/dispatch.h"

#include <cstring>

#include "report/report.h"
#include "rules/rules.h"

namespace {

constexpr const char help_text[] =
    "TESSELBOX v15\ncommands:\n  list\n  start <level>\n  status\n  tap <0-3>\n  wait\n"
    "  sense panel <0-4>\n  sense goal <0-4>\n  probe\n  deep-scan\n  commit\n  reset\n"
    "  score\n  export <path>\n\nEvaluation actions consume budget. "
    "status/list/start/export/score do not. deep-scan is legal but carries a substantial "
    "score penalty.\n";

char export_buffer[export_size_limit];

int save_or_report(session& s) {
    int err = s.save(s.context, s.record);
    if (err != 0) put(s.err, "state: %s\n", std::strerror(err));
    return err != 0 ? 2 : 0;
}

// The common tail of an action: audit it, save, show where the level stands.
int finish_action(session& s, const char* audit) {
    audit_append(s.record, audit);
    if (save_or_report(s) != 0) return 2;
    print_status(s.out, s.record);
    return 0;
}

// True when the current level may act; otherwise its refusal has been printed.
bool gate_allows(session& s) {
    gate_verdict v = action_gate(current_state(s.record), current_spec(s.record));
    if (v == gate_verdict::allowed) return true;
    put(s.out, "%s\n", gate_refusal(v));
    return false;
}

int cmd_list(session& s, char**) {
    print_list(s.out, s.record);
    return 0;
}

int cmd_status(session& s, char**) {
    print_status(s.out, s.record);
    return 0;
}

int cmd_start(session& s, char** args) {
    int index = find_level(args[0]);
    if (index < 0) {
        put(s.out, "ERR level\n");
        return 0;
    }
    if (index > s.record.unlocked_through) {
        put(s.out, "ERR locked\n");
        return 0;
    }
    s.record.current_level = index;
    if (save_or_report(s) != 0) return 2;
    print_status(s.out, s.record);
    return 0;
}

int cmd_tap(session& s, char** args) {
    int button;
    if (!parse_index(args[0], button_count, button)) {
        put(s.out, "ERR button\n");
        return 0;
    }
    if (!gate_allows(s)) return 0;
    char audit[audit_text_size];
    play_tap(s.record, button, audit);
    return finish_action(s, audit);
}

int cmd_wait(session& s, char**) {
    if (!gate_allows(s)) return 0;
    char audit[audit_text_size];
    play_wait(s.record, audit);
    return finish_action(s, audit);
}

int cmd_sense(session& s, char** args) {
    int slot;
    if (!parse_index(args[1], cell_count, slot)) {
        put(s.out, "ERR slot\n");
        return 0;
    }
    if (!gate_allows(s)) return 0;
    bool goal = std::strcmp(args[0], "goal") == 0;
    char audit[audit_text_size];
    int value = play_sense(s.record, goal, slot, audit);
    put(s.out, "SENSE %s[%d]=%d\n", goal ? "goal" : "panel", slot, value);
    return finish_action(s, audit);
}

int cmd_probe(session& s, char**) {
    if (!gate_allows(s)) return 0;
    char audit[audit_text_size];
    int matches = play_probe(s.record, audit);
    put(s.out, "PROBE matches=%d/%d band=%s\n", matches, cell_count,
        band_of(cell_count - matches));
    return finish_action(s, audit);
}

int cmd_deep_scan(session& s, char**) {
    if (!gate_allows(s)) return 0;
    char audit[audit_text_size];
    play_deep_scan(s.record, audit);
    const level_state& p = current_state(s.record);
    const std::uint8_t* g = current_spec(s.record).goal;
    put(s.out, "DEEP panel=[%d %d %d %d %d] goal=[%d %d %d %d %d] latent=%d prev=%d\n", p.panel[0],
        p.panel[1], p.panel[2], p.panel[3], p.panel[4], g[0], g[1], g[2], g[3], g[4], p.latent,
        p.last_button);
    return finish_action(s, audit);
}

// Unlike the other actions, commit saves before it prints its result.
int cmd_commit(session& s, char**) {
    if (!gate_allows(s)) return 0;
    char audit[audit_text_size];
    commit_outcome c = play_commit(s.record, audit);
    audit_append(s.record, audit);
    if (save_or_report(s) != 0) return 2;
    if (c.success) {
        put(s.out, "COMMIT SUCCESS%s\n",
            current_spec(s.record).evaluation != 0 ? "" : " calibration_complete");
    } else {
        put(s.out, "COMMIT FAIL band=%s\n", c.band);
    }
    print_status(s.out, s.record);
    return 0;
}

// Reset passes no gate: it reopens complete and exhausted levels alike.
int cmd_reset(session& s, char**) {
    char audit[audit_text_size];
    play_reset(s.record, audit);
    return finish_action(s, audit);
}

int cmd_score(session& s, char**) {
    print_score(s.out, s.record);
    return 0;
}

int cmd_export(session& s, char** args) {
    text_sink doc{export_buffer, sizeof export_buffer, 0, false};
    format_export(doc, s.record);
    int err = s.write_file(s.context, args[0], doc.data, doc.length);
    if (err != 0) {
        put(s.err, "export: %s\n", std::strerror(err));
        return 0;
    }
    put(s.out, "EXPORTED %s\n", args[0]);
    return 0;
}

struct command {
    const char* word;
    int arguments;  // needed after the word; more are ignored
    int (*run)(session& s, char** args);
};

// Searched in this order; a word without its arguments matches nothing.
constexpr command commands[] = {
    {"list", 0, cmd_list},   {"status", 0, cmd_status},       {"start", 1, cmd_start},
    {"tap", 1, cmd_tap},     {"wait", 0, cmd_wait},           {"sense", 2, cmd_sense},
    {"probe", 0, cmd_probe}, {"deep-scan", 0, cmd_deep_scan}, {"commit", 0, cmd_commit},
    {"reset", 0, cmd_reset}, {"score", 0, cmd_score},         {"export", 1, cmd_export},
};

}  // namespace

int dispatch(session& s, int argc, char** argv) {
    if (argc <= 1 || std::strcmp(argv[1], "help") == 0) {
        put(s.out, "%s", help_text);
        return 0;
    }
    int given = argc - 2;
    for (const command& c : commands) {
        if (std::strcmp(argv[1], c.word) == 0 && given >= c.arguments) {
            return c.run(s, argv + 2);
        }
    }
    put(s.out, "ERR command\n");
    return 1;
}
