// Within the audio layer: calls into PortAudio and libjack made on a
// thread of their own, watched by the caller's. libjack waits without a
// limit for a JACK server that runs but no longer answers (one that hung,
// or was stopped), and PortAudio's JACK host API waits ten minutes for a
// stream to start; a thread blocked inside a library cannot be stopped. So
// the caller waits for the work only as long as it shows signs of life,
// and then gives it up: the thread stays, with the library and everything
// it holds, until the process ends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace multitone::audio_detail {

// What the working thread and the caller share; each holds it.
class WatchedWork {
public:
    // The worker, before a call that may block: what to report if it does
    // not return. A sign of life.
    void step(std::string stuck_message);
    // The worker: the stream is advancing.
    void alive();
    // The caller: the user asked to stop; giving up then reports an
    // interruption.
    void request_stop() { stop_.store(true, std::memory_order_release); }
    bool stop_requested() const { return stop_.load(std::memory_order_acquire); }
    // True once the caller gave the work up; the worker then calls no
    // library function again (no stop, no close, no Pa_Terminate).
    bool given_up() const { return given_up_.load(std::memory_order_acquire); }

private:
    friend void run_watched(const std::shared_ptr<WatchedWork>&, double, std::function<void()>,
                            const std::function<void()>&);
    using Clock = std::chrono::steady_clock;

    std::atomic<Clock::rep> alive_at_{Clock::now().time_since_epoch().count()};
    std::atomic<bool> stop_{false};
    std::atomic<bool> given_up_{false};
    std::mutex mutex_;
    std::condition_variable finished_changed_;
    bool finished_ = false;      // under mutex_
    std::exception_ptr error_;   // under mutex_
    std::string stuck_message_;  // under mutex_
};

// Runs `work` on a thread of its own and waits for it, calling `tick` on
// the calling thread about every 10 ms. Returns when the work returns, and
// throws what it threw (what tick throws asks the work to stop, and is
// thrown once it has); when the work shows no sign of life for
// `timeout_s`, gives it up and throws AudioError stream_failed with the
// message of its last step (interrupted if a stop was asked).
void run_watched(const std::shared_ptr<WatchedWork>& watch, double timeout_s, std::function<void()> work,
                 const std::function<void()>& tick);

}  // namespace multitone::audio_detail
