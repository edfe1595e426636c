// The scorecard page: one self-contained HTML file, its style inline and its charts
// inline SVG, with no script and nothing to fetch, so it can be mailed or archived
// and still show the same. It is written as it is made, a piece at a time: a page
// of many exports is far larger than their rows, and larger still than the few
// exports' trails that are in hand at once.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <iterator>
#include <new>
#include <string>

#include "report/groups.h"
#include "report/report.h"
#include "files/files.h"
#include "files/jobs.h"
#include "output/export_format.h"
#include "verify/verify.h"

namespace {

// The page on its way out: text gathers here and goes on in pieces of about this size.
constexpr std::size_t page_piece = 64 * 1024;

class page_text {
public:
    explicit page_text(const byte_sink& out) : out_(out) {}

    std::string text;

    // Hands the text gathered on once it fills a piece, or all of it with `all`.
    // After a failed write the rest is only dropped.
    void pass(bool all = false) {
        if (!all && text.size() < page_piece) return;
        if (err_ == 0) err_ = out_.put(out_.to, text.data(), text.size());
        text.clear();
    }

    int error() const { return err_; }

private:
    const byte_sink& out_;
    int err_ = 0;
};

const char style[] =
    "body{font:14px/1.4 system-ui,sans-serif;margin:24px;color:#1d2330;background:#fff}\n"
    "h1{font-size:22px;margin:0 0 4px}h2{font-size:17px;margin:28px 0 6px}\n"
    "p.note{color:#555;margin:2px 0 10px}\n"
    "table{border-collapse:collapse}\n"
    "th,td{padding:2px 8px;text-align:right;border-bottom:1px solid #dde1ea}\n"
    "th{background:#eef0f6}td.file,th.file,td.verdict{text-align:left}\n"
    "tr.MISMATCH td.verdict,tr.INVALID td.verdict{color:#b00020;font-weight:600}\n"
    "tr.UNPROVEN td.verdict{color:#8a6d00}\n"
    "figure{margin:10px 0 18px}figcaption{font-weight:600;margin-bottom:4px}\n"
    "table.convergence td{padding:1px 4px;vertical-align:middle}\n"
    "svg text{font-size:11px;fill:#1d2330}\n"
    ".score{fill:#3b7dd8}.actions{fill:#9aa5b8}.frame{fill:#f5f6fa}\n"
    ".par{stroke:#d33;stroke-width:1.5}.budget{stroke:#333;stroke-dasharray:3 2}\n"
    ".reset{stroke:#bbb}.moves{fill:none;stroke:#3b7dd8;stroke-width:1.5}.done{fill:#2a9d4b}\n";

// Text for HTML content and attribute values; control bytes cannot stand in a page.
std::string html(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += "\xEF\xBF\xBD";  // U+FFFD
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

// A file name as the page shows it: escaped as on a terminal, then for HTML.
std::string name(const std::string& file) { return html(shown_name(file)); }

// Whether `at` starts a character of the UTF-8 text `s` (or is its end).
bool starts_character(const std::string& s, std::size_t at) {
    return at >= s.size() || (static_cast<unsigned char>(s[at]) & 0xc0) != 0x80;
}

// A long file name shortened for a chart's label, never inside a character; the
// whole name is in its title.
std::string label(const std::string& file) {
    const std::string shown = shown_name(file);
    if (shown.size() <= 28) return html(shown);
    std::size_t head = 12, tail = shown.size() - 14;
    while (!starts_character(shown, head)) --head;
    while (!starts_character(shown, tail)) ++tail;
    return html(shown.substr(0, head)) + "&#8230;" + html(shown.substr(tail));
}

// A coordinate to a tenth, without a needless ".0": the shortest text of the tenth
// it rounds to. A page of thousands of exports holds millions of them, too many
// for printf.
std::string num(double v) {
    char buf[32];
    const double tenths = static_cast<double>(std::llround(v * 10));
    char* end = std::to_chars(buf, std::end(buf), tenths / 10, std::chars_format::fixed).ptr;
    return std::string(buf, end);
}

// A column's heading: its name, words apart.
std::string heading(std::string name) {
    std::replace(name.begin(), name.end(), '_', ' ');
    return name;
}
std::string heading(const column& c) { return heading(c.name); }

// The groups' section, on a page asked for with them: their table, then a chart of
// each group's mean total with its 95% interval, then one of its mean score on each
// evaluation level. Its style goes only into such a page, so that a page without
// groups stays as it always was.
const char groups_style[] =
    "table.groups{font-size:12px}table.groups th,table.groups td{padding:2px 4px}\n"
    "table.groups th{vertical-align:bottom}table.groups td.file{overflow-wrap:anywhere}\n"
    ".group-mean{fill:#9cc0ee}.group-interval{stroke:#1d2330;stroke-width:1.5}\n"
    ".group-beyond{fill:#1d2330}.group-grid{stroke:#dde1ea}svg text.group-tick{font-size:10px;fill:#555}\n";

void groups_table(page_text& page, const std::vector<group_row>& groups) {
    const std::vector<std::vector<std::string>> cells = groups_cells(groups);
    std::string& out = page.text;
    out += "<table class=\"groups\">\n<thead><tr>";
    for (std::size_t c = 0; c < cells[0].size(); ++c) {
        out += (c == 0 ? "<th class=\"file\">" : "<th>") + heading(cells[0][c]) + "</th>";
    }
    out += "</tr></thead>\n<tbody>\n";
    for (std::size_t r = 1; r < cells.size(); ++r) {
        out += "<tr>";
        for (std::size_t c = 0; c < cells[r].size(); ++c) {
            out += (c == 0 ? "<td class=\"file\">" : "<td>") + html(cells[r][c]) + "</td>";
        }
        out += "</tr>\n";
        page.pass();
    }
    out += "</tbody>\n</table>\n";
}

// Where a chart's rows start, how tall each is, and where the names end.
constexpr double group_top = 20, group_row_h = 20, group_plot_x = 190;

// The opening of a groups chart of `rows` rows over `width`, with its caption.
void group_chart_opening(std::string& out, const char* kind, const std::string& caption, double width,
                         std::size_t rows) {
    const double height = group_top + group_row_h * static_cast<double>(rows) + 18;
    out += "<figure><figcaption>" + caption + "</figcaption>\n";
    out += std::string("<svg class=\"") + kind + "\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(width) +
           "\" height=\"" + num(height) + "\" viewBox=\"0 0 " + num(width) + " " + num(height) +
           "\" role=\"img\" aria-label=\"" + caption + "\">\n";
}

// A group's row of a chart: its whole name in the title, a shortened one at the left.
void group_row_opening(std::string& out, const group_row& g, double y, const std::string& about) {
    out += "<g><title>" + name(g.name) + ": " + about + "</title><text x=\"0\" y=\"" + num(y + 14) + "\">" +
           label(g.name) + "</text>";
}

// Each group's mean total as a bar against the most a game scores, its 95% interval
// as an error bar over it; an interval reaching past 0 or the most stops at that edge
// in an arrowhead, its figures beside the bar. A group of one export has no interval.
void group_totals_chart(page_text& page, const std::vector<group_row>& groups) {
    std::string& out = page.text;
    constexpr double plot_w = 340, values_x = group_plot_x + plot_w + 12, width = 720;
    const double per_point = plot_w / max_total_score;
    const double bottom = group_top + group_row_h * static_cast<double>(groups.size());
    auto x = [&](double v) { return group_plot_x + per_point * std::clamp(v, 0.0, double{max_total_score}); };
    group_chart_opening(out, "group-totals", "Mean total of each group, with its 95% interval", width,
                        groups.size());
    out += "<text x=\"" + num(group_plot_x) + "\" y=\"12\">mean total (of " + std::to_string(max_total_score) +
           ")</text><text x=\"" + num(values_x) + "\" y=\"12\">mean (95% interval)</text>\n";
    for (int tick = 0; tick <= max_total_score; tick += max_total_score / 5) {
        out += "<line class=\"group-grid\" x1=\"" + num(x(tick)) + "\" y1=\"" + num(group_top) + "\" x2=\"" +
               num(x(tick)) + "\" y2=\"" + num(bottom) + "\"/><text class=\"group-tick\" x=\"" + num(x(tick)) +
               "\" y=\"" + num(bottom + 12) + "\" text-anchor=\"middle\">" + std::to_string(tick) + "</text>";
    }
    out += "\n";
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const group_row& g = groups[i];
        const estimate& t = g.total;
        const double y = group_top + group_row_h * static_cast<double>(i), mid = y + 10;
        const std::string mean = two_places(t.mean);
        const std::string interval =
            t.ci95_low ? two_places(t.ci95_low) + " to " + two_places(t.ci95_high) : std::string("no interval");
        group_row_opening(out, g, y,
                          std::to_string(g.exports) + " exports, " + std::to_string(g.verified) +
                              " verified; mean total " + mean + ", 95% interval " + interval);
        out += "<rect class=\"frame\" x=\"" + num(group_plot_x) + "\" y=\"" + num(y + 4) + "\" width=\"" +
               num(plot_w) + "\" height=\"12\"/><rect class=\"group-mean\" x=\"" + num(group_plot_x) + "\" y=\"" +
               num(y + 4) + "\" width=\"" + num(x(t.mean) - group_plot_x) + "\" height=\"12\"/>";
        if (t.ci95_low) {
            const double low = *t.ci95_low, high = *t.ci95_high;
            out += "<line class=\"group-interval\" x1=\"" + num(x(low)) + "\" y1=\"" + num(mid) + "\" x2=\"" +
                   num(x(high)) + "\" y2=\"" + num(mid) + "\"/>";
            // Each end: a cap where the interval ends, an arrowhead where it goes on.
            for (const auto& [end, outward] : {std::pair{low, -1.0}, std::pair{high, 1.0}}) {
                const double at = x(end);
                if (end < 0 || end > max_total_score) {
                    out += "<polygon class=\"group-beyond\" points=\"" + num(at + 4 * outward) + "," + num(mid) +
                           " " + num(at - 2 * outward) + "," + num(mid - 4) + " " + num(at - 2 * outward) + "," +
                           num(mid + 4) + "\"/>";
                } else {
                    out += "<line class=\"group-interval\" x1=\"" + num(at) + "\" y1=\"" + num(mid - 5) +
                           "\" x2=\"" + num(at) + "\" y2=\"" + num(mid + 5) + "\"/>";
                }
            }
        }
        out += "<text x=\"" + num(values_x) + "\" y=\"" + num(y + 14) + "\">" + mean + " (" + interval +
               ")</text></g>\n";
        page.pass();
    }
    out += "</svg></figure>\n";
}

// Each group's mean score on each evaluation level, a bar per level against the
// most a level scores.
void group_levels_chart(page_text& page, const std::vector<group_row>& groups) {
    std::string& out = page.text;
    constexpr double column_w = 106, bar_w = 64, width = group_plot_x + column_w * evaluation_level_count;
    const double per_point = bar_w / max_level_score;
    const double bottom = group_top + group_row_h * static_cast<double>(groups.size());
    group_chart_opening(out, "group-levels", "Mean score of each group on each evaluation level", width,
                        groups.size());
    for (int e = 0; e < evaluation_level_count; ++e) {
        const double at = group_plot_x + column_w * e;
        out += "<text x=\"" + num(at) + "\" y=\"12\">" + level_at(evaluation_level(e)).name +
               "</text><text class=\"group-tick\" x=\"" + num(at) + "\" y=\"" + num(bottom + 12) +
               "\" text-anchor=\"middle\">0</text><text class=\"group-tick\" x=\"" + num(at + bar_w) + "\" y=\"" +
               num(bottom + 12) + "\" text-anchor=\"middle\">" + std::to_string(max_level_score) + "</text>";
    }
    out += "\n";
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const group_row& g = groups[i];
        const double y = group_top + group_row_h * static_cast<double>(i);
        std::string about = "mean score";
        for (int e = 0; e < evaluation_level_count; ++e) {
            about += std::string(e == 0 ? " " : ", ") + level_at(evaluation_level(e)).name + " " +
                     two_places(g.scores[e]);
        }
        group_row_opening(out, g, y, about);
        for (int e = 0; e < evaluation_level_count; ++e) {
            const double at = group_plot_x + column_w * e;
            out += "<rect class=\"frame\" x=\"" + num(at) + "\" y=\"" + num(y + 4) + "\" width=\"" + num(bar_w) +
                   "\" height=\"12\"/><rect class=\"score\" x=\"" + num(at) + "\" y=\"" + num(y + 4) +
                   "\" width=\"" + num(per_point * g.scores[e]) + "\" height=\"12\"/><text x=\"" +
                   num(at + bar_w + 4) + "\" y=\"" + num(y + 14) + "\">" + two_places(g.scores[e]) + "</text>";
        }
        out += "</g>\n";
        page.pass();
    }
    out += "</svg></figure>\n";
}

