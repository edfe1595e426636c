// Reading whole documents and writing whole reports, for the verifier and the
// programs built on it, which read thousands of files in one run.
#pragma once

#include <cstddef>
#include <vector>

/// Reads the whole file at `path` into `data`, replacing what it held (its capacity
/// is kept, so one buffer serves many files). False with errno set when the file
/// cannot be opened or read.
bool read_whole_file(const char* path, std::vector<char>& data);

/// Writes all `size` bytes to `fd`, retrying short writes; false on an error.
bool write_whole(int fd, const char* data, std::size_t size);

/// Writes each line of `text` (every line ends with '\n') to `fd`, after `prefix`
/// when it is not empty.
bool write_lines(int fd, const char* prefix, std::size_t prefix_size, const char* text,
                 std::size_t size);
