// Running tesselbox-report from a test's sandbox, and reading what it wrote back.
#include "report_runs.h"

#include <sstream>

const std::string report_check_script = TESSELBOX_SOURCE_DIR "/tests/report_check.py";

run_result report(const sandbox& box, const std::vector<std::string>& args, run_options o) {
    std::vector<std::string> argv{"tesselbox-report"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(TESSELBOX_REPORT_EXE, argv, box.dir(), o);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}
