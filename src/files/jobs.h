// Working through many files on several threads with the results in the order of
// the files: the threads take the next file as each comes free, and the caller
// hears of each result in order, as soon as it and all before it are done, so the
// output is the same for any number of threads. Each thread keeps its own context
// (buffers, replay) from file to file; nothing is shared but the counter and the
// results in flight, of which there are never more than a window's worth.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <algorithm>
#include <deque>
#include <memory>
#include <new>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

/// The threads' count -j N or --jobs N asks for: a whole number from 1 up, or
/// nothing for anything else (0, -1, "x", "2x").
std::optional<int> read_jobs(const std::string& word);

/// The threads to use when none are asked for: the processors online.
int default_jobs();

/// Calls `work(context, i, result)` for every i in [0, count), on `jobs` threads
/// each with its own Context, and `done(i, result)` on the calling thread for each i
/// in order. With one job, or one file, everything runs on the calling thread.
template <typename Context, typename Result, typename Work, typename Done>
void in_order(std::size_t count, int jobs, Work work, Done done) {
    auto one_thread = [&](std::size_t from = 0) {
        Context context;
        for (std::size_t i = from; i < count; ++i) {
            Result r{};
            work(context, i, r);
            done(i, r);
        }
    };
    const std::size_t threads = std::min<std::size_t>(static_cast<std::size_t>(jobs), count);
    if (threads <= 1) return one_thread();
    // Results from `first` on; a thread waits rather than run a window ahead of the
    // one the caller waits for, so a slow file holds back no more than that.
    const std::size_t window = 64 * threads;
    std::mutex m;
    std::condition_variable taken, finished;
    std::deque<std::optional<Result>> pending;
    std::size_t first = 0, next = 0;
    std::size_t alive = threads;
    auto worker = [&] {
        // A thread that finds no memory for its context takes no file: the others,
        // or at last the calling thread, do its share.
        std::unique_ptr<Context> made;
        try {
            made = std::make_unique<Context>();
        } catch (const std::bad_alloc&) {
            {
                std::lock_guard<std::mutex> lock(m);
                --alive;
            }
            finished.notify_one();
            return;
        }
        Context& context = *made;
        for (;;) {
            std::size_t i;
            {
                std::unique_lock<std::mutex> lock(m);
                taken.wait(lock, [&] { return next >= count || next < first + window; });
                if (next >= count) return;
                i = next++;
                if (pending.size() < next - first) pending.resize(next - first);
            }
            Result r{};
            work(context, i, r);
            {
                std::lock_guard<std::mutex> lock(m);
                pending[i - first] = std::move(r);
            }
            finished.notify_one();
        }
    };
    std::vector<std::thread> running;
    running.reserve(threads);
    // Under a limit of memory or of processes fewer threads may start: those that
    // do share the files, and with none the calling thread does it all.
    try {
        for (std::size_t t = 0; t < threads; ++t) running.emplace_back(worker);
    } catch (const std::system_error&) {
        if (running.empty()) return one_thread();
        std::lock_guard<std::mutex> lock(m);
        alive = running.size();
    }
    for (std::size_t i = 0; i < count; ++i) {
        Result r;
        {
            std::unique_lock<std::mutex> lock(m);
            finished.wait(lock, [&] { return (!pending.empty() && pending.front().has_value()) || alive == 0; });
            if (pending.empty() || !pending.front().has_value()) {
                // No thread is left, and every file one took is done.
                lock.unlock();
                for (std::thread& t : running) t.join();
                return one_thread(i);
            }
            r = std::move(*pending.front());
            pending.pop_front();
            ++first;
        }
        taken.notify_all();
        done(i, r);
    }
    for (std::thread& t : running) t.join();
}