void groups_section(page_text& page, const std::vector<group_row>& groups) {
    page.text += "<h2>Groups</h2>\n<p class=\"note\">The exports by the directory part of their names. An "
                 "export that is not VERIFIED counts as 0 in every mean. The 95% interval is the mean less "
                 "and plus Student's t at 0.975 for n &#8722; 1 degrees of freedom, n the group's exports, "
                 "times the standard error; a group of one export has none, and an interval past 0 or "
                 + std::to_string(max_total_score) + " ends in an arrowhead at that edge.</p>\n";
    groups_table(page, groups);
    group_totals_chart(page, groups);
    group_levels_chart(page, groups);
}

void leaderboard_table(page_text& page, const std::vector<export_row>& rows) {
    const std::vector<column>& columns = leaderboard_columns();
    std::string& out = page.text;
    out += "<table class=\"leaderboard\">\n<thead><tr>";
    for (const column& c : columns) {
        out += c.role == column_role::file ? "<th class=\"file\">" : "<th>";
        out += heading(c) + "</th>";
    }
    out += "</tr></thead>\n<tbody>\n";
    for (const export_row& r : rows) {
        out += "<tr class=\"" + std::string(verdict_name(r.status)) + "\">";
        for (const column& c : columns) {
            const cell v = cell_of(c, r);
            switch (c.role) {
                case column_role::rank: out += "<td>" + v.text + "</td>"; break;
                case column_role::file: out += "<td class=\"file\">" + name(v.text) + "</td>"; break;
                case column_role::verdict: out += "<td class=\"verdict\">" + v.text + "</td>"; break;
                case column_role::word: out += "<td>" + html(v.text) + "</td>"; break;
                case column_role::figure: out += "<td>" + (v.empty ? "-" : v.text) + "</td>"; break;
            }
        }
        out += "</tr>\n";
        page.pass();
    }
    out += "</tbody>\n</table>\n";
}

