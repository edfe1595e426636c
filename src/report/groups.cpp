// Groups of exports by directory, their estimates, the comparison of two of them,
// and the three forms of each (text as the leaderboard's, CSV, JSON). Sums run in
// an order fixed by the names and seeds, never by the order rows arrive in.
#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "report/groups.h"
#include "files/files.h"

namespace {

// `s` less the slashes that end it; "/" when it is nothing but slashes.
std::string without_final_slashes(std::string s) {
    const bool any = !s.empty();
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s.empty() && any ? "/" : s;
}

// What an export adds to its group's figures: all of it when VERIFIED, else 0.
bool counts(const export_row& r) { return r.status == verify_ok; }

double total_of(const export_row& r) { return counts(r) ? r.total : 0; }

double mean_of(const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return sum / static_cast<double>(v.size());
}

// The sample variance, n - 1 in its denominator (two values at least).
double variance_of(const std::vector<double>& v, double mean) {
    double squares = 0;
    for (double x : v) squares += (x - mean) * (x - mean);
    return squares / static_cast<double>(v.size() - 1);
}

constexpr double interval_probability = 0.975;  // each side of a 95% interval

void set_interval(estimate& e, double std_error, double df) {
    e.std_error = std_error;
    const double half = std_error == 0 ? 0 : student_t_quantile(interval_probability, df) * std_error;
    e.ci95_low = e.mean - half;
    e.ci95_high = e.mean + half;
}

// Each group's rows, by name; within a group in the leaderboard's order of files.
std::map<std::string, std::vector<const export_row*>> by_group(const std::vector<export_row>& rows) {
    std::map<std::string, std::vector<const export_row*>> groups;
    for (const export_row& r : rows) groups[group_of(r.file)].push_back(&r);
    for (auto& [name, members] : groups) {
        std::stable_sort(members.begin(), members.end(),
                         [](const export_row* x, const export_row* y) { return x->file < y->file; });
    }
    return groups;
}

// A seed's totals in one group: their sum and how many.
struct seed_totals {
    long long sum = 0;
    long long count = 0;
};

std::map<std::string, seed_totals> by_seed(const std::vector<const export_row*>& members) {
    std::map<std::string, seed_totals> seeds;
    for (const export_row* r : members) {
        if (r->variant.empty() || r->variant == withheld_variant) continue;
        seed_totals& s = seeds[r->variant];
        s.sum += counts(*r) ? r->total : 0;
        ++s.count;
    }
    return seeds;
}

const char* const figure_names[] = {"exports", "verified", "mean_total", "stderr_total", "ci95_low", "ci95_high"};

// A group's figures after its name, in the columns' order, none as nullopt.
std::vector<std::optional<double>> figures_of(const group_row& g) {
    std::vector<std::optional<double>> f = {g.exports, g.verified, g.total.mean,
                                            g.total.std_error, g.total.ci95_low, g.total.ci95_high};
    for (double s : g.scores) f.push_back(s);
    f.push_back(g.solved);
    f.push_back(g.actions);
    return f;
}

std::vector<std::string> group_columns() {
    std::vector<std::string> c = {"group"};
    c.insert(c.end(), std::begin(figure_names), std::end(figure_names));
    for (int e = 0; e < evaluation_level_count; ++e) c.push_back(level_at(evaluation_level(e)).name);
    c.push_back("solved");
    c.push_back("actions");
    return c;
}

// The counts of exports show as whole numbers in every form.
constexpr std::size_t whole_figures = 2;

std::string shown_figure(std::size_t at, const std::optional<double>& v) {
    if (at < whole_figures) return std::to_string(static_cast<long long>(*v));
    return two_places(v);
}

std::string exact_figure(std::size_t at, const std::optional<double>& v) {
    if (at < whole_figures) return std::to_string(static_cast<long long>(*v));
    return json_number(v);
}

// The comparison's figures after the two names, keyed, in order; none as nullopt.
std::vector<std::pair<const char*, std::optional<std::string>>> comparison_figures(const comparison& c) {
    auto whole = [&](int n) { return c.paired ? std::optional<std::string>(std::to_string(n)) : std::nullopt; };
    auto exact = [](const std::optional<double>& v) {
        return v ? std::optional<std::string>(json_number(v)) : std::nullopt;
    };
    const estimate& d = c.difference;
    return {
        {"paired", c.paired ? "true" : "false"},
        {"pairs", whole(c.pairs)},
        {"mean_difference", exact(d.mean)},
        {"stderr_difference", exact(d.std_error)},
        {"ci95_low", exact(d.ci95_low)},
        {"ci95_high", exact(d.ci95_high)},
        {"wins", whole(c.wins)},
        {"ties", whole(c.ties)},
        {"losses", whole(c.losses)},
    };
}

}  // namespace

