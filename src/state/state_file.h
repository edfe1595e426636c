// Where the state file lives, reading it at start-up, and saving it durably.
//
// The file sits next to the executable (after symbolic links are resolved). Every
// invocation holds an exclusive lock on that directory from before the record is
// read until the process ends, so commands run at once take turns. A save writes
// the whole record to a temporary file in the same directory, flushes it, renames
// it over the state file and flushes the directory: the state file is always the
// old record or the new one, whole.
#pragma once

#include <sys/types.h>

#include "state/record.h"

inline constexpr const char* state_file_name = ".tesselbox_v15_state.bin";
inline constexpr const char* state_temp_name = ".tesselbox_v15_state.tmp";

struct state_file {
    int dir_fd;          // the locked directory, or -1 when it could not be opened
    bool locked;
    bool path_too_long;  // the state path exceeds what the system can open
    bool existed;        // the state file was there to read; `mode` holds its permissions
    bool link_followed;  // the state path was a symbolic link: `path` and `dir` are its target's
    mode_t mode;
    char dir[4096 + 1];  // the directory the state file is saved in
    char path[4096 + 64];
    char temp_path[4096 + 64];
};

/// Locates the state file from the program path, takes the lock and reads the
/// record; a missing, unreadable, short, foreign or damaged file gives a fresh
/// record. Never writes the state file.
void load_state(const char* program_path, state_record& r, state_file& f);

/// Writes the whole record durably. Returns 0, or the errno of the step that failed,
/// in which case the previous state file is left as it was and no temporary remains
/// (a failure flushing the directory, after the rename, is reported too).
int save_state(state_file& f, const state_record& r);
