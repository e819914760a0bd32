/*
 * Works out how many threads a job should get from its size and the CPUs the process may run on.
 */
#include "platform/parallel.h"

#include <sched.h>

#include <algorithm>

namespace multitone {

unsigned usable_cpu_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
}

unsigned threads_for_work(unsigned requested, std::size_t work, std::size_t least_per_thread) {
    if (requested != 0) return requested;
    // With 4 units per thread, 3 units divide to 0, which the clamp raises to 1.
    const std::size_t worth = least_per_thread == 0 ? work : work / least_per_thread;
    return static_cast<unsigned>(std::clamp<std::size_t>(worth, 1, usable_cpu_count()));
}

}  // namespace multitone
