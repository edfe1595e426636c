// Finding the game program and running it once per call.
#include "mcp/game.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

const char game_name[] = "tesselbox";

// What a shell would run when it finds it: an executable regular file.
bool runnable(const std::string& file) {
    // stat follows links, so a link to an executable counts; a directory, which may also pass
    // X_OK, is turned away by S_ISREG.
    struct stat st;
    return stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0;
}

// The first executable regular file called `name` in a directory of PATH, as a
// shell finds it (an empty entry is the current directory); empty when none is.
std::string find_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    // The bound includes size() so that an empty last entry still gets its turn: "/bin:" has size
    // 5, and after "/bin" start is 5, which gives "" and so "./" plus the name. An empty PATH
    // likewise makes one pass.
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (runnable(candidate)) return candidate;
        start = end + 1;
    }
    return "";
}

// Reads both pipes to their end, whichever has data, so neither fills while the
// other is waited on.
void read_both(int out_fd, int err_fd, std::string& out, std::string& err) {
    struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* into[2] = {&out, &err};
    char buffer[64 * 1024];
    int open_count = 2;
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // Any event counts, not just POLLIN: a closed write end may raise POLLHUP alone, and
            // it takes a read returning 0 to end this pipe.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) {
                // poll skips a negative descriptor, so the finished pipe is no longer watched
                // while the other one drains; run_game still holds the number and closes it.
                fds[i].fd = -1;
                --open_count;
            } else {
                into[i]->append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
}

game_result cannot_run(const std::string& what, int err) {
    return {"tesselbox-mcp: cannot run the game program " + what + ": " + std::strerror(err) + "\n",
            true};
}

}  // namespace

game_program game_from_option(const std::string& path) {
    // A slash fills file and leaves name empty: "./tesselbox" is run as it stands, while
    // "tesselbox" becomes a name for run_game to look up.
    if (path.find('/') != std::string::npos) return {path, "", path};
    return {"", path, path};
}

game_program default_game() {
    char self[PATH_MAX];
    // readlink adds no terminating zero, so n is the only measure of the path's length.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string beside(self, static_cast<std::size_t>(n));
        // The + 1 keeps the slash: "/opt/bin/tesselbox-mcp" becomes "/opt/bin/tesselbox".
        beside = beside.substr(0, beside.rfind('/') + 1) + game_name;
        if (runnable(beside)) return {beside, "", game_name};
    }
    return {"", game_name, game_name};
}

game_result run_game(const game_program& game, const std::vector<std::string>& words) {
    std::string file = game.file;
    if (file.empty()) {
        file = find_on_path(game.name);
        if (file.empty()) return cannot_run(game.name + " (looked up on PATH)", ENOENT);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(game.argv0.c_str()));
    for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps the pipes' own descriptors out of the game; the copies dup2 makes at 1
    // and 2 lack the flag and stay open.
    if (pipe2(out_pipe, O_CLOEXEC) != 0) return cannot_run(file, errno);
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        // close may overwrite errno, so the reason is kept first.
        int err = errno;
        close(out_pipe[0]);
        close(out_pipe[1]);
        return cannot_run(file, err);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    // The game gets the signals a shell would give it: the server's own ignored
    // SIGPIPE is not passed on.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, pipe_signal;
    sigemptyset(&none);
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &pipe_signal);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    int spawned = posix_spawn(&pid, file.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The server's write ends must go before read_both: while one stays open, that pipe never
    // reaches its end and the reading would wait forever.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (spawned != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        return cannot_run(file, spawned);
    }
    std::string out, err;
    read_both(out_pipe[0], err_pipe[0], out, err);
    close(out_pipe[0]);
    close(err_pipe[0]);
    int status = 0;
    // Waiting comes only after both pipes are drained: a game blocked on a full pipe would never
    // exit. The wait also reaps the child, so no zombie is left behind.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A death by signal counts as failed too, since WIFEXITED is then false.
    game_result result{out + err, !(WIFEXITED(status) && WEXITSTATUS(status) == 0)};
    if (WIFSIGNALED(status)) {
        result.output += "tesselbox-mcp: the game program " + file + " was ended by signal " +
                         std::to_string(WTERMSIG(status)) + "\n";
    }
    return result;
}
