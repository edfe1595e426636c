// Running tesselbox-report from a test's sandbox, and reading what it wrote back.
#pragma once

#include <string>
#include <vector>

#include "harness.h"

/// The script that reads the report's outputs back as another program would
/// (CSV, JSON, the page).
extern const std::string report_check_script;

/// tesselbox-report with `args`, run from the sandbox's directory.
run_result report(const sandbox& box, const std::vector<std::string>& args, run_options o = {});

/// The lines of `text`, without their ends.
std::vector<std::string> lines_of(const std::string& text);

/// Headless Chromium at `chromium` with `args`, after what a test's run needs (no
/// first-run work, no network, its profile in the sandbox, no sandbox of its own
/// when run as root, which it refuses), from the sandbox's directory.
run_result run_chromium(const std::string& chromium, const sandbox& box, const std::vector<std::string>& args);