// Per level, a row per export that replays: its score against the most a level
// scores, and its actions since the last reset against par and budget.
void level_chart(page_text& page, const std::vector<const export_row*>& shown, int e) {
    std::string& out = page.text;
    const level_spec& s = level_at(evaluation_level(e));
    constexpr double name_w = 190, bar_w = 220, gap = 70, row_h = 18, top = 20;
    const double score_x = name_w, actions_x = name_w + bar_w + gap;
    const double width = actions_x + bar_w + gap;
    const double height = top + row_h * static_cast<double>(std::max<std::size_t>(shown.size(), 1)) + 6;
    out += "<figure><figcaption>" + std::string(s.name) + ": par " + std::to_string(s.par) +
           ", budget " + std::to_string(s.budget) + "</figcaption>\n";
    out += "<svg class=\"level-chart\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(width) +
           "\" height=\"" + num(height) + "\" viewBox=\"0 0 " + num(width) + " " + num(height) +
           "\" role=\"img\" aria-label=\"" + s.name + " scores and actions\">\n";
    out += "<text x=\"" + num(score_x) + "\" y=\"12\">score (of " + std::to_string(max_level_score) +
           ")</text><text x=\"" + num(actions_x) +
           "\" y=\"12\">actions since the last reset (red: par, dashed: budget)</text>\n";
    if (shown.empty()) out += "<text x=\"0\" y=\"32\">no export replays</text>\n";
    const double per_action = bar_w / s.budget;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const export_row& r = *shown[i];
        const double y = top + row_h * static_cast<double>(i);
        const int score = r.scores[e], actions = r.level_actions[e];
        out += "<g><title>" + name(r.file) + ": score " + std::to_string(score) + ", " +
               std::to_string(actions) + " actions</title>";
        out += "<text x=\"0\" y=\"" + num(y + 12) + "\">" + label(r.file) + "</text>";
        out += "<rect class=\"frame\" x=\"" + num(score_x) + "\" y=\"" + num(y + 3) + "\" width=\"" +
               num(bar_w) + "\" height=\"11\"/>";
        out += "<rect class=\"score\" x=\"" + num(score_x) + "\" y=\"" + num(y + 3) + "\" width=\"" +
               num(bar_w * score / max_level_score) + "\" height=\"11\"/>";
        out += "<text x=\"" + num(score_x + bar_w + 6) + "\" y=\"" + num(y + 12) + "\">" +
               std::to_string(score) + "</text>";
        out += "<rect class=\"actions\" x=\"" + num(actions_x) + "\" y=\"" + num(y + 3) + "\" width=\"" +
               num(per_action * std::min(actions, s.budget)) + "\" height=\"11\"/>";
        out += "<text x=\"" + num(actions_x + bar_w + 6) + "\" y=\"" + num(y + 12) + "\">" +
               std::to_string(actions) + "</text></g>\n";
        page.pass();
    }
    out += "<line class=\"par\" x1=\"" + num(actions_x + per_action * s.par) + "\" y1=\"" + num(top) +
           "\" x2=\"" + num(actions_x + per_action * s.par) + "\" y2=\"" + num(height - 4) + "\"/>";
    out += "<line class=\"budget\" x1=\"" + num(actions_x + bar_w) + "\" y1=\"" + num(top) + "\" x2=\"" +
           num(actions_x + bar_w) + "\" y2=\"" + num(height - 4) + "\"/>\n</svg></figure>\n";
}

