/* Times a tap played through tesselbox-mcp against the same tap run directly.
 *
 *   mcp-driver ROUNDS GAME SERVER SERVED_GAME
 *
 * GAME and SERVED_GAME are two copies of the program, each in its own directory
 * with its own state. The driver starts SERVER --game SERVED_GAME once and
 * initializes a session; then every round runs `GAME tap 2` as a whole process
 * (posix_spawn to wait4, its standard output read through a pipe to its end, as the
 * server reads it) and sends one tools/call of tap to the server (from writing the
 * request to reading the reply's newline), the two in an order that alternates
 * from round to round. After every 20 taps each game is reset, untimed, before its
 * budget runs out.
 *
 * Standard output gets one line per timed call: "round direct|server nanoseconds".
 * A tap that does not print a status block, or a reply that is not a result without
 * isError, stops the run with status 1.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define RESET_EVERY 20

extern char** environ;

static uint64_t now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

static char output[256 * 1024];

/* Runs argv with its standard output read to the end into `output`; returns its wait
   status, or -1. */
static int run(char** argv) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    pid_t pid;
    int spawned = posix_spawn(&pid, argv[0], &actions, NULL, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        return -1;
    }
    size_t length = 0;
    ssize_t n;
    while ((n = read(fds[0], output + length, sizeof output - 1 - length)) > 0 ||
           (n < 0 && errno == EINTR)) {
        if (n > 0) length += (size_t)n;
    }
    output[length] = '\0';
    close(fds[0]);
    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

static int to_server = -1, from_server = -1;
static char reply[256 * 1024];
static size_t reply_length, reply_next;

/* Sends one line and reads the one reply line into `reply`. */
static int ask(const char* line) {
    size_t size = strlen(line);
    while (size > 0) {
        ssize_t n = write(to_server, line, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        line += n;
        size -= (size_t)n;
    }
    /* Whatever followed the last reply's newline starts this one. */
    memmove(reply, reply + reply_next, reply_length - reply_next);
    reply_length -= reply_next;
    reply_next = 0;
    for (;;) {
        char* newline = memchr(reply, '\n', reply_length);
        if (newline != NULL) {
            *newline = '\0';
            reply_next = (size_t)(newline - reply) + 1;
            return 0;
        }
        if (reply_length == sizeof reply) return -1;
        ssize_t n = read(from_server, reply + reply_length, sizeof reply - reply_length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        reply_length += (size_t)n;
    }
}

static int start_server(const char* server, const char* game) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    char* argv[] = {(char*)server, "--game", (char*)game, NULL};
    pid_t pid;
    int spawned = posix_spawn(&pid, server, &actions, NULL, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    if (spawned != 0) return -1;
    to_server = in[1];
    from_server = out[0];
    return ask("{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"initialize\",\"params\":{\"protocolVersion\":"
               "\"2025-11-25\",\"capabilities\":{},\"clientInfo\":{\"name\":\"bench\",\"version\":\"1\"}}}\n");
}

static int served_call(long id, const char* name, const char* arguments) {
    char line[512];
    snprintf(line, sizeof line,
             "{\"jsonrpc\":\"2.0\",\"id\":%ld,\"method\":\"tools/call\",\"params\":{\"name\":\"%s\","
             "\"arguments\":%s}}\n",
             id, name, arguments);
    if (ask(line) != 0) return -1;
    return strstr(reply, "\"isError\":false") != NULL ? 0 : -1;
}

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: mcp-driver ROUNDS GAME SERVER SERVED_GAME\n");
        return 2;
    }
    long rounds = strtol(argv[1], NULL, 10);
    char* tap[] = {argv[2], "tap", "2", NULL};
    char* reset[] = {argv[2], "reset", NULL};
    if (start_server(argv[3], argv[4]) != 0) {
        fprintf(stderr, "mcp-driver: the server did not start\n");
        return 1;
    }
    long id = 1;
    for (long round = 0; round < rounds; ++round) {
        for (int k = 0; k < 2; ++k) {
            int served = (k + round) % 2;
            uint64_t start = now_ns();
            int ok = served ? served_call(id++, "tap", "{\"button\":2}") == 0
                            : run(tap) == 0 && strstr(output, "actions=") != NULL;
            uint64_t elapsed = now_ns() - start;
            if (!ok || (served && strstr(reply, "actions=") == NULL)) {
                fprintf(stderr, "mcp-driver: a %s tap failed: %s\n", served ? "served" : "direct",
                        served ? reply : output);
                return 1;
            }
            printf("%ld %s %llu\n", round, served ? "server" : "direct", (unsigned long long)elapsed);
        }
        if ((round + 1) % RESET_EVERY == 0 &&
            (run(reset) != 0 || served_call(id++, "reset", "{}") != 0)) {
            fprintf(stderr, "mcp-driver: a reset failed\n");
            return 1;
        }
    }
    close(to_server);
    return 0;
}
