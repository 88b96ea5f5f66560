/*
 * Decides whether a client, known by its identity string, is still connected. Opened and Closed
 * count the connections made on each descriptor. A client first seen on a descriptor is tied to
 * that descriptor's newest connection number, and it becomes gone once the closed count reaches
 * that number. Gone clients are kept in a set limited to aSERVER_GONE_REMEMBERED entries, and the
 * oldest is dropped first.
 */
#include "aServerPeers.h"

#include <cstdint>
#include <deque>
#include <map>
#include <new>
#include <set>

namespace {

constexpr uint16_t PEERS_CHECK = 0x9EE5;

// Connections a descriptor has had: the count of those opened is the number of the newest.
struct Connections {
    uint64_t opened = 0;
    uint64_t closed = 0;
};

struct Peer {
    int descriptor;
    uint64_t connection;
};

} // namespace

struct aServerPeers {
    // Set only once construction succeeds and cleared before delete, so every public call through
    // a stale pointer does nothing.
    uint16_t check = 0;
    std::map<int, Connections> descriptors;
    std::map<std::string, Peer> clients;
    std::set<std::string> gone;
    // The gone clients, the earliest first, so that the oldest is the first to be let go.
    std::deque<std::string> goneOrder;
};

namespace {

bool _valid(const aServerPeers* peers) {
    return peers != nullptr && peers->check == PEERS_CHECK;
}

void _remember(aServerPeers* peers, const std::string& client) {
    peers->clients.erase(client);
    // A client already gone is not queued again, so each name appears at most once in goneOrder.
    if (!peers->gone.insert(client).second)
        return;
    peers->goneOrder.push_back(client);
    if (peers->goneOrder.size() > aSERVER_GONE_REMEMBERED) {
        peers->gone.erase(peers->goneOrder.front());
        peers->goneOrder.pop_front();
    }
}

} // namespace

aServerPeers* aServerPeers_Create() {
    aServerPeers* peers = new (std::nothrow) aServerPeers;
    if (peers != nullptr)
        peers->check = PEERS_CHECK;
    return peers;
}

aErr aServerPeers_Destroy(aServerPeers** peers) {
    if (peers == nullptr || !_valid(*peers))
        return aErrParam;
    (*peers)->check = 0;
    delete *peers;
    *peers = nullptr;
    return aErrNone;
}

void aServerPeers_Opened(aServerPeers* peers, int descriptor) {
    if (_valid(peers))
        peers->descriptors[descriptor].opened++;
}

void aServerPeers_Closed(aServerPeers* peers, int descriptor, std::vector<std::string>* gone) {
    if (!_valid(peers) || gone == nullptr)
        return;
    // Example: two connections have been opened and the client is tied to connection 2. The first
    // close makes closed 1, so the client stays; the second makes it 2, so the client goes. The
    // names are collected first because _remember erases from clients.
    const uint64_t closed = ++peers->descriptors[descriptor].closed;
    std::vector<std::string> went;
    for (const auto& [client, peer] : peers->clients) {
        if (peer.descriptor == descriptor && peer.connection <= closed)
            went.push_back(client);
    }
    for (const std::string& client : went)
        _remember(peers, client);
    gone->insert(gone->end(), went.begin(), went.end());
}

bool aServerPeers_Present(aServerPeers* peers, const std::string& client, int descriptor) {
    if (!_valid(peers) || peers->gone.count(client) != 0)
        return false;
    if (peers->clients.count(client) != 0)
        return true;
    auto found = peers->descriptors.find(descriptor);
    // With a descriptor that was never opened, the client counts as present but is not recorded.
    if (found == peers->descriptors.end())
        return true;
    const Connections& connections = found->second;
    // Every connection on this descriptor has already closed, so a new client here is marked gone.
    if (connections.closed >= connections.opened) {
        _remember(peers, client);
        return false;
    }
    peers->clients[client] = Peer{descriptor, connections.opened};
    return true;
}

void aServerPeers_Forget(aServerPeers* peers, const std::string& client) {
    if (_valid(peers))
        _remember(peers, client);
}