// The fewest moves still needed after each line of one level, par marked, resets
// as grey lines and the completion as a green dot: a line that falls to the floor
// early converged, one that wanders or climbs did not.
void trace_chart(std::string& out, const export_trail& r, int e) {
    const level_spec& s = level_at(evaluation_level(e));
    const std::vector<std::int16_t>& d = r.optimal[e];
    constexpr double w = 170, h = 44, pad = 4;
    out += "<td><svg class=\"trace-chart\" xmlns=\"http://www.w3.org/2000/svg\" width=\"170\" "
           "height=\"44\" viewBox=\"0 0 170 44\" role=\"img\">";
    if (d.empty()) {
        out += "<title>" + std::string(s.name) + ": no actions</title>"
               "<text x=\"4\" y=\"26\">no actions</text></svg></td>";
        return;
    }
    int peak = 1;
    for (std::int16_t v : d) peak = std::max<int>(peak, v);
    const std::size_t span = std::max<std::size_t>(d.size(), static_cast<std::size_t>(s.par));
    const double step = span > 1 ? (w - 2 * pad) / static_cast<double>(span - 1) : 0;
    auto x = [&](std::size_t i) { return pad + step * static_cast<double>(i); };
    auto y = [&](int v) { return h - pad - (h - 2 * pad) * v / peak; };
    bool complete = d.back() == complete_mark;
    out += "<title>" + std::string(s.name) + ": " + std::to_string(d.size()) + " lines, " +
           (complete ? "complete" : "not complete") + "</title>";
    out += "<rect class=\"frame\" x=\"0\" y=\"0\" width=\"170\" height=\"44\"/>";
    for (int at : r.reset_at[e]) {
        out += "<line class=\"reset\" x1=\"" + num(x(static_cast<std::size_t>(at))) + "\" y1=\"2\" x2=\"" +
               num(x(static_cast<std::size_t>(at))) + "\" y2=\"42\"/>";
    }
    out += "<line class=\"par\" x1=\"" + num(x(static_cast<std::size_t>(s.par - 1))) +
           "\" y1=\"2\" x2=\"" + num(x(static_cast<std::size_t>(s.par - 1))) + "\" y2=\"42\"/>";
    std::string points;
    for (std::size_t i = 0; i < d.size(); ++i) {
        if (d[i] == -1) continue;  // no way to the goal: nothing to plot
        int v = d[i] == complete_mark ? 0 : d[i];
        points += (points.empty() ? "" : " ") + num(x(i)) + "," + num(y(v));
    }
    out += "<polyline class=\"moves\" points=\"" + points + "\"/>";
    if (complete) {
        std::size_t first = 0;
        while (d[first] != complete_mark) ++first;
        out += "<circle class=\"done\" cx=\"" + num(x(first)) + "\" cy=\"" + num(y(0)) + "\" r=\"3\"/>";
    }
    out += "</svg></td>";
}

