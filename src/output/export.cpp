// The JSON export: every level's counters, the total, the maximum and the audit
// trail, in a fixed member order and layout that readers of the file rely on.
#include <bit>
#include <cstdint>
#include <cstring>

#include "output/output.h"
#include "rules/rules.h"
#include "version.h"

namespace {

constexpr std::uint64_t ones = 0x0101010101010101ULL;
constexpr std::uint64_t highs = 0x8080808080808080ULL;

// Non-zero when some byte of `x` is zero (exact for the lowest such byte).
constexpr std::uint64_t zero_bytes(std::uint64_t x) { return (x - ones) & ~x & highs; }

// Non-zero when some byte of `x` may need more than itself in a JSON string: a
// quote, a backslash, a control character or a byte above 0x7e. It may also flag
// bytes above a true one, which then take the careful path anyway.
constexpr std::uint64_t special_bytes(std::uint64_t x) {
    std::uint64_t control = (x - ones * 0x20) & ~x & highs;
    std::uint64_t high = ((x + ones) | x) & highs;
    return control | high | zero_bytes(x ^ (ones * '"')) | zero_bytes(x ^ (ones * '\\'));
}

// One audit line of the document: four spaces, the entry's text as a JSON string,
// a comma unless it is the last. The program's own texts are printable ASCII, where
// only a double quote and a backslash take a backslash; any other byte (only a
// damaged record holds one) becomes \u00XX, so the document stays valid JSON
// whatever the record held. Plain text is copied eight bytes at a time, since a
// long trail is most of what an export formats.
void put_audit_line(text_sink& out, const audit_entry& e, bool last) {
    // Room for the worst case, six bytes for each, and for one word's overrun.
    if (out.capacity - out.length < 6 * audit_text_size + 16) {
        out.overflow = true;
        return;
    }
    static const char hex[] = "0123456789abcdef";
    char* dst = out.data + out.length;
    std::memcpy(dst, "    \"", 5);
    dst += 5;
    const char* src = e.text;
    const char* end = e.text + audit_text_size;
    while (src + 8 <= end) {
        std::uint64_t x;
        std::memcpy(&x, src, 8);
        std::uint64_t zero = zero_bytes(x);
        std::uint64_t special = special_bytes(x);
        if (zero != 0) {
            // Bytes before the terminator only: the word is stored whole, and the
            // end moves to the terminator.
            std::uint64_t below = (zero & -zero) - 1;
            if ((special & below) == 0) {
                std::memcpy(dst, &x, 8);
                dst += std::countr_zero(zero) / 8;
                src = end;
            }
        } else if (special == 0) {
            std::memcpy(dst, &x, 8);
            dst += 8;
            src += 8;
            continue;
        }
        break;
    }
    for (; src < end && *src != '\0'; ++src) {
        unsigned char c = static_cast<unsigned char>(*src);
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
    std::memcpy(dst, last ? "\"\n" : "\",\n", 3);
    dst += last ? 2 : 3;
    out.length = static_cast<std::size_t>(dst - out.data);
}

}  // namespace

void format_export(text_sink& out, const state_record& r) {
    put(out, "{\n  \"benchmark\":\"" TESSELBOX_BENCHMARK_NAME "\",\n  \"levels\":[\n");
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
        put_audit_line(out, r.audit_log[m], m == r.audit_count - 1);
    }
    put(out, "  ]\n}\n");
}
