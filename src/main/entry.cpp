// Binds the dispatcher to the real state file, export files and standard streams.
#include "main/entry.h"

#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "main/dispatch.h"
#include "state/state_file.h"

namespace {

state_record record;
state_file file;
char out_buffer[16 * 1024];
char err_buffer[1024];

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// A set-id run (a sealed game) holds an identity of the game's own, used only for
// the record: it is given up for good before anything the caller names is opened
// and before any output, so an export lands only where the caller could write.
bool set_id_run() { return getauxval(AT_SECURE) != 0; }

int drop_extra_identity() {
    static bool dropped = false;
    if (dropped || !set_id_run()) return 0;
    gid_t g = getgid();
    uid_t u = getuid();
    if (setresgid(g, g, g) != 0 || setresuid(u, u, u) != 0) return errno;
    dropped = true;
    return 0;
}

// Ends the process when the extra identity cannot be given up: nothing may run on
// with it.
void give_up_identity_or_exit() {
    int err = drop_extra_identity();
    if (err == 0) return;
    const char* text = std::strerror(err);
    write_all(2, "state: ", 7);
    write_all(2, text, std::strlen(text));
    write_all(2, "\n", 1);
    _exit(2);
}

int save_to_file(void* context, const state_record& r) {
    return save_state(*static_cast<state_file*>(context), r);
}

// Writes straight to what is not a regular file (a pipe, a terminal, a device), as
// any program writing there would.
int write_directly(const place& p, const char* data, std::size_t size) {
    int fd = openat(p.dir, p.name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
    int err = write_all(fd, data, size) ? 0 : errno;
    if (close(fd) != 0 && err == 0) err = errno;
    return err;
}

// An export is reported written only once every byte is in place. A regular file is
// replaced whole, so a failed export leaves the earlier one as it was.
int write_export(void* context, const char* path, const char* data, std::size_t size) {
    state_file& f = *static_cast<state_file*>(context);
    release_state(f);  // an export that waits on a reader holds up no other player
    give_up_identity_or_exit();
    // A path naming standard output itself (/dev/stdout) gets the document on that
    // descriptor: reopening it would truncate a redirected file and write over it
    // from a position of its own.
    struct stat target, out;
    if (stat(path, &target) == 0 && fstat(1, &out) == 0 && target.st_dev == out.st_dev &&
        target.st_ino == out.st_ino) {
        return write_all(1, data, size) ? 0 : errno;
    }
    int cwd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (cwd < 0) return errno;
    place p;
    int err = find_place(cwd, path, p);
    if (err != 0) return err;
    if (is_state_file(f, p)) {
        err = EBUSY;  // the game itself is no place for its report
    } else if (p.exists && !S_ISREG(p.st.st_mode)) {
        err = write_directly(p, data, size);
    } else {
        struct iovec part = {const_cast<char*>(data), size};
        err = replace_file(p, &part, 1, size, {".tesselbox_export.tmp", false, -1, 0, false});
    }
    leave_place(p);
    return err;
}

}  // namespace

int run_tesselbox(int argc, char** argv) {
    // A sealed game's record is found by the executable itself: a caller chooses
    // argv[0] and the current directory. Without a program path the state file goes
    // to the current directory.
    const char* program = set_id_run()                       ? "/proc/self/exe"
                          : argc > 0 && argv[0] != nullptr ? argv[0]
                                                           : "";
    load_state(program, command_saves(argc, argv), record, file);
    if (set_id_run()) {
        file.mode = 0600;  // the record is the game's alone
        // Run through a link in someone else's directory, the game's identity would
        // keep its record where that someone may rename, replace or link it.
        if (file.error == 0 && !state_directory_private(file)) {
            file.error = EACCES;
            init_state(record);
        }
    }
    text_sink out{out_buffer, sizeof out_buffer, 0, false};
    text_sink err{err_buffer, sizeof err_buffer, 0, false};
    session s{record, out, err, &file, save_to_file, write_export};
    int status = dispatch(s, argc, argv);
    // A sealed game's player chooses the limits and signals that can make a save
    // fail; a result the record does not show must not reach them.
    if (status == 2 && set_id_run()) out.length = 0;
    close_state(file);  // before any output, which a reader may be slow to take
    give_up_identity_or_exit();
    // Standard output first: whatever a command printed came before its error line.
    write_all(1, out.data, out.length);
    write_all(2, err.data, err.length);
    return status;
}
