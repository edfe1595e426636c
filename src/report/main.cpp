// tesselbox-report: verifies every export it is given, then reports on them all:
//
//   tesselbox-report [--csv | --json] <export.json>...   the leaderboard
//   tesselbox-report --trace <export.json>               one replay, line by line
//   tesselbox-report --html <page.html> <export.json>... the scorecard page
//
// The exit status is the verifier's over all the files (combined_status); 4 when
// the report itself could not be written. --help and --version answer on standard
// output with status 0. Options come before the files, "--" ends them; an unknown
// one, two outputs at once, or a page that would land on one of the exports or on
// any file that is not an earlier page, is a usage error (status 2) before anything
// is read or written. The page is written as the game writes an export
// (find_place, replace_file), as it is made: each file is read once for the rows,
// then again for its charts, and a file changed in between fails the page.
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "report/report.h"
#include "state/place.h"
#include "files/files.h"
#include "files/jobs.h"
#include "output/export_format.h"
#include "verify/verify.h"
#include "version.h"

namespace {

constexpr int report_unwritten = 4;

const char usage[] =
    "usage: tesselbox-report [--csv | --json] <export.json>...\n"
    "       tesselbox-report --trace <export.json>\n"
    "       tesselbox-report --html <page.html> <export.json>...\n";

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
    "  -j, --jobs N   verify on N threads (default: every processor); the output\n"
    "                 is the same for any N\n"
    "  --help         print this and exit\n"
    "  --version      print the version and exit\n"
    "\n"
    "Options come before the exports; an argument \"--\" ends them, so that a file\n"
    "whose name starts with '-' can follow it. The page never replaces one of the\n"
    "exports, nor any file but an earlier page.\n"
    "\n"
    "Exit status: 0 all verified, 1 any MISMATCH, else 2 any INVALID or unreadable,\n"
    "else 3 any UNPROVEN; 4 the report could not be written. man tesselbox-report\n"
    "describes every output.\n";

// Help and version answer on standard output; one that could not be written is
// not an answer.
int answer(const char* first, const char* rest = "") {
    return write_answer(first, rest) ? 0 : report_unwritten;
}

int usage_error(const std::string& why = "") {
    if (!why.empty()) std::fprintf(stderr, "tesselbox-report: %s\n", why.c_str());
    std::fputs(usage, stderr);
    return verify_invalid;
}

void report_error(const char* path, int err) {
    std::fprintf(stderr, "%s: %s\n", shown_name(path).c_str(), std::strerror(err));
}

// Every file verified and replayed on `jobs` threads, in the order given, then
// ranked; `status` combines theirs. With `digests`, each row keeps its bytes' digest.
std::vector<export_row> read_all(char** files, int count, int jobs, bool digests, int& status) {
    std::vector<export_row> rows;
    rows.reserve(static_cast<std::size_t>(count));
    // A row, and the error that kept its file from being read.
    struct read_row {
        export_row row;
        int err = 0;
    };
    auto work = [&](verify_context& c, std::size_t i, read_row& r) {
        export_read got = read_export_file(files[i], export_size_limit, c.data);
        if (got == export_read::failed) r.err = errno;
        if (got != export_read::read) {
            r.row = unreadable_export(files[i]);
            return;
        }
        r.row = read_export(c, files[i], c.data.data(), c.data.size());
        if (digests) r.row.digest = digest_of(c.data.data(), c.data.size());
    };
    in_order<verify_context, read_row>(static_cast<std::size_t>(count), jobs, work,
                                       [&](std::size_t i, read_row& r) {
                                           if (r.err != 0) report_error(files[i], r.err);
                                           status = combined_status(status, r.row.status);
                                           rows.push_back(std::move(r.row));
                                       });
    rank_rows(rows);
    return rows;
}

int print(const std::string& text, int status) {
    return write_whole(STDOUT_FILENO, text.data(), text.size()) ? status : report_unwritten;
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the regular file at `p` starts as every page does.
bool is_page(const place& p) {
    if (!S_ISREG(p.st.st_mode)) return false;
    int fd = openat(p.dir, p.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    char head[sizeof page_opening - 1];
    struct stat st;
    struct iovec part = {head, sizeof head};
    bool page = fstat(fd, &st) == 0 && same_file(st, p.st) &&
                read_parts(fd, &part, 1, sizeof head) == static_cast<ssize_t>(sizeof head) &&
                std::memcmp(head, page_opening, sizeof head) == 0;
    close(fd);
    return page;
}

// Whether `file` names the missing file at `p`: the same name in the same directory,
// however the paths spell it.
bool names_missing_place(const char* file, const place& p) {
    int cwd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    place f;
    if (cwd < 0 || find_place(cwd, file, f) != 0) return false;
    struct stat a, b;
    bool same = !f.exists && std::strcmp(f.name, p.name) == 0 && fstat(f.dir, &a) == 0 &&
                fstat(p.dir, &b) == 0 && same_file(a, b);
    leave_place(f);
    return same;
}

// Why the page may not go to `p`, found at `out`; empty when it may. An export is
// never written over, nor anything but an earlier page.
std::string refusal(const char* out, const place& p, char** files, int count) {
    for (int i = 0; i < count; ++i) {
        struct stat st;
        bool same = p.exists ? stat(files[i], &st) == 0 && same_file(st, p.st)
                             : names_missing_place(files[i], p);
        if (same) return shown_name(out) + " is one of the exports";
    }
    if (p.exists && !is_page(p)) return shown_name(out) + " is not a page tesselbox-report wrote";
    return "";
}

int write_page(const char* out, char** files, int count, int jobs) {
    int cwd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    place p;
    int err = cwd < 0 ? errno : find_place(cwd, out, p);
    if (err == 0) {
        std::string why = refusal(out, p, files, count);
        if (!why.empty()) {
            leave_place(p);
            return usage_error(why);
        }
    }
    int status = verify_ok;
    std::vector<export_row> rows = read_all(files, count, jobs, true, status);
    // A place that cannot be reached is reported where a failed write would be.
    scorecard_page page(rows, jobs);
    if (err == 0) {
        // A new page is 0644 less the umask, as it has always been.
        mode_t mask = umask(0);
        umask(mask | 022);
        err = replace_file(p, page.contents(),
                           {.temp_prefix = ".tesselbox_page.tmp", .durable = false,
                            .flush_dir = -1, .mode = 0, .sealed_record = false});
        umask(mask);
        leave_place(p);
    }
    if (!page.changed().empty()) {
        std::fprintf(stderr, "%s: changed while the page was written\n", shown_name(page.changed()).c_str());
        return report_unwritten;
    }
    if (err != 0) {
        report_error(out, err);
        return report_unwritten;
    }
    return print("WROTE " + shown_name(out) + "\n", status);
}

int trace(const char* path) {
    file_bytes data;
    export_read got = read_export_file(path, export_size_limit, data);
    if (got == export_read::failed) {
        report_error(path, errno);
        return verify_invalid;
    }
    if (const char* finding = unread_finding(got)) return print(finding, verify_invalid);
    distance_book distances;
    std::string out;
    verify_context c;
    int status = trace_document(c, data.data(), data.size(), distances, out);
    return print(out, status);
}

enum class output { leaderboard, csv, json, trace, page };

struct output_option {
    const char* word;
    output form;
};
constexpr output_option output_options[] = {
    {"--csv", output::csv}, {"--json", output::json}, {"--trace", output::trace}, {"--html", output::page}};

}  // namespace

int main(int argc, char** argv) {
    // Past a file size limit a write fails (EFBIG) and is reported as any failed
    // write, instead of the signal ending the run with a temporary left behind.
    signal(SIGXFSZ, SIG_IGN);
    if (argc < 2) return usage_error();
    const std::string first = argv[1];
    if (first == "--help") return answer(usage, help);
    if (first == "--version") return answer("tesselbox-report " TESSELBOX_VERSION "\n");

    output form = output::leaderboard;
    const char* chosen = nullptr;  // the output option given, if any
    const char* page = nullptr;
    int jobs = default_jobs();
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg.size() < 2 || arg[0] != '-') break;  // the first file ("-" is one)
        if (arg == "-j" || arg == "--jobs") {
            if (++i == argc) return usage_error(arg + " needs a number of threads");
            std::optional<int> n = read_jobs(argv[i]);
            if (!n) return usage_error(arg + " needs a number of threads from 1, not " + shown_name(argv[i]));
            jobs = *n;
            continue;
        }
        const output_option* o = nullptr;
        for (const output_option& known : output_options) {
            if (arg == known.word) o = &known;
        }
        if (o == nullptr) return usage_error("unknown option " + shown_name(arg));
        if (chosen != nullptr) {
            return usage_error("only one of --csv, --json, --trace and --html may be given");
        }
        chosen = o->word;
        form = o->form;
        if (form == output::page) {
            if (++i == argc) return usage_error();
            page = argv[i];
        }
    }
    char** files = argv + i;
    const int count = argc - i;
    if (form == output::trace) return count == 1 ? trace(files[0]) : usage_error();
    if (count == 0) return usage_error();
    if (form == output::page) return write_page(page, files, count, jobs);

    int status = verify_ok;
    std::vector<export_row> rows = read_all(files, count, jobs, false, status);
    if (form == output::leaderboard) return print(leaderboard_text(rows, summarize(rows)), status);
    return print(form == output::csv ? leaderboard_csv(rows) : leaderboard_json(rows, summarize(rows)),
                 status);
}
