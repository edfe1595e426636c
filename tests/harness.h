// Runs the real executable in a fresh temporary directory and captures exactly what
// it does: standard output, standard error, exit status and the state file's bytes.
#pragma once

#include <string>
#include <vector>

struct run_result {
    std::string out;
    std::string err;
    int status;  // exit status, or 128 + signal number when killed
};

class sandbox {
public:
    sandbox();  // a new directory holding a copy of the executable
    ~sandbox();
    sandbox(const sandbox&) = delete;
    sandbox& operator=(const sandbox&) = delete;

    const std::string& dir() const { return dir_; }
    std::string exe() const { return dir_ + "/tesselbox"; }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    std::string state_path() const { return path(".tesselbox_v15_state.bin"); }

    /// Runs the copy by its full path with `args`, from the sandbox directory.
    run_result run(const std::vector<std::string>& args) const;
    /// Runs `program` with argv[0] = `argv0` and `args`, from `cwd`; `input` on stdin.
    run_result run_as(const std::string& program, const std::string& argv0,
                      const std::vector<std::string>& args, const std::string& cwd) const;

    bool state_exists() const;
    std::string read_state() const;
    void write_state(const std::string& bytes) const;
    /// Names in the directory, sorted, "." and ".." left out.
    std::vector<std::string> entries() const;

private:
    std::string dir_;
};

/// Reads a whole file; an empty string when it cannot be read.
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

/// Path of the freshly built executable.
std::string built_exe();
