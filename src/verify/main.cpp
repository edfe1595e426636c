// tesselbox-verify <export.json>...: reads each document, verifies it and prints
// its report. With one file the exit status is verify_document's; with several,
// every report line starts with the file's name and ": ", and the status is
// combined_status over all of them. A file that cannot be read has nothing to
// verify: one line "<file>: <error>" on standard error, counted as INVALID.
// --help and --version answer on standard output with status 0; a file of either
// name is ./--help.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "verify/files.h"
#include "verify/verify.h"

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
    "  --version  print the version and exit\n";

// Help and version answer on standard output; one that could not be written is
// not an answer.
int answer(const char* first, const char* rest = "") {
    std::fputs(first, stdout);
    std::fputs(rest, stdout);
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : verify_invalid;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(usage, stderr);
        return verify_invalid;
    }
    if (std::strcmp(argv[1], "--help") == 0) return answer(usage, help);
    if (std::strcmp(argv[1], "--version") == 0) return answer("tesselbox-verify " TESSELBOX_VERSION "\n");

    const bool many = argc > 2;
    int status = verify_ok;
    // One buffer for the documents and one for the reports, reused file after file.
    std::vector<char> data, report;
    std::string prefix;
    for (int i = 1; i < argc; ++i) {
        if (!read_whole_file(argv[i], data)) {
            // Already starts with the file's name, with one file or many.
            std::fprintf(stderr, "%s: %s\n", argv[i], std::strerror(errno));
            status = combined_status(status, verify_invalid);
            continue;
        }
        std::size_t room = report_size_limit(data.size());
        if (report.size() < room) report.resize(room);
        text_sink out{report.data(), report.size(), 0, false};
        status = combined_status(status, verify_document(data.data(), data.size(), out));
        if (many) prefix.assign(argv[i]).append(": ");
        write_lines(STDOUT_FILENO, prefix.data(), prefix.size(), out.data, out.length);
    }
    return status;
}