// One export's row of small charts.
void trace_row(std::string& out, const export_row& r, const export_trail& t) {
    out += "<tr><td class=\"file\">" + name(r.file) + "</td>";
    for (int e = 0; e < evaluation_level_count; ++e) trace_chart(out, t, e);
    out += "</tr>\n";
}

// Everything before the rows of small charts.
void page_head(page_text& page, const std::vector<export_row>& rows,
               const std::vector<const export_row*>& shown, bool groups) {
    const total_summary s = summarize(rows);
    std::string& out = page.text;
    out += page_opening;
    out += "<style>\n";
    out += style;
    if (groups) out += groups_style;
    out += "</style>\n</head>\n<body>\n<h1>tesselbox scorecard</h1>\n";
    out += "<p class=\"summary\">" + std::to_string(rows.size()) + " exports, " +
           std::to_string(s.verified) + " verified; mean total " + two_places(s.mean) +
           ", standard error " + two_places(s.std_error) + "</p>\n";
    out += "<p class=\"note\">Only exports whose audit trail replays show figures, and those are "
           "the replay's. VERIFIED rows are ranked by total, then fewer actions.</p>\n";
    leaderboard_table(page, rows);
    if (groups) groups_section(page, group_rows(rows));
    out += "<h2>Evaluation levels</h2>\n";
    for (int e = 0; e < evaluation_level_count; ++e) level_chart(page, shown, e);
    out += "<h2>Fewest moves still needed</h2>\n<p class=\"note\">After each audit line of the "
           "level: red at par, grey at a reset, a green dot once complete.</p>\n";
    out += "<table class=\"convergence\">\n<thead><tr><th class=\"file\">file</th>";
    for (int e = 0; e < evaluation_level_count; ++e) {
        out += "<th>" + std::string(level_at(evaluation_level(e)).name) + "</th>";
    }
    out += "</tr></thead>\n<tbody>\n";
}

