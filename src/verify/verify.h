// Checks an export document by replaying its audit trail from a fresh record with
// the program's own rules, then comparing every counter the document claims.
//
// Report lines (all on the one sink, one per line):
//   VERIFIED total_score=N                      everything agrees            (status 0)
//   MISMATCH line=N claimed="T" replayed="T"    audit line N (from 1) differs from the
//                                               replay's text; "ERR locked",
//                                               "ERR level_complete" and
//                                               "ERR action_budget_exhausted" stand
//                                               for a line the program would refuse
//   MISMATCH level=L field=F claimed=V replayed=V   a level's member differs
//   MISMATCH field=F claimed=V replayed=V           total_score or max_score differs
//                                                                 (any MISMATCH: status 1)
//   UNPROVEN audit holds 512 entries and may have been cut: final counters not checked
//                                               last line for a full trail; status 3
//                                               unless a MISMATCH came before it
//   INVALID ...                                 not an export document    (status 2)
//     INVALID not JSON
//     INVALID not an export document: <where>   first member missing, of the wrong type,
//                                               unknown or repeated; levels must be the
//                                               seven levels in catalogue order
//     INVALID unknown benchmark "<name>"
//     INVALID audit holds more than 512 entries
//     INVALID audit line=N unreadable           no level name or no action words
// Quoted texts carry a backslash before '"' and '\' and show any byte outside
// printable ASCII as \xHH.
#pragma once

#include <cstddef>

#include "report/text.h"

inline constexpr int verify_ok = 0;
inline constexpr int verify_mismatch = 1;
inline constexpr int verify_invalid = 2;
inline constexpr int verify_unproven = 3;

/// Verifies the document in `data` and writes the report into `out`; returns the
/// exit status (one of the four above). Never throws.
int verify_document(const char* data, std::size_t size, text_sink& out);
