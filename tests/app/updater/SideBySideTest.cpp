#include "SideBySide.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

// Every item waits until as many items run as the limit allows (or every item has started), so a run that
// keeps to its limit reaches it exactly; the threads the items ran on are counted, since threads started
// one per item would rarely overlap enough to show it.
struct Crowd {
    Crowd(size_t count, size_t limit) : count(count), limit(limit), runs(count, 0) {}

    size_t count;
    size_t limit;
    std::mutex lock;
    std::condition_variable changed;
    size_t started = 0;
    size_t running = 0;
    size_t most = 0;
    std::vector<int> runs;
    std::set<std::thread::id> threads;

    void Work(size_t item) {
        std::unique_lock hold(lock);
        ++runs[item];
        threads.insert(std::this_thread::get_id());
        ++started;
        most = std::max(most, ++running);
        changed.notify_all();
        changed.wait(hold, [this] { return running >= limit || started == count; });
        --running;
    }
};

TEST(SideBySide, RunsEveryItemOnceAndNeverMoreAtOnceThanItsLimit) {
    struct Case {
        size_t count, limit, most;
    };
    for (const Case& c : {Case{40, 4, 4}, Case{3, 16, 3}, Case{1, 16, 1}, Case{0, 16, 0}, Case{5, 0, 1}}) {
        Crowd crowd(c.count, c.limit);
        RunSideBySide(c.count, c.limit, [&crowd](size_t item) { crowd.Work(item); });
        EXPECT_EQ(crowd.runs, std::vector<int>(c.count, 1)) << c.count << " items, limit " << c.limit;
        EXPECT_EQ(crowd.most, c.most) << c.count << " items, limit " << c.limit;
        EXPECT_EQ(crowd.threads.size(), c.most) << c.count << " items, limit " << c.limit;
    }
}

} // namespace
