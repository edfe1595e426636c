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

/// Whether `arg` is the option that sets the count of threads: -j N, --jobs N, or
/// the count joined to it, -jN and --jobs=N.
bool is_jobs_option(const std::string& arg);

/// Reads the count of threads the option at argv[i] gives into `jobs`, moving `i`
/// onto its last word: a whole number from 1 up ("0", "-1", "x" and "2x" are not).
/// Returns "", or why the option is a usage error.
std::string read_jobs_option(int argc, char** argv, int& i, int& jobs);

/// The threads to use when none are asked for: the processors online.
int default_jobs();

/// The most threads a run starts, whatever it asks for: four a processor, and at
/// least 64. More would only hold memory.
int most_jobs();

/// Whether a lack of memory in in_order's `work` is to be let go (std::bad_alloc)
/// rather than reported as the file's failure: so on a worker thread, which then
/// hands its files back, and on the calling thread while workers run, when in_order
/// stops them, so that their memory is free, and does the file again.
inline thread_local bool memory_failure_retried = false;

/// The stack each worker thread gets: verifying walks and replays a document
/// with loops and buffers on the heap, so a small stack keeps many threads within
/// a limit of memory.
inline constexpr std::size_t job_stack_size = 256 * 1024;

/// A worker thread and the stack it runs on, which is this program's own: glibc
/// keeps the stacks of ended threads mapped for later ones, and a run short of
/// memory needs them gone.
struct job {
    pthread_t id{};
    void* stack = nullptr;
    std::size_t stack_size = 0;
};

/// Starts `entry(body)` on a thread with a stack of job_stack_size and a guard page
/// below it; false, and nothing started, when the system has no thread or no
/// memory for one.
bool start_job(job& j, void* (*entry)(void*), void* body);

/// Waits for the thread to end, then unmaps its stack.
void join_job(job& j);

