// Exports written by the real program from real plays, for the tests of the tools
// that read them: each play runs the built executable command by command in its
// own sandbox, then exports.
#pragma once

#include <string>

#include "play.h"

/// The 100-point playthrough: every level solved in the fewest moves.
commands perfect_run();

/// C1 with a probe and a failed commit, C2, then E1 with a deep scan (14 points)
/// and E2 with a failed commit and a reset (16 points): total 30.
commands penalty_run();

/// Every level solved, with detours: a wait on E1 within par (20), two failed
/// commits on E3 (16), a reset and a deep scan on E5 (10): total 86.
commands detour_run();

/// C1, C2 and E1 solved, then probes and resets on E2 past the 512 lines the trail
/// keeps: a full trail.
commands full_trail_run();

/// Plays `c` with the real program in a new sandbox and returns its export.
std::string export_after(const commands& c);
