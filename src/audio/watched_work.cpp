/*
 * Runs work on a second thread while the calling thread polls it. The worker leaves the time of
 * its last sign of life in an atomic and its current step in a message under the mutex. The caller
 * either joins the thread and passes on its exception, or detaches it after too long a silence and
 * throws.
 */
#include "audio/watched_work.h"

#include <thread>

#include "audio/audio.h"

namespace multitone::audio_detail {

void WatchedWork::step(std::string stuck_message) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stuck_message_ = std::move(stuck_message);
    }
    alive();
}

void WatchedWork::alive() { alive_at_.store(Clock::now().time_since_epoch().count(), std::memory_order_release); }

void run_watched(const std::shared_ptr<WatchedWork>& watch, double timeout_s, std::function<void()> work,
                 const std::function<void()>& tick) {
    using Clock = WatchedWork::Clock;
    watch->alive();
    // An exception leaving a thread's function would end the process, so it is kept for the caller
    // to rethrow.
    std::thread worker([watch, work = std::move(work)] {
        std::exception_ptr error;
        try {
            work();
        } catch (...) {
            error = std::current_exception();
        }
        const std::lock_guard<std::mutex> lock(watch->mutex_);
        watch->finished_ = true;
        watch->error_ = error;
        watch->finished_changed_.notify_all();
    });
    const auto timeout = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout_s));
    std::exception_ptr tick_error;
    std::unique_lock<std::mutex> lock(watch->mutex_);
    while (!watch->finished_changed_.wait_for(lock, std::chrono::milliseconds(10), [&] { return watch->finished_; })) {
        // Unlocked so that the worker can record a step or finish while the tick runs.
        lock.unlock();
        // What the tick throws waits for the work to stop.
        if (tick && !tick_error) {
            try {
                tick();
            } catch (...) {
                tick_error = std::current_exception();
                watch->request_stop();
            }
        }
        const Clock::duration silent =
            Clock::now().time_since_epoch() - Clock::duration(watch->alive_at_.load(std::memory_order_acquire));
        lock.lock();
        // The work may have finished while the lock was free; that wins over a late clock. With a
        // timeout of 3 s, a silence of 3.005 s gives up, one of exactly 3 s waits on.
        if (watch->finished_ || silent <= timeout) continue;
        watch->given_up_.store(true, std::memory_order_release);
        worker.detach();
        if (watch->stop_requested()) {
            throw AudioError(AudioErrorCode::interrupted,
                             "stopped on request: " + watch->stuck_message_ + "; the stream was left as it was");
        }
        throw AudioError(AudioErrorCode::stream_failed, watch->stuck_message_);
    }
    lock.unlock();
    worker.join();
    // The tick's error comes first, since the work's own may only follow from the stop it asked
    // for.
    if (tick_error) std::rethrow_exception(tick_error);
    if (watch->error_) std::rethrow_exception(watch->error_);
}

}  // namespace multitone::audio_detail
