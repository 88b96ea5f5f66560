/*
 * Shares one UDP listener on the reply port among all TCP/IP searches of the process. Join binds
 * it for the first search, and Leave closes it when the last goes. Next hands out a search's
 * queued replies. When that queue is empty and nobody is reading, the caller becomes the reader
 * for everyone, and every datagram it gets is copied to each joined search. All shared state sits
 * in one static Replies guarded by its mutex, and the socket is read with the mutex released.
 */
#include "tcpip_replies.h"

#include "aDebugging.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// The searches under way and their listener. Whichever waiting search finds nobody reading reads for
// all; the others wait for what it hands out, or for their own deadline.
struct Replies {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<aTcpipSearch*> searches;
    int listener = -1;
    // True while one thread reads the listener with the lock let go; others then wait on changed
    // instead of reading the socket themselves.
    bool reading = false;
};

Replies& _replies() {
    static Replies replies;
    return replies;
}

int _bind_listener(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        aDebugging_Printf(aDEBUG_DISCOVERY, "aDiscovery: no TCPIP reply listener (error %d)\n", errno);
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

int _milliseconds_until(std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono;
    // Rounds up to whole milliseconds so poll does not wake just before the deadline: 1500
    // microseconds left gives 2499, truncated to 2 ms; a passed deadline gives 0, a poll that
    // returns at once.
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now() + microseconds(999));
    return static_cast<int>(std::max<milliseconds::rep>(0, left.count()));
}

// Reads one datagram, waiting until the deadline; false when none came.
bool _read_one(int listener, std::chrono::steady_clock::time_point deadline, aTcpipReply& reply) {
    pollfd readable{listener, POLLIN, 0};
    int ready;
    // A signal interrupting poll restarts it with the time then left, instead of being taken for a
    // missing reply.
    while ((ready = poll(&readable, 1, _milliseconds_until(deadline))) < 0 && errno == EINTR) {
    }
    if (ready <= 0)
        return false;
    sockaddr_in sender{};
    socklen_t senderLength = sizeof(sender);
    // MSG_TRUNC gives the datagram's real length, so an oversized one is not taken for a reply.
    reply.length = recvfrom(listener, reply.bytes, sizeof reply.bytes, MSG_TRUNC | MSG_DONTWAIT,
                            reinterpret_cast<sockaddr*>(&sender), &senderLength);
    reply.sender = sender.sin_addr.s_addr;
    return reply.length >= 0;
}

} // namespace

bool aTcpipReplies_Join(aTcpipSearch* search, uint16_t port) {
    Replies& replies = _replies();
    std::lock_guard<std::mutex> guard(replies.lock);
    if (replies.listener < 0 && (replies.listener = _bind_listener(port)) < 0)
        return false;
    replies.searches.push_back(search);
    return true;
}

bool aTcpipReplies_Next(aTcpipSearch* search, aTcpipReply* reply,
                        std::chrono::steady_clock::time_point deadline) {
    Replies& replies = _replies();
    std::unique_lock<std::mutex> guard(replies.lock);
    for (;;) {
        if (!search->waiting.empty()) {
            *reply = search->waiting.front();
            search->waiting.pop_front();
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        if (replies.reading) {
            // Woken when a reader hands out a datagram or gives up, or at this search's deadline;
            // the loop then checks the queue and the deadline again.
            replies.changed.wait_until(guard, deadline);
            continue;
        }
        replies.reading = true;
        const int listener = replies.listener;
        guard.unlock();
        aTcpipReply got{};
        const bool read = _read_one(listener, deadline, got);
        guard.lock();
        replies.reading = false;
        // Each joined search gets its own copy, so one reply reaches every concurrent search, the
        // reader's included.
        if (read)
            for (aTcpipSearch* each : replies.searches)
                each->waiting.push_back(got);
        replies.changed.notify_all();
    }
}

void aTcpipReplies_Leave(aTcpipSearch* search) {
    Replies& replies = _replies();
    std::lock_guard<std::mutex> guard(replies.lock);
    replies.searches.erase(std::remove(replies.searches.begin(), replies.searches.end(), search),
                           replies.searches.end());
    if (replies.searches.empty() && replies.listener >= 0) {
        close(replies.listener);
        replies.listener = -1;
    }
}
