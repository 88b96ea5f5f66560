/*
 * Files requests from many clients and hands them out one at a time, taking turns between clients.
 * aServerBook_Take parses a frame, ages every pending byte string, finds or makes the sender's
 * entry, notes whether it asked for streams, then holds the packet as a byte-string piece or
 * queues it as a request. aServerBook_Next takes the oldest request of the client whose turn it
 * is. A name is in turns exactly while its waiting queue is non-empty, and _tidy drops any entry
 * with nothing waiting and no byte string.
 */
#include "aServerBook.h"

#include "aDebugging.h"
#include "aServerFrame.h"
#include "aUEI.h"

#include <algorithm>
#include <deque>
#include <map>
#include <new>
#include <optional>

namespace {

constexpr uint16_t BOOK_CHECK = 0xB00C;

// A byte string being gathered: sequence is that of the last piece held, and ttl counts how many
// more UEI packets from any client it may outlive without a new piece.
struct Pool {
    std::vector<aPacket> packets;
    uint8_t sequence = 0;
    uint32_t ttl = aSERVER_POOL_TTL;
};

// Each waiting element is one whole request: either a single packet or every piece of a finished
// byte string.
struct Client {
    std::deque<std::vector<aPacket>> waiting;
    std::optional<Pool> pool;
};

// Byte strings are pooled, and pools age, by UEI packets only: those carry a command, option and index.
bool _isUEI(const aPacket& packet) {
    return packet.length >= aUEI_HEADER_LENGTH && aUEI_isUEIPayload(&packet);
}

// The sequence wraps within aUEI_BYTES_SEQUENCE_MASK, so the expected next piece is always
// computed the same way the counter advances.
uint8_t _nextSequence(uint8_t sequence) {
    return static_cast<uint8_t>((sequence + 1) & aUEI_BYTES_SEQUENCE_MASK);
}

} // namespace

struct aServerBook {
    uint16_t check = 0;
    std::map<std::string, Client> clients;
    // Clients with requests waiting, the next in turn first.
    std::deque<std::string> turns;
    // A name stays here until aServerBook_Forget, even after _tidy has dropped its entry in
    // clients.
    std::list<std::string> streamClients;
};

namespace {

bool _valid(const aServerBook* book) {
    return book != nullptr && book->check == BOOK_CHECK;
}

// The client's entry, made when it is new and there is room for one more; none otherwise.
Client* _client(aServerBook* book, const std::string& name) {
    auto found = book->clients.find(name);
    if (found != book->clients.end())
        return &found->second;
    // A new client beyond aSERVER_CLIENTS_MAX gets no entry, and _file reports aErrOverrun.
    if (book->clients.size() >= aSERVER_CLIENTS_MAX)
        return nullptr;
    return &book->clients[name];
}

// A client without anything waiting and without a byte string needs no entry.
void _tidy(aServerBook* book, const std::string& name) {
    auto found = book->clients.find(name);
    if (found != book->clients.end() && found->second.waiting.empty() && !found->second.pool)
        book->clients.erase(found);
}

aErr _enqueue(aServerBook* book, const std::string& name, Client& client, std::vector<aPacket> packets) {
    if (client.waiting.size() >= aSERVER_WAITING_PER_CLIENT) {
        aDebugging_Printf(aDEBUG_SERVER, "Too many requests waiting, dropping one\n");
        return aErrOverrun;
    }
    // The name joins turns only when its queue goes from empty to non-empty, which keeps each name
    // in turns at most once.
    if (client.waiting.empty())
        book->turns.push_back(name);
    client.waiting.push_back(std::move(packets));
    return aErrNone;
}

// Every UEI packet from any client ages every byte string; one that has waited out its time goes.
void _agePools(aServerBook* book) {
    std::vector<std::string> stale;
    for (auto& [name, client] : book->clients) {
        if (!client.pool)
            continue;
        // With aSERVER_POOL_TTL of 3, a string whose last piece came before 4 further UEI packets
        // is dropped on the fifth, since aging runs before that packet is filed.
        if (client.pool->ttl == 0) {
            aDebugging_Printf(aDEBUG_SERVER, "setUEIBytes is stale, destroying\n");
            client.pool.reset();
            stale.push_back(name);
        } else {
            client.pool->ttl--;
        }
    }
    for (const auto& name : stale)
        _tidy(book, name);
}

// The next piece of the client's byte string: held, or with the last piece the whole string queued. A
// piece that arrives keeps the string alive.
aErr _addPiece(aServerBook* book, const std::string& name, Client& client, const aPacket& packet) {
    Pool& pool = *client.pool;
    // The packet is dropped but the pool stays, to age out if no right piece follows.
    if (aUEI_getBytesSequence(&packet) != _nextSequence(pool.sequence)) {
        aDebugging_Printf(aDEBUG_SERVER, "BOOM: Sequence mix up. ttl will clean it up. \n");
        return aErrRange;
    }
    // An over-long string is dropped whole; the caller's _tidy then removes the entry if nothing
    // else waits.
    if (pool.packets.size() >= aSERVER_POOL_PACKETS_MAX) {
        client.pool.reset();
        return aErrOverrun;
    }
    pool.packets.push_back(packet);
    if (aServerFrame_IsContinuingPiece(&packet)) {
        pool.sequence = _nextSequence(pool.sequence);
        pool.ttl = aSERVER_POOL_TTL;
        return aErrNone;
    }
    // The last piece completes the string, which is queued as one request.
    std::vector<aPacket> whole = std::move(pool.packets);
    client.pool.reset();
    return _enqueue(book, name, client, std::move(whole));
}

aErr _file(aServerBook* book, const std::string& name, const aPacket& packet) {
    const bool uei = _isUEI(packet);
    if (uei)
        _agePools(book);
    Client* client = _client(book, name);
    if (client == nullptr)
        return aErrOverrun;
    auto& streaming = book->streamClients;
    // Streams are noted before the packet is filed, so they stay on even if filing then fails.
    if (aServerFrame_EnablesStreams(&packet) && streaming.size() < aSERVER_CLIENTS_MAX &&
        std::find(streaming.begin(), streaming.end(), name) == streaming.end())
        streaming.push_back(name);
    if (uei && client->pool)
        return _addPiece(book, name, *client, packet);
    // Only a continuing piece with sequence 0 opens a pool; a continuing piece with any other
    // sequence and no pool falls through and is queued alone.
    if (uei && aServerFrame_IsContinuingPiece(&packet) && aUEI_getBytesSequence(&packet) == 0) {
        client->pool.emplace();
        client->pool->packets.push_back(packet);
        return aErrNone;
    }
    return _enqueue(book, name, *client, {packet});
}

} // namespace