/// Calls `work(context, i, result)` for every i in [0, count), on `jobs` threads
/// each with its own Context, and `done(i, result)` on the calling thread for each i
/// in order. With one job, or one file, everything runs on the calling thread. No
/// more threads start than there are files; a thread that runs out of memory, for
/// its context or for a file, frees its context and stops, and the calling thread
/// does that thread's files itself, so a lack of memory costs threads, never the run.
/// `work` must leave nothing behind but its result: a file given back is done again.
/// A thread takes up to `most_per_batch` files at a time, and the threads run at
/// most `ahead` batches each ahead of the one the caller awaits: less of either
/// keeps fewer large results in hand.
template <typename Context, typename Result, typename Work, typename Done>
void in_order(std::size_t count, int jobs, Work work, Done done, std::size_t most_per_batch = 64,
              std::size_t ahead = 16) {
    const std::size_t threads =
        std::min<std::size_t>(static_cast<std::size_t>(std::min(jobs, most_jobs())), count);
    // Files go out in batches, so the threads meet at the lock once a batch rather
    // than once a file; batches small enough that every thread gets many.
    const std::size_t batch =
        std::clamp<std::size_t>(count / (std::max<std::size_t>(threads, 1) * 16), 1, std::max<std::size_t>(most_per_batch, 1));
    const std::size_t batches = (count + batch - 1) / batch;
    std::mutex m;
    std::condition_variable taken, finished;
    std::size_t first = 0, next = 0;  // the batch the caller awaits, the next to take
    std::size_t alive = 0;            // workers running
    std::vector<job> running;
    // Every worker takes nothing more, and is waited for: each ends the batch in hand,
    // and its stack is unmapped.
    auto stop_workers = [&] {
        {
            std::unique_lock<std::mutex> lock(m);
            next = std::max(next, batches);
            taken.notify_all();
            finished.wait(lock, [&] { return alive == 0; });
        }
        for (job& j : running) join_job(j);
        running.clear();
    };
    std::unique_ptr<Context> own;  // the calling thread's, made when first needed
    auto here = [&](std::size_t i) {
        Result r{};
        try {
            // Workers that have stopped still hold their stacks until they are
            // waited for: while any is there, a lack of memory is theirs to give.
            if (threads > 1) memory_failure_retried = !running.empty();
            if (!own) own = std::make_unique<Context>();
            work(*own, i, r);
        } catch (const std::bad_alloc&) {
            if (!memory_failure_retried) throw;
            // The workers' memory is what this thread lacks: they stop, and the
            // file is done again with all of it.
            stop_workers();
            memory_failure_retried = false;
            r = Result{};
            if (!own) own = std::make_unique<Context>();
            work(*own, i, r);
        }
        memory_failure_retried = false;
        done(i, r);
    };
    if (threads <= 1) {
        for (std::size_t i = 0; i < count; ++i) here(i);
        return;
    }
    auto first_of = [&](std::size_t k) { return k * batch; };
    auto end_of = [&](std::size_t k) { return std::min(count, (k + 1) * batch); };
    // A thread waits rather than run a window of batches ahead of the one the
    // caller waits for, so the results in hand stay bounded. The window is wide for
    // small results: on a busy machine the thread with the awaited batch may lose
    // its processor for a while, and the others must not run out of work meanwhile.
    const std::size_t window = std::max<std::size_t>(ahead, 1) * threads;
    // A batch's slot: empty while in work, its results once done, or given back.
    struct slot {
        std::vector<Result> results;
        bool ready = false;
        bool given_back = false;
    };
    std::deque<slot> pending;  // batches from `first` on
    auto worker = [&] {
        memory_failure_retried = true;
        std::unique_ptr<Context> context;
        std::optional<std::size_t> held;  // the batch taken and not yet done
        try {
            context = std::make_unique<Context>();
            for (;;) {
                std::size_t k;
                {
                    std::unique_lock<std::mutex> lock(m);
                    taken.wait(lock, [&] { return next >= batches || next < first + window; });
                    if (next >= batches) break;
                    // Its slot first: a batch is taken only once there is one to give
                    // it back in.
                    k = next;
                    if (pending.size() < k + 1 - first) pending.resize(k + 1 - first);
                    ++next;
                    held = k;
                }
                std::vector<Result> results;
                results.reserve(end_of(k) - first_of(k));
                for (std::size_t i = first_of(k); i < end_of(k); ++i) {
                    Result r{};
                    work(*context, i, r);
                    results.push_back(std::move(r));
                }
                bool awaited;
                {
                    std::lock_guard<std::mutex> lock(m);
                    slot& s = pending[k - first];
                    s.results = std::move(results);
                    s.ready = true;
                    held.reset();
                    awaited = k == first;
                }
                if (awaited) finished.notify_one();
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
    running.reserve(threads);
    // Under a limit of memory or of processes fewer threads may start: those that
    // do share the files, and with none the calling thread does it all.
    for (std::size_t t = 0; t < threads; ++t) {
        {
            std::lock_guard<std::mutex> lock(m);
            ++alive;
        }
        job id;
        if (!start_job(id, &thunk::run, &worker)) {
            std::lock_guard<std::mutex> lock(m);
            --alive;
            break;
        }
        running.push_back(id);
    }
    // At the end, and should the calling thread fail (out of memory in `done`,
    // say), the workers are stopped and waited for before what they use is unwound.
    struct stopper {
        decltype(stop_workers)& stop;
        ~stopper() { stop(); }
    } stop_at_end{stop_workers};
    for (std::size_t k = 0; k < batches; ++k) {
        slot s;
        bool all_taken;
        {
            std::unique_lock<std::mutex> lock(m);
            finished.wait(lock, [&] {
                return (!pending.empty() && (pending.front().ready || pending.front().given_back)) ||
                       (alive == 0 && (pending.empty() || !pending.front().ready));
            });
            if (!pending.empty()) {
                s = std::move(pending.front());
                pending.pop_front();
            } else if (next == k) {
                ++next;  // no thread is left to take it: this thread does
            }
            ++first;
            all_taken = next >= batches;
        }
        // One more batch may be taken: one waiting thread is woken for it, not all of
        // them to find it gone, unless none is left, when every one must hear to stop.
        if (all_taken) {
            taken.notify_all();
        } else {
            taken.notify_one();
        }
        if (s.ready) {
            for (std::size_t i = first_of(k); i < end_of(k); ++i) done(i, s.results[i - first_of(k)]);
        } else {
            // Given back, or left when every thread stopped: done here.
            for (std::size_t i = first_of(k); i < end_of(k); ++i) here(i);
        }
    }
}
