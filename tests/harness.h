// Runs the real executable in a fresh temporary directory and captures exactly what
// it does: standard output, standard error, exit status and the state file's bytes.
//
// Every test that starts a process goes through run_process:
//
//   run_result r = run_process(exe, {exe, "probe"}, dir);  // argv[0] given
//
//   run_options o;
//   o.timeout_ms = 5000;
//   o.before_exec = [] { ... };                            // in the child
//   run_result r = run_process(strace, argv, dir, o);
//
// The child's standard input is /dev/null (or `input`), its output is captured
// through files, and it is killed past its timeout. Waiting retries only on EINTR;
// any other failure to wait is an error of the test, thrown.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

struct run_result {
    std::string out;
    std::string err;
    int status = -1;         // exit status, or 128 + signal number when killed
    bool timed_out = false;  // killed for running past its timeout
};

struct run_options {
    std::string input;                  // standard input; empty: /dev/null
    int timeout_ms = 120000;            // then SIGKILL, status 128 + 9
    std::function<void()> before_exec;  // run in the child just before the exec
    int cwd_fd = -1;                    // when not negative, the directory instead of cwd
    bool empty_environment = false;     // exec with no environment at all
};

/// Runs `program` with the argument vector `argv` exactly as given (argv[0] is the
/// path the program sees; an empty vector is passed as it is) from `cwd`.
run_result run_process(const std::string& program, const std::vector<std::string>& argv,
                       const std::string& cwd, const run_options& options = {});

/// A user to run as: numeric ids, which need no account.
struct ids {
    uid_t uid;
    gid_t gid;
};

/// The test's own effective ids.
ids own_ids();

/// Takes on `who`'s ids for good, with no supplementary groups (needs root).
bool become(const ids& who);

/// Runs `argv` (argv[0] as given) as `who` with `mask` as its umask; `options`'
/// before_exec, if any, runs first, still with the test's own ids.
run_result run_user(const ids& who, const std::string& program,
                    const std::vector<std::string>& argv, const std::string& cwd,
                    mode_t mask = 022, run_options options = {});

/// Starts a child that becomes `who`, takes an exclusive lock on the directory `dir`
/// and holds it until killed (or 60 s). Returns its pid once the lock is held, or -1.
pid_t hold_lock_as(const ids& who, const std::string& dir);

/// Whether these tests run in CI (.ci/run exports CI=1): a tool missing there is a
/// failure, elsewhere a reason to skip.
bool in_ci();

/// Full path of `name` on PATH (then /usr/bin, /bin), or "" when there is none.
std::string find_tool(const char* name);

/// Sets `var` to the path of tool `name`, or ends the test: a failure in CI, a skip
/// elsewhere. For test bodies and fixtures' SetUp.
#define REQUIRE_TOOL(var, name)                                                   \
    const std::string var = find_tool(name);                                      \
    if (var.empty()) {                                                            \
        if (in_ci()) FAIL() << (name) << " is needed in CI and is not installed"; \
        GTEST_SKIP() << (name) << " is not installed";                            \
    }

class sandbox {
public:
    sandbox();  // a new directory holding a copy of the executable
    ~sandbox();
    sandbox(const sandbox&) = delete;
    sandbox& operator=(const sandbox&) = delete;

    const std::string& dir() const { return dir_; }
    std::string exe() const { return dir_ + "/tesselbox"; }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    std::string state_path() const;

    /// Runs the copy by its full path with `args`, from the sandbox directory.
    run_result run(const std::vector<std::string>& args) const;
    /// Runs `program` with argv[0] = `argv0` and `args`, from `cwd`.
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

/// Makes the directory `path`, `owner`'s, with exactly `mode` (the umask aside); a
/// failure fails the test.
void make_dir(const std::string& path, mode_t mode = 0755, const ids& owner = own_ids());
/// Makes a symbolic link at `at` to `target`, `owner`'s; a failure fails the test.
void make_link(const std::string& target, const std::string& at, const ids& owner = own_ids());
/// Names in `dir`, sorted, "." and ".." left out.
std::vector<std::string> names_in(const std::string& dir);
/// `path` with every symbolic link resolved, or `path` itself when it cannot be.
std::string real_path(const std::string& path);

/// Path of the freshly built executable.
std::string built_exe();