std::string group_of(const std::string& file) {
    const std::size_t slash = file.rfind('/');
    if (slash == std::string::npos) return ".";
    return without_final_slashes(file.substr(0, slash + 1));
}

std::string group_named(const std::string& word) { return without_final_slashes(word); }

estimate mean_estimate(const std::vector<double>& values) {
    estimate e;
    e.mean = mean_of(values);
    const std::size_t n = values.size();
    if (n < 2) return e;
    set_interval(e, std::sqrt(variance_of(values, e.mean) / static_cast<double>(n)), static_cast<double>(n - 1));
    return e;
}

estimate welch_difference(const std::vector<double>& a, const std::vector<double>& b) {
    estimate e;
    const double mean_a = mean_of(a), mean_b = mean_of(b);
    e.mean = mean_a - mean_b;
    if (a.size() < 2 || b.size() < 2) return e;
    const double na = static_cast<double>(a.size()), nb = static_cast<double>(b.size());
    const double va = variance_of(a, mean_a) / na, vb = variance_of(b, mean_b) / nb;
    const double df = (va + vb) * (va + vb) / (va * va / (na - 1) + vb * vb / (nb - 1));
    set_interval(e, std::sqrt(va + vb), df);
    return e;
}

std::vector<group_row> group_rows(const std::vector<export_row>& rows) {
    std::vector<group_row> groups;
    for (const auto& [name, members] : by_group(rows)) {
        group_row g;
        g.name = name;
        std::vector<double> totals;
        for (const export_row* r : members) {
            ++g.exports;
            totals.push_back(total_of(*r));
            if (!counts(*r)) continue;
            ++g.verified;
            for (int e = 0; e < evaluation_level_count; ++e) g.scores[e] += r->scores[e];
            g.solved += r->solved;
            g.actions += r->actions;
        }
        const double n = g.exports;
        g.total = mean_estimate(totals);
        for (double& s : g.scores) s /= n;
        g.solved /= n;
        g.actions /= n;
        groups.push_back(std::move(g));
    }
    // The map gave them by name; a stable sort keeps that among equal means.
    std::stable_sort(groups.begin(), groups.end(),
                     [](const group_row& x, const group_row& y) { return x.total.mean > y.total.mean; });
    return groups;
}

comparison compare_groups(const std::vector<export_row>& rows, const std::string& a, const std::string& b) {
    comparison c;
    c.a = a;
    c.b = b;
    const auto groups = by_group(rows);
    const std::vector<const export_row*>& in_a = groups.at(a);
    const std::vector<const export_row*>& in_b = groups.at(b);
    const std::map<std::string, seed_totals> seeds_a = by_seed(in_a), seeds_b = by_seed(in_b);
    std::vector<double> differences;
    for (const auto& [seed, sa] : seeds_a) {
        auto found = seeds_b.find(seed);
        if (found == seeds_b.end()) continue;
        const seed_totals& sb = found->second;
        differences.push_back(static_cast<double>(sa.sum) / static_cast<double>(sa.count) -
                              static_cast<double>(sb.sum) / static_cast<double>(sb.count));
        // Won, tied or lost on the means themselves, in whole numbers.
        const long long ahead = sa.sum * sb.count - sb.sum * sa.count;
        c.wins += ahead > 0;
        c.ties += ahead == 0;
        c.losses += ahead < 0;
    }
    if (!differences.empty()) {
        c.paired = true;
        c.pairs = static_cast<int>(differences.size());
        c.difference = mean_estimate(differences);
        return c;
    }
    std::vector<double> totals_a, totals_b;
    for (const export_row* r : in_a) totals_a.push_back(total_of(*r));
    for (const export_row* r : in_b) totals_b.push_back(total_of(*r));
    c.difference = welch_difference(totals_a, totals_b);
    return c;
}