// One export's small charts as the page's thread made them, or why it could not.
struct charted {
    std::string html;
    bool changed = false;  // the file no longer holds what its row was read from
    bool no_room = false;
};

}  // namespace

int scorecard_page::make(const byte_sink& sink) {
    changed_.clear();
    page_text page(sink);
    try {
        std::vector<const export_row*> shown;
        for (const export_row& r : rows_) {
            if (r.replays) shown.push_back(&r);
        }
        page_head(page, rows_, shown, groups_);
        if (page.error() != 0) return page.error();
        // Each export's trail is found again from its file, by the same replay that
        // made its row; a file that changed since would chart another game.
        std::atomic<bool> stop{false};
        auto work = [&](verify_context& c, std::size_t k, charted& out) {
            if (stop.load(std::memory_order_relaxed)) return;
            const export_row& r = *shown[k];
            try {
                export_read got = read_export_file(r.file.c_str(), export_size_limit, c.data);
                if (got != export_read::read || digest_of(c.data.data(), c.data.size()) != r.digest) {
                    out.changed = true;
                    return;
                }
                export_trail trail;
                export_row again = read_export(c, r.file, c.data.data(), c.data.size(), &trail, &distances_);
                if (!again.replays) {
                    out.no_room = true;  // the same bytes replayed before: only memory failed
                    return;
                }
                trace_row(out.html, r, trail);
            } catch (const std::bad_alloc&) {
                out.no_room = true;
            }
        };
        int err = 0;
        auto done = [&](std::size_t k, charted& out) {
            if (err != 0) return;
            if (out.changed) {
                err = ECANCELED;
                changed_ = shown[k]->file;
            } else if (out.no_room) {
                err = ENOMEM;
            } else {
                try {
                    page.text += out.html;
                    page.pass();
                    err = page.error();
                } catch (const std::bad_alloc&) {
                    err = ENOMEM;
                }
            }
            if (err != 0) stop = true;
        };
        // A few files a batch: each thread's results wait for those before them.
        in_order<verify_context, charted>(shown.size(), jobs_, work, done, 8);
        if (err != 0) return err;
        page.text += "</tbody>\n</table>\n</body>\n</html>\n";
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    page.pass(true);
    return page.error();
}
