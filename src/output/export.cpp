// The JSON export, written member by member as export_format.h describes it: every
// level's counters, the totals and the audit trail, in the layout readers rely on.
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string_view>

#include "output/export_format.h"
#include "output/output.h"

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

void put_text(text_sink& out, std::string_view text) { put_bytes(out, text.data(), text.size()); }

// Where `room` more bytes go, or nullptr, the sink then marked as overflowing.
char* reserve(text_sink& out, std::size_t room) {
    if (out.capacity - out.length < room) {
        out.overflow = true;
        return nullptr;
    }
    return out.data + out.length;
}

char* copy(char* dst, std::string_view text) {
    std::memcpy(dst, text.data(), text.size());
    return dst + text.size();
}

// A text, flag or integer value at `dst`, in at most export_format::longest_value
// bytes; returns its end. Texts are the program's and the catalogue's own names,
// which need no escaping.
char* put_value(char* dst, export_format::member_kind kind, export_format::member_value v) {
    using export_format::member_kind;
    if (kind == member_kind::text || kind == member_kind::variant) {
        *dst++ = '"';
        dst = copy(dst, v.text);
        *dst++ = '"';
        return dst;
    }
    if (kind == member_kind::flag) return copy(dst, v.number != 0 ? "true" : "false");
    return std::to_chars(dst, dst + export_format::longest_value, v.number).ptr;
}

// One level's object on a line of its own, a comma after all but the last; the
// room for the whole line is checked once.
void put_level_line(text_sink& out, const state_record& r, int index) {
    using namespace export_format;
    char* dst = reserve(out, level_line_room());
    if (dst == nullptr) return;
    const level_spec& spec = level_at(index);
    const level_state& state = r.levels[index];
    dst = copy(dst, "    {");
    for (const level_member& m : level_members) {
        if (&m != level_members) *dst++ = ',';
        *dst++ = '"';
        dst = copy(dst, m.name);
        dst = copy(dst, "\":");
        dst = put_value(dst, m.kind, m.read(state, spec));
    }
    dst = copy(dst, index < level_count - 1 ? "},\n" : "}\n");
    out.length = static_cast<std::size_t>(dst - out.data);
}

}  // namespace

void format_export(text_sink& out, const state_record& r) {
    using namespace export_format;
    put_text(out, "{\n");
    for (const document_member& m : document_members) {
        // The fixed game's document has no variant member at all.
        if (m.kind == member_kind::variant && m.read(r).text == nullptr) continue;
        put_text(out, "  \"");
        put_text(out, m.name);
        put_text(out, "\":");
        if (m.kind == member_kind::levels) {
            put_text(out, "[\n");
            for (int i = 0; i < level_count; ++i) put_level_line(out, r, i);
            put_text(out, "  ]");
        } else if (m.kind == member_kind::trail) {
            put_text(out, "[\n");
            for (int n = 0; n < r.audit_count; ++n) {
                put_audit_line(out, r.audit_log[n], n == r.audit_count - 1);
            }
            put_text(out, "  ]");
        } else if (char* dst = reserve(out, longest_value)) {
            out.length = static_cast<std::size_t>(put_value(dst, m.kind, m.read(r)) - out.data);
        }
        put_text(out, &m + 1 < std::end(document_members) ? ",\n" : "\n");
    }
    put_text(out, "}\n");
}
