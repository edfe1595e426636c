// Working through many files on several threads with the results in the order of
// the files: the threads take the next file as each comes free, and the caller
// hears of each result in order, as soon as it and all before it are done, so the
// output is the same for any number of threads. Each thread keeps its own context
// (buffers, replay) from file to file; nothing is shared but the counter and the
// results in flight, of which there are never more than a window's worth.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <algorithm>
#include <deque>
#include <memory>
#include <new>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

/// The threads' count -j N or --jobs N asks for: a whole number from 1 up, or
/// nothing for anything else (0, -1, "x", "2x").
std::optional<int> read_jobs(const std::string& word);

/// The threads to use when none are asked for: the processors online.
int default_jobs();

/// The stack each worker thread gets: verifying walks and replays a document
/// with loops and buffers on the heap, so a small stack keeps many threads within
/// a limit of memory.
inline constexpr std::size_t job_stack_size = 256 * 1024;

/// Starts `body()` on a thread with a stack of job_stack_size; false, and nothing
/// started, when the system has no thread or no memory for one. `id` is set.
bool start_job(pthread_t& id, void* (*entry)(void*), void* body);

/// Calls `work(context, i, result)` for every i in [0, count), on `jobs` threads
/// each with its own Context, and `done(i, result)` on the calling thread for each i
/// in order. With one job, or one file, everything runs on the calling thread. No
/// more threads start than there are files; a thread that runs out of memory, for
/// its context or for a file, frees its context and stops, and the calling thread
/// does that file itself, so a lack of memory costs threads, never the run.
template <typename Context, typename Result, typename Work, typename Done>
void in_order(std::size_t count, int jobs, Work work, Done done) {
    std::unique_ptr<Context> own;  // the calling thread's, made when first needed
    auto here = [&](std::size_t i) {
        if (!own) own = std::make_unique<Context>();
        Result r{};
        work(*own, i, r);
        done(i, r);
    };
    const std::size_t threads = std::min<std::size_t>(static_cast<std::size_t>(jobs), count);
    if (threads <= 1) {
        for (std::size_t i = 0; i < count; ++i) here(i);
        return;
    }
    // Results from `first` on; a thread waits rather than run a window ahead of the
    // one the caller waits for, so a slow file holds back no more than that.
    const std::size_t window = 64 * threads;
    std::mutex m;
    std::condition_variable taken, finished;
    // A file's slot: empty while in work, a result once done, or given back.
    struct slot {
        std::optional<Result> result;
        bool given_back = false;
    };
    std::deque<slot> pending;
    std::size_t first = 0, next = 0;
    std::size_t alive = 0;
    auto worker = [&] {
        std::unique_ptr<Context> context;
        std::optional<std::size_t> held;  // the file taken and not yet done
        try {
            context = std::make_unique<Context>();
            for (;;) {
                std::size_t i;
                {
                    std::unique_lock<std::mutex> lock(m);
                    taken.wait(lock, [&] { return next >= count || next < first + window; });
                    if (next >= count) break;
                    i = next++;
                    held = i;
                    if (pending.size() < next - first) pending.resize(next - first);
                }
                Result r{};
                work(*context, i, r);
                {
                    std::lock_guard<std::mutex> lock(m);
                    pending[i - first].result = std::move(r);
                    held.reset();
                }
                finished.notify_one();
            }
        } catch (const std::bad_alloc&) {
            context.reset();
        }
        {
            std::lock_guard<std::mutex> lock(m);
            if (held) pending[*held - first].given_back = true;
            --alive;
        }
        finished.notify_one();
    };
    struct thunk {
        static void* run(void* w) {
            (*static_cast<decltype(worker)*>(w))();
            return nullptr;
        }
    };
    std::vector<pthread_t> running;
    running.reserve(threads);
    // Under a limit of memory or of processes fewer threads may start: those that
    // do share the files, and with none the calling thread does it all.
    for (std::size_t t = 0; t < threads; ++t) {
        {
            std::lock_guard<std::mutex> lock(m);
            ++alive;
        }
        pthread_t id;
        if (!start_job(id, &thunk::run, &worker)) {
            std::lock_guard<std::mutex> lock(m);
            --alive;
            break;
        }
        running.push_back(id);
    }
    auto join_all = [&] {
        for (pthread_t id : running) pthread_join(id, nullptr);
        running.clear();
    };
    for (std::size_t i = 0; i < count; ++i) {
        std::optional<Result> r;
        {
            std::unique_lock<std::mutex> lock(m);
            finished.wait(lock, [&] {
                return (!pending.empty() && (pending.front().result || pending.front().given_back)) ||
                       (alive == 0 && (pending.empty() || !pending.front().result));
            });
            if (!pending.empty()) {
                r = std::move(pending.front().result);
                pending.pop_front();
            } else if (next == i) {
                ++next;  // no thread is left to take it: this thread does
            }
            ++first;
        }
        taken.notify_all();
        if (r) {
            done(i, *r);
        } else {
            // Given back, or left when every thread stopped: done here.
            here(i);
        }
    }
    join_all();
}
