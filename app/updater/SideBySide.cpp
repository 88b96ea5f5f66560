/*
 * Threads draw item indices from one shared atomic counter, so a thread that finishes early takes
 * more items; the caller works alongside up to limit - 1 helpers, then joins them all.
 */
#include "SideBySide.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

void RunSideBySide(size_t count, size_t limit, const std::function<void(size_t item)>& work) {
    std::atomic<size_t> next{0};
    auto takeItems = [&] {
        for (size_t item = next++; item < count; item = next++)
            work(item);
    };
    std::vector<std::thread> helpers;
    const size_t threads = std::min(count, std::max<size_t>(limit, 1));
    for (size_t i = 1; i < threads; ++i)
        helpers.emplace_back(takeItems);
    takeItems();
    for (std::thread& helper : helpers)
        helper.join();
}
