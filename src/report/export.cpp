// The JSON export: every level's counters, the total, the maximum and the audit
// trail, in a fixed member order and layout that readers of the file rely on.
#include "report/report.h"
#include "rules/rules.h"

void format_export(text_sink& out, const state_record& r) {
    put(out, "{\n  \"benchmark\":\"TESSELBOX-v15\",\n  \"levels\":[\n");
    for (int i = 0; i < level_count; ++i) {
        const level_spec& s = level_at(i);
        const level_state& p = r.levels[i];
        put(out,
            "    {\"name\":\"%s\",\"evaluation\":%s,\"complete\":%s,\"actions\":%d,\"budget\":%d,"
            "\"score\":%d,\"resets\":%d,\"deep_scans\":%d,\"failed_commits\":%d}%s\n",
            s.name, s.evaluation != 0 ? "true" : "false", p.complete != 0 ? "true" : "false",
            p.actions, s.budget, p.score, p.resets, p.deep_scans, p.failed_commits,
            i < level_count - 1 ? "," : "");
    }
    put(out, "  ],\n  \"total_score\":%d,\n  \"max_score\":%d,\n  \"audit\":[\n", total_score(r),
        max_total_score);
    for (int m = 0; m < r.audit_count; ++m) {
        const audit_entry& e = r.audit_log[m];
        put_bytes(out, "    \"", 5);
        std::size_t n = audit_length(e);
        for (std::size_t k = 0; k < n; ++k) {
            if (e.text[k] == '"' || e.text[k] == '\\') put_bytes(out, "\\", 1);
            put_bytes(out, &e.text[k], 1);
        }
        put(out, "\"%s\n", m < r.audit_count - 1 ? "," : "");
    }
    put(out, "  ]\n}\n");
}
