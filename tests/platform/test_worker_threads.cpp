#include "platform/worker.h"
#include "platform/worker_threads.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

using namespace mervantole;

// One thread: every job on it, one at a time, in the order given.
TEST(WorkerThreads, OneThreadRunsJobsInOrderOnItself)
{
    WorkerThreads worker(1);
    std::vector<int> order;
    std::set<std::thread::id> threads;
    for (int i = 0; i < 50; ++i) {
        worker.start([&order, &threads, i] {
            order.push_back(i);
            threads.insert(std::this_thread::get_id());
        });
    }
    worker.waitForIdle();
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(order[i], i);
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(worker.threadCount(), 1);
}

// join() runs what is queued and returns once the threads have ended for the system, not only
// said so; jobs given afterwards start new threads.
TEST(WorkerThreads, JoinRunsWhatIsQueuedThenLeavesNoThread)
{
    const int before = testsupport::threadsRunning();
    WorkerThreads workers(3);
    std::atomic<int> ran = 0;
    for (int i = 0; i < 12; ++i) {
        workers.start([&ran] {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ++ran;
        });
    }
    EXPECT_LE(workers.threadCount(), 3);
    workers.join();
    EXPECT_EQ(ran, 12);
    EXPECT_EQ(workers.threadCount(), 0);
    EXPECT_EQ(testsupport::threadsRunning(), before);

    workers.start([&ran] { ++ran; });
    workers.waitForIdle();
    EXPECT_EQ(ran, 13);
    workers.join();
    EXPECT_EQ(testsupport::threadsRunning(), before);
}

// What a job returns or throws reaches the loop through its future.
TEST(WorkerThreads, FuturesCarryResultsAndFailures)
{
    WorkerThreads worker(1);
    EXPECT_EQ(onWorker(worker, [] { return 42; }).result(), 42);
    auto failing = onWorker(worker, []() -> int { throw std::runtime_error("non"); });
    EXPECT_THROW(failing.waitForFinished(), std::runtime_error);
}
