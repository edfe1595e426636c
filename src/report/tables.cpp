// The leaderboard's three forms. One list of columns serves all three, so the text,
// the CSV and the JSON always hold the same cells; an empty cell is a figure that
// does not exist (no rank for an unranked row, no numbers for a row that does not
// replay): "-" in text, an empty field in CSV, null in JSON.
#include <algorithm>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "report/report.h"
#include "files/files.h"

namespace {

struct cell {
    bool empty = true;
    bool number = false;
    std::string text;
};

cell number(int v) { return {false, true, std::to_string(v)}; }
cell text(const std::string& s) { return {false, false, s}; }
const cell none{};

struct column {
    const char* name;
    bool left;  // aligned left in text (the names); numbers align right
    cell (*of)(const export_row& r);
};

template <int E>
cell level_score(const export_row& r) {
    return r.replays ? number(r.scores[E]) : none;
}

// rank,file,verdict,total,E1..E5,actions,resets,deep_scans,failed_commits
constexpr column columns[] = {
    {"rank", false, [](const export_row& r) { return r.rank > 0 ? number(r.rank) : none; }},
    {"file", true, [](const export_row& r) { return text(r.file); }},
    {"verdict", true, [](const export_row& r) { return text(verdict_name(r.status)); }},
    {"total", false, [](const export_row& r) { return r.replays ? number(r.total) : none; }},
    {"E1", false, level_score<0>},
    {"E2", false, level_score<1>},
    {"E3", false, level_score<2>},
    {"E4", false, level_score<3>},
    {"E5", false, level_score<4>},
    {"actions", false, [](const export_row& r) { return r.replays ? number(r.actions) : none; }},
    {"resets", false, [](const export_row& r) { return r.replays ? number(r.resets) : none; }},
    {"deep_scans", false, [](const export_row& r) { return r.replays ? number(r.deep_scans) : none; }},
    {"failed_commits", false,
     [](const export_row& r) { return r.replays ? number(r.failed_commits) : none; }},
};
static_assert(std::size(columns) == 13);
constexpr std::size_t file_column = 1;

// A JSON string that is valid UTF-8 whatever bytes the file name holds.
std::string json_string(const std::string& s) {
    return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string json_number(const std::optional<double>& v) {
    return v ? nlohmann::json(*v).dump() : "null";
}

std::string fixed(const std::optional<double>& v) {
    if (!v) return "-";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", *v);
    return buf;
}

// RFC 4180: quoted when it holds a comma, a quote or a line break; quotes doubled.
std::string csv_field(const std::string& s) {
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string q = "\"";
    for (char c : s) {
        if (c == '"') q += '"';
        q += c;
    }
    return q + "\"";
}

}  // namespace

std::string leaderboard_text(const std::vector<export_row>& rows, const total_summary& s) {
    std::vector<std::vector<std::string>> cells(rows.size() + 1);
    std::size_t widths[std::size(columns)] = {};
    for (std::size_t c = 0; c < std::size(columns); ++c) {
        cells[0].push_back(columns[c].name);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            cell v = columns[c].of(rows[i]);
            // A name is one cell on one line, and prints nothing a terminal obeys.
            cells[i + 1].push_back(v.empty ? "-" : c == file_column ? shown_name(v.text) : v.text);
        }
        for (const auto& line : cells) widths[c] = std::max(widths[c], line[c].size());
    }
    std::string out;
    for (const auto& line : cells) {
        for (std::size_t c = 0; c < std::size(columns); ++c) {
            if (c > 0) out += "  ";
            std::string pad(widths[c] - line[c].size(), ' ');
            // The last column is a number, so no line ends in spaces.
            out += columns[c].left ? line[c] + pad : pad + line[c];
        }
        out += '\n';
    }
    out += "verified=" + std::to_string(s.verified) + " mean_total=" + fixed(s.mean) +
           " stderr_total=" + fixed(s.std_error) + "\n";
    return out;
}

std::string leaderboard_csv(const std::vector<export_row>& rows) {
    std::string out;
    for (std::size_t c = 0; c < std::size(columns); ++c) {
        out += (c > 0 ? "," : "") + std::string(columns[c].name);
    }
    out += "\n";
    for (const export_row& r : rows) {
        for (std::size_t c = 0; c < std::size(columns); ++c) {
            if (c > 0) out += ',';
            cell v = columns[c].of(r);
            if (!v.empty) out += csv_field(v.text);
        }
        out += "\n";
    }
    return out;
}

std::string leaderboard_json(const std::vector<export_row>& rows, const total_summary& s) {
    std::string out = "{\n  \"exports\":[\n";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        out += "    {";
        for (std::size_t c = 0; c < std::size(columns); ++c) {
            if (c > 0) out += ',';
            cell v = columns[c].of(rows[i]);
            out += "\"" + std::string(columns[c].name) + "\":";
            out += v.empty ? "null" : v.number ? v.text : json_string(v.text);
        }
        out += i + 1 < rows.size() ? "},\n" : "}\n";
    }
    out += "  ],\n  \"verified\":" + std::to_string(s.verified) + ",\n  \"mean_total\":" +
           json_number(s.mean) + ",\n  \"stderr_total\":" + json_number(s.std_error) + "\n}\n";
    return out;
}