aServerBook* aServerBook_Create() {
    aServerBook* book = new (std::nothrow) aServerBook;
    if (book != nullptr)
        book->check = BOOK_CHECK;
    return book;
}

aErr aServerBook_Destroy(aServerBook** book) {
    if (book == nullptr || !_valid(*book))
        return aErrParam;
    (*book)->check = 0;
    delete *book;
    *book = nullptr;
    return aErrNone;
}

aErr aServerBook_Take(aServerBook* book, const std::string& name, const uint8_t* frame, size_t size) {
    if (!_valid(book))
        return aErrParam;
    aPacket packet;
    switch (aServerFrame_Parse(frame, size, &packet)) {
    case aSERVER_FRAME_REFUSED:
        aDebugging_Printf(aDEBUG_SERVER, "Bad content packet: dSize: %zu\n", size);
        return aErrPacket;
    case aSERVER_FRAME_BLOCKED:
        aDebugging_Printf(aDEBUG_SERVER, "Blocking cmdFORCEROUTE from remote client\n");
        return aErrPermission;
    case aSERVER_FRAME_REQUEST:
        break;
    }
    aErr result = _file(book, name, packet);
    // Removes an entry made for a packet that ended neither queued nor pooled.
    _tidy(book, name);
    return result;
}

bool aServerBook_Next(aServerBook* book, aServerRequest* request) {
    if (!_valid(book) || request == nullptr || book->turns.empty())
        return false;
    std::string name = std::move(book->turns.front());
    book->turns.pop_front();
    // at() cannot throw while the turns invariant holds: every name in turns has an entry with a
    // request waiting.
    Client& client = book->clients.at(name);
    request->packets = std::move(client.waiting.front());
    client.waiting.pop_front();
    // A client with more waiting goes to the back, so one busy client cannot hold the device.
    if (!client.waiting.empty())
        book->turns.push_back(name);
    _tidy(book, name);
    request->client = std::move(name);
    return true;
}

void aServerBook_Forget(aServerBook* book, const std::string& name) {
    if (!_valid(book))
        return;
    book->clients.erase(name);
    std::erase(book->turns, name);
    book->streamClients.remove(name);
}

void aServerBook_Flush(aServerBook* book) {
    if (!_valid(book))
        return;
    aDebugging_Printf(aDEBUG_SERVER, "Flushing FIFO\n");
    book->turns.clear();
    for (auto& [name, client] : book->clients)
        client.waiting.clear();
    // Entries with a byte string in progress survive the flush; stream clients are untouched.
    std::erase_if(book->clients, [](const auto& entry) { return !entry.second.pool; });
}

// Points into the book, so it stays valid only until aServerBook_Destroy.
const std::list<std::string>* aServerBook_StreamClients(const aServerBook* book) {
    return _valid(book) ? &book->streamClients : nullptr;
}
