// Spreading a loop over the CPUs the process may use.
//
// The work is cut into chunks handed out through a shared counter, so the
// result never depends on how many threads there are or which thread takes
// which chunk: every value is computed by the same expression wherever it
// is computed, and anything that must be combined in order is combined in
// that order by one thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

namespace multitone {

// The CPUs in the process's affinity mask (so taskset limits it), at least 1.
unsigned usable_cpu_count();

// The threads worth starting for `work` units of which each thread should
// get at least `least_per_thread`: starting and joining threads costs more
// than a small job gains, more so where the host takes CPUs away. A
// `requested` count other than 0 is kept as it is.
unsigned threads_for_work(unsigned requested, std::size_t work, std::size_t least_per_thread);

// Hands out chunk numbers 0, 1, ... once each, to any thread.
class ChunkCounter {
public:
    explicit ChunkCounter(std::size_t chunks) : chunks_(chunks) {}
    // The next chunk, or false when all have been handed out.
    bool next(std::size_t* chunk) {
        std::size_t c = next_.fetch_add(1, std::memory_order_relaxed);
        if (c >= chunks_) return false;
        *chunk = c;
        return true;
    }

private:
    std::atomic<std::size_t> next_{0};
    std::size_t chunks_;
};

// Runs worker(i) for i = 0 .. threads - 1, worker 0 on the calling thread,
// and returns when all have returned. A thread that cannot be started is
// left out, so workers must share their work through a ChunkCounter rather
// than count on each other. Workers must not throw.
template <class Worker>
void run_workers(unsigned threads, Worker&& worker) {
    std::vector<std::thread> others;
    try {
        others.reserve(threads > 1 ? threads - 1 : 0);
        for (unsigned i = 1; i < threads; ++i) others.emplace_back([&worker, i] { worker(i); });
    } catch (const std::exception&) {
        // Fewer threads: the ones that started and this one share the work.
    }
    worker(0u);
    for (std::thread& t : others) t.join();
}

// Runs job(index, worker) once for every index in [0, count), on at most
// `threads` threads (the calling thread among them); `worker` (0 ..
// threads - 1) names the thread, for state of its own such as a workspace.
// Indices are handed out in increasing order. When jobs throw, no index is
// handed out after the first failure, and once every thread has stopped the
// exception of the lowest failing index is rethrown here: the one a serial
// loop would have met first, whatever the thread count.
template <class Job>
void for_each_index(unsigned threads, std::size_t count, Job&& job) {
    if (count == 0) return;
    const unsigned used = static_cast<unsigned>(std::min<std::size_t>(threads == 0 ? 1 : threads, count));
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::exception_ptr> errors(count);
    run_workers(used, [&](unsigned worker) {
        for (std::size_t i;
             !failed.load(std::memory_order_relaxed) && (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
            try {
                job(i, worker);
            } catch (...) {
                errors[i] = std::current_exception();
                failed.store(true, std::memory_order_relaxed);
            }
        }
    });
    for (std::exception_ptr& e : errors)
        if (e) std::rethrow_exception(e);
}

}  // namespace multitone