std::string groups_text(const std::vector<group_row>& groups) {
    std::vector<std::vector<std::string>> lines = {group_columns()};
    for (const group_row& g : groups) {
        std::vector<std::string> line = {shown_name(g.name)};
        const auto figures = figures_of(g);
        for (std::size_t i = 0; i < figures.size(); ++i) line.push_back(shown_figure(i, figures[i]));
        lines.push_back(std::move(line));
    }
    std::vector<bool> left(lines[0].size(), false);
    left[0] = true;
    return aligned_text(lines, left);
}

std::string groups_csv(const std::vector<group_row>& groups) {
    std::string out;
    const std::vector<std::string> columns = group_columns();
    for (std::size_t c = 0; c < columns.size(); ++c) out += (c > 0 ? "," : "") + columns[c];
    out += "\n";
    for (const group_row& g : groups) {
        out += csv_field(g.name);
        const auto figures = figures_of(g);
        for (std::size_t i = 0; i < figures.size(); ++i) {
            out += ',';
            if (figures[i]) out += exact_figure(i, figures[i]);
        }
        out += "\n";
    }
    return out;
}

std::string groups_json(const std::vector<group_row>& groups) {
    const std::vector<std::string> columns = group_columns();
    std::string out = "{\n  \"groups\":[\n";
    for (std::size_t k = 0; k < groups.size(); ++k) {
        out += "    {\"group\":" + json_string(groups[k].name);
        const auto figures = figures_of(groups[k]);
        for (std::size_t i = 0; i < figures.size(); ++i) {
            out += ",\"" + columns[i + 1] + "\":" + exact_figure(i, figures[i]);
        }
        out += k + 1 < groups.size() ? "},\n" : "}\n";
    }
    return out + "  ]\n}\n";
}

std::string comparison_text(const comparison& c) {
    const estimate& d = c.difference;
    auto whole = [&](int n) { return c.paired ? std::to_string(n) : std::string("-"); };
    std::string out = shown_name(c.a) + " minus " + shown_name(c.b) +
                      (c.paired ? ", paired by variant seed:"
                                : ", not paired (no variant seed played in both), Welch:");
    out += " pairs=" + whole(c.pairs) + " mean_difference=" + two_places(d.mean) +
           " stderr_difference=" + two_places(d.std_error) + " ci95_low=" + two_places(d.ci95_low) +
           " ci95_high=" + two_places(d.ci95_high) + " wins=" + whole(c.wins) + " ties=" + whole(c.ties) +
           " losses=" + whole(c.losses) + "\n";
    return out;
}

std::string comparison_csv(const comparison& c) {
    std::string header = "a,b", row = csv_field(c.a) + "," + csv_field(c.b);
    for (const auto& [key, value] : comparison_figures(c)) {
        header += std::string(",") + key;
        row += "," + value.value_or("");
    }
    return header + "\n" + row + "\n";
}

std::string comparison_json(const comparison& c) {
    std::string out = "{\"a\":" + json_string(c.a) + ",\"b\":" + json_string(c.b);
    for (const auto& [key, value] : comparison_figures(c)) {
        out += std::string(",\"") + key + "\":" + value.value_or("null");
    }
    return out + "}\n";
}
