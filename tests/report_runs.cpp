// Running tesselbox-report from a test's sandbox, and reading what it wrote back.
#include "report_runs.h"

#include <unistd.h>

#include <sstream>

// TESSELBOX_SOURCE_DIR has to be a string literal, since adjacent literals are joined at compile
// time.
const std::string report_check_script = TESSELBOX_SOURCE_DIR "/tests/report_check.py";

run_result report(const sandbox& box, const std::vector<std::string>& args, run_options o) {
    // The program's own name takes argv[0], so the caller's arguments start at argv[1].
    std::vector<std::string> argv{"tesselbox-report"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(TESSELBOX_REPORT_EXE, argv, box.dir(), o);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A last line without a newline still counts, empty text gives no lines, and blank lines are
    // kept: "a\n\nb" gives "a", "" and "b".
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

run_result run_chromium(const std::string& chromium, const sandbox& box, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"chromium", "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                                  "--disable-background-networking", "--disable-component-update",
                                  "--disable-sync", "--hide-scrollbars", "--user-data-dir=" + box.path("profile")};
    // Chromium refuses to start as root inside its sandbox; users run it sandboxed.
    if (geteuid() == 0) argv.insert(argv.begin() + 1, "--no-sandbox");
    argv.insert(argv.end(), args.begin(), args.end());
    run_options o;
    o.timeout_ms = 60000;
    return run_process(chromium, argv, box.dir(), o);
}
