// tesselbox-verify <export.json>...: reads each document, verifies it and prints
// its report. With one file the exit status is verify_document's; with several,
// every report line starts with the file's name and ": ", and the status is
// combined_status over all of them. A file that cannot be read has nothing to
// verify: one line "<file>: <error>" on standard error, counted as INVALID; one
// that is not a regular file or is larger than any export is not read at all, and
// its report is one INVALID line. Every name is printed as shown_name gives it.
// --help and --version answer on standard output with status 0 as the first
// argument; any other argument before the files that starts with '-' is an unknown
// option, a usage error, and "--" ends the options.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "files/files.h"
#include "output/export_format.h"
#include "verify/verify.h"
#include "version.h"

namespace {

const char usage[] = "usage: tesselbox-verify <export.json>...\n";

const char help[] =
    "\n"
    "Checks that a tesselbox export is what the program would have written: replays\n"
    "its audit trail with the program's own rules, then compares every counter.\n"
    "With several files, every line starts with the file's name and \": \".\n"
    "\n"
    "Exit status: 0 verified, 1 a discrepancy (MISMATCH lines), 2 not an export or\n"
    "no readable file (INVALID), 3 a full trail whose final counters cannot be\n"
    "checked (UNPROVEN); of several files, 1 if any has a MISMATCH, else 2 if any\n"
    "is INVALID, else 3 if any is UNPROVEN. man tesselbox-verify describes every\n"
    "report line.\n"
    "\n"
    "  --help     print this and exit\n"
    "  --version  print the version and exit\n"
    "\n"
    "Options come before the files; an argument \"--\" ends them, so that a file\n"
    "whose name starts with '-' can follow it.\n";

// Help and version answer on standard output; one that could not be written is
// not an answer.
int answer(const char* first, const char* rest = "") {
    return write_answer(first, rest) ? 0 : verify_invalid;
}

int usage_error(const std::string& why = "") {
    if (!why.empty()) std::fprintf(stderr, "tesselbox-verify: %s\n", why.c_str());
    std::fputs(usage, stderr);
    return verify_invalid;
}

}  // namespace

int main(int argc, char** argv) {
    // Past a file size limit a write fails (EFBIG) and is reported as any failed
    // write, instead of the signal ending the run with a temporary left behind.
    signal(SIGXFSZ, SIG_IGN);
    if (argc < 2) return usage_error();
    if (std::strcmp(argv[1], "--help") == 0) return answer(usage, help);
    if (std::strcmp(argv[1], "--version") == 0) return answer("tesselbox-verify " TESSELBOX_VERSION "\n");

    int first = 1;
    if (std::strcmp(argv[first], "--") == 0) {
        ++first;
    } else if (argv[first][0] == '-' && argv[first][1] != '\0') {
        return usage_error("unknown option " + shown_name(argv[first]));
    }
    if (first == argc) return usage_error();

    const bool many = argc - first > 1;
    int status = verify_ok;
    // One buffer for the documents and one for the reports, reused file after file.
    std::vector<char> data, report;
    std::string prefix;
    // Each variant named is built once in the run, from its seed alone.
    variant_shelf variants;
    for (int i = first; i < argc; ++i) {
        const std::string name = shown_name(argv[i]);
        export_read got = read_export_file(argv[i], export_size_limit, data);
        if (got == export_read::failed) {
            // Already starts with the file's name, with one file or many.
            std::fprintf(stderr, "%s: %s\n", name.c_str(), std::strerror(errno));
            status = combined_status(status, verify_invalid);
            continue;
        }
        if (many) prefix.assign(name).append(": ");
        if (const char* finding = unread_finding(got)) {
            status = combined_status(status, verify_invalid);
            write_lines(STDOUT_FILENO, prefix.data(), prefix.size(), finding, std::strlen(finding));
            continue;
        }
        std::size_t room = report_size_limit(data.size());
        if (report.size() < room) report.resize(room);
        text_sink out{report.data(), report.size(), 0, false};
        status = combined_status(status, verify_document(data.data(), data.size(), out, nullptr, &variants));
        write_lines(STDOUT_FILENO, prefix.data(), prefix.size(), out.data, out.length);
    }
    return status;
}
