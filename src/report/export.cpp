// The JSON export: every level's counters, the total, the maximum and the audit
// trail, in a fixed member order and layout that readers of the file rely on.
#include "report/report.h"
#include "rules/rules.h"

namespace {

// One audit text as the body of a JSON string. The program's own texts are
// printable ASCII, where only a double quote and a backslash take a backslash; any
// other byte (only a damaged record holds one) becomes \u00XX, so the document
// stays valid JSON whatever the record held.
void put_json_text(text_sink& out, const char* text, std::size_t n) {
    if (out.capacity - out.length < 6 * n) {
        out.overflow = true;
        return;
    }
    static const char hex[] = "0123456789abcdef";
    char* dst = out.data + out.length;
    for (std::size_t k = 0; k < n; ++k) {
        unsigned char c = static_cast<unsigned char>(text[k]);
        if (c >= 0x20 && c <= 0x7e) {
            if (c == '"' || c == '\\') *dst++ = '\\';
            *dst++ = static_cast<char>(c);
        } else {
            *dst++ = '\\';
            *dst++ = 'u';
            *dst++ = '0';
            *dst++ = '0';
            *dst++ = hex[c >> 4];
            *dst++ = hex[c & 15];
        }
    }
    out.length = static_cast<std::size_t>(dst - out.data);
}

}  // namespace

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
        put_bytes(out, "    \"", 5);
        put_json_text(out, r.audit_log[m].text, audit_length(r.audit_log[m]));
        if (m < r.audit_count - 1) {
            put_bytes(out, "\",\n", 3);
        } else {
            put_bytes(out, "\"\n", 2);
        }
    }
    put(out, "  ]\n}\n");
}
