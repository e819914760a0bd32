// platform/parallel.h: every index once, per-worker state, and failures
// reported as a serial loop would meet them.
#include "platform/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

namespace multitone {
namespace {

TEST(ForEachIndex, RunsEveryIndexOnceOnAnyThreadCount) {
    for (unsigned threads : {0u, 1u, 2u, 7u, 64u}) {
        for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{1000}}) {
            std::vector<std::atomic<int>> runs(count);
            std::atomic<unsigned> highest_worker{0};
            for_each_index(threads, count, [&](std::size_t i, unsigned worker) {
                runs[i].fetch_add(1);
                unsigned seen = highest_worker.load();
                while (worker > seen && !highest_worker.compare_exchange_weak(seen, worker)) {
                }
            });
            for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << threads << " threads, index " << i;
            // Worker numbers stay below the threads used, so they can index a workspace each.
            if (count > 0) {
                EXPECT_LT(highest_worker.load(), std::max(threads, 1u));
            }
        }
    }
}

TEST(ForEachIndex, RethrowsTheLowestFailingIndex) {
    // Indices 300 and 700 fail; whichever thread meets its failure first,
    // the caller sees index 300's, as a serial loop would.
    for (unsigned threads : {1u, 3u, 8u}) {
        try {
            for_each_index(threads, 1000, [](std::size_t i, unsigned) {
                if (i == 300 || i == 700) throw std::runtime_error(std::to_string(i));
            });
            ADD_FAILURE() << "no exception with " << threads << " threads";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "300") << threads << " threads";
        }
    }
}

TEST(ForEachIndex, HandsOutNoIndexAfterAFailureOnOneThread) {
    std::vector<std::size_t> ran;
    EXPECT_THROW(for_each_index(1, 10,
                                [&](std::size_t i, unsigned) {
                                    ran.push_back(i);
                                    if (i == 3) throw std::logic_error("stop");
                                }),
                 std::logic_error);
    EXPECT_EQ(ran, (std::vector<std::size_t>{0, 1, 2, 3}));
}

TEST(ThreadsForWork, KeepsARequestAndOtherwiseFitsTheWork) {
    EXPECT_EQ(threads_for_work(5, 1, 1000), 5u);
    EXPECT_EQ(threads_for_work(0, 10, 1000), 1u);
    EXPECT_EQ(threads_for_work(0, 0, 1000), 1u);
    EXPECT_EQ(threads_for_work(0, std::size_t{1} << 40, 1), usable_cpu_count());
    EXPECT_GE(usable_cpu_count(), 1u);
}

}  // namespace
}  // namespace multitone
