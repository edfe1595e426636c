// What the tests share for playing the real program and reading what it leaves:
// command lines, plays made of them (a level solved in the fewest moves from where
// some first moves leave it), running them in a sandbox, the export after them, and
// small edits and readings of the program's texts.
#pragma once

#include <string>
#include <vector>

#include "harness.h"

/// Command lines, each the words after the program's path.
using commands = std::vector<std::vector<std::string>>;

/// The words of `line`, split on spaces: "tap 0" is {"tap", "0"}.
std::vector<std::string> words(const std::string& line);

/// Appends to `c`: `start` (unless C1), the command lines in `before` (words split
/// on spaces), the fewest moves from where they leave the level, and the commit. The
/// level must be at its start.
void solve_level(commands& c, int level, const std::vector<std::string>& before = {});

/// Whether `play` takes a command the rules refuse (an "ERR " line, status 0).
enum class refusals { fail, allowed };

/// Runs each command line in turn in `box`. Each must exit 0 with nothing on
/// standard error, and must not be refused unless `refused` allows it.
void play(const sandbox& box, const commands& lines, refusals refused = refusals::fail);

/// Exports `box`'s game to the file `name` in it and returns the document.
std::string export_doc(const sandbox& box, const std::string& name = "result.json");

/// `text` with its one occurrence of `from` replaced by `to`; none, or more than
/// one, fails the test.
std::string replaced(std::string text, const std::string& from, const std::string& to);

/// The first line of `text`, with its newline.
std::string first_line(const std::string& text);

/// Whether Python's own parser reads the file at `path` as JSON (UTF-8).
bool json_parses(const std::string& path);
