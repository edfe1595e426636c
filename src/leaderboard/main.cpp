// tesselbox-report: verifies every export it is given, then reports on them all:
//
//   tesselbox-report [--csv | --json] <export.json>...   the leaderboard
//   tesselbox-report --trace <export.json>               one replay, line by line
//   tesselbox-report --html <page.html> <export.json>... the scorecard page
//
// The exit status is the verifier's over all the files (combined_status); 4 when
// the report itself could not be written. --help and --version answer on standard
// output with status 0.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "leaderboard/leaderboard.h"
#include "verify/files.h"
#include "verify/verify.h"

namespace {

// Turns command-line arguments into one of several reports and an exit status. The first argument
// picks the mode, and the rest are taken by position as files. Except in trace mode, which handles
// a single document by itself, the files become ranked rows plus one combined status, and the rows
// are then rendered to text in memory. Output comes last, and a failed write replaces the combined
// status with 4.
constexpr int report_unwritten = 4;

const char usage[] =
    "usage: tesselbox-report [--csv | --json] <export.json>...\n"
    "       tesselbox-report --trace <export.json>\n"
    "       tesselbox-report --html <page.html> <export.json>...\n";

// Begins with an empty line because it is printed straight after `usage`.
const char help[] =
    "\n"
    "Verifies tesselbox exports with the program's own rules, then reports on them:\n"
    "a leaderboard of every export, ranked by the replayed total, then fewer actions,\n"
    "then file name, and the mean total of the verified ones with its standard error.\n"
    "A figure is shown only where the export's audit trail replays.\n"
    "\n"
    "  --csv          the leaderboard as CSV, a header line first\n"
    "  --json         the leaderboard as one JSON object\n"
    "  --trace FILE   the replay of one export: after each audit line the level's\n"
    "                 whole hidden state and the fewest moves still needed\n"
    "  --html OUT     write the scorecard page to OUT: the leaderboard, a chart per\n"
    "                 evaluation level and the fewest moves after each line\n"
    "  --help         print this and exit\n"
    "  --version      print the version and exit\n"
    "\n"
    "Exit status: 0 all verified, 1 any MISMATCH, else 2 any INVALID or unreadable,\n"
    "else 3 any UNPROVEN; 4 the report could not be written. man tesselbox-report\n"
    "describes every output.\n";

// Help and version answer on standard output; one that could not be written is
// not an answer.
int answer(const char* first, const char* rest = "") {
    // The results of both fputs calls can be ignored: stdout is buffered, so a full disk may show
    // only at the flush, and ferror still remembers a failure from before it.
    std::fputs(first, stdout);
    std::fputs(rest, stdout);
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : report_unwritten;
}

int usage_error() {
    std::fputs(usage, stderr);
    return verify_invalid;
}

// Every file verified and replayed, in the order given; `status` combines theirs.
std::vector<export_row> read_all(char** files, int count, distance_book* distances, int& status) {
    std::vector<export_row> rows;
    rows.reserve(static_cast<std::size_t>(count));
    // One buffer serves every file; the next pass overwrites it, so a row must not point into it.
    std::vector<char> data;
    for (int i = 0; i < count; ++i) {
        if (!read_whole_file(files[i], data)) {
            std::fprintf(stderr, "%s: %s\n", files[i], std::strerror(errno));
            // An unreadable file still gets a row, so it appears in the report and counts in the
            // status, and the run goes on.
            rows.push_back(unreadable_export(files[i]));
        } else {
            rows.push_back(read_export(files[i], data.data(), data.size(), distances));
        }
        // Must come before the ranking, while the last row is still the file just read.
        status = combined_status(status, rows.back().status);
    }
    rank_rows(rows);
    return rows;
}

// The verifier's status survives only if the whole text went out: a run that found 1 exits with 4
// when standard output fails.
int print(const std::string& text, int status) {
    return write_whole(STDOUT_FILENO, text.data(), text.size()) ? status : report_unwritten;
}

int write_page(const char* path, const std::string& page, int status) {
    // The page is already complete in memory here, so an existing file is emptied only after every
    // export has been read.
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || !write_whole(fd, page.data(), page.size()) || close(fd) != 0) {
        std::fprintf(stderr, "%s: %s\n", path, std::strerror(errno));
        if (fd >= 0) close(fd);
        return report_unwritten;
    }
    // The page is on disk by now, yet the exit status is still 4 if this line cannot be written.
    return print("WROTE " + std::string(path) + "\n", status);
}

int trace(const char* path) {
    std::vector<char> data;
    if (!read_whole_file(path, data)) {
        std::fprintf(stderr, "%s: %s\n", path, std::strerror(errno));
        return verify_invalid;
    }
    distance_book distances;
    std::string out;
    int status = trace_document(data.data(), data.size(), distances, out);
    return print(out, status);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage_error();
    const std::string first = argv[1];
    if (first == "--help") return answer(usage, help);
    if (first == "--version") return answer("tesselbox-report " TESSELBOX_VERSION "\n");

    int status = verify_ok;
    if (first == "--trace") {
        return argc == 3 ? trace(argv[2]) : usage_error();
    }
    if (first == "--html") {
        // The program, the option, the page and at least one export make four. With `--html p.html
        // a.json b.json`, argc is 5 and argc - 3 leaves the two exports.
        if (argc < 4) return usage_error();
        distance_book distances;
        std::vector<export_row> rows = read_all(argv + 3, argc - 3, &distances, status);
        return write_page(argv[2], scorecard_page(rows, summarize(rows)), status);
    }
    if (first == "--csv" || first == "--json") {
        if (argc < 3) return usage_error();
        std::vector<export_row> rows = read_all(argv + 2, argc - 2, nullptr, status);
        return print(first == "--csv" ? leaderboard_csv(rows) : leaderboard_json(rows, summarize(rows)),
                     status);
    }
    // Any other first argument is itself a file name, so the list starts at argv[1].
    std::vector<export_row> rows = read_all(argv + 1, argc - 1, nullptr, status);
    return print(leaderboard_text(rows, summarize(rows)), status);
}
