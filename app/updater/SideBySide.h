#ifndef UPDATER_SIDEBYSIDE_H
#define UPDATER_SIDEBYSIDE_H

#include <cstddef>
#include <functional>

// Runs work(0) to work(count - 1) on at most `limit` threads at once (at least one), each thread taking
// the next item when it has finished one, and returns when every item is done.
void RunSideBySide(size_t count, size_t limit, const std::function<void(size_t item)>& work);

#endif
