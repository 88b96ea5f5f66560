#ifndef QUORVANTA_ALINKMANAGERINTERNAL_H
#define QUORVANTA_ALINKMANAGERINTERNAL_H

// Private to the device library: programs reach devices through Link, Module and the entities.
#ifndef QV_LIBRARY_INTERNAL
#error "aLinkManagerInternal.h is private to the device library"
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "aError.h"
#include "aEvent.h"
#include "aLinkTarget.h"
#include "aMutex.h"
#include "aPacket.h"
#include "aStream.h"
#include "aThread.h"
#include "packetfifo.h"

struct aPacketLog;

constexpr uint16_t aLINK_CHECK = 0xCEED;
// Identifier of links made over a caller's stream; they are never shared.
constexpr uint32_t aLINK_UNSHARED_IDENTIFIER = 0xFFFFFFFF;

// Most wire bytes one packet takes: address, length and the data.
constexpr size_t aLINK_WIRE_MAX = aPACKET_DATA_MAX + 2;

// Link states, as aLink_GetStatus reports them.
enum aLinkState : int32_t {
    aLINK_STOPPED = 0,
    aLINK_STARTING = 1,
    aLINK_RUNNING = 2,
    aLINK_STOPPING = 3,
    aLINK_SYNCHRONISING = 4,
    aLINK_NO_STREAM = 5,
    aLINK_READ_ERROR = 6,
    aLINK_HANDLING_ERROR = 8,
};

// Where the reader is in matching the device's answers to address probes: A, 0, A, 0.
enum aLinkSyncState : uint8_t {
    kSyncStateDone = 0,
    kSyncStateStart = 1,
    kSyncStateByte1 = 2,
    kSyncStateByte2 = 3,
    kSyncStateByte3 = 4,
    kSyncStateByte4 = 5,
};

// Whether a link's first user has finished opening it: those who share it meanwhile wait for the result.
enum aLinkOpening : uint8_t {
    aLINK_OPENING = 0,
    aLINK_OPEN = 1,
    aLINK_OPEN_FAILED = 2,
};

// A packet hook of one user of a link, named by the id it was given when it was added.
struct aLinkHook {
    uint32_t id;
    aPacketFilter filter;
    void* context;
};

// The state of one link. Flags and states are written by their owners (reader, writer, start, stop,
// sync) and read by everyone else, so they are atomics rather than locked. Whoever changes the state or
// a started flag does so through sSignalChange, so that waiters for it wake at once.
struct aLinkRecord {
    uint16_t check;
    uint32_t id;
    std::atomic<uint8_t> running;
    std::atomic<int32_t> state;
    // Atomic because users still holding a reference read them while a last user tears the link down.
    std::atomic<aPacketFifoId> inFifo;
    aPacket* assembly;
    std::atomic<aPacketFifoId> outFifo;
    aThread* reader;
    aThread* writer;
    aThreadProc readerProc;
    aThreadProc writerProc;
    std::atomic<uint8_t> readerStarted;
    std::atomic<uint8_t> writerStarted;
    aStream* stream;
    std::atomic<uint8_t> heartbeatState;
    uint8_t syncState;
    uint8_t syncAddress;
    std::atomic<aPacketLog*> packetLog;
    int32_t packetLogSize;
    aMutex* packetLogLock;
    // Up whenever the packet log holds records, so that a logger waits for them instead of looking again
    // and again; shared, so that a logger's wait may outlast the record.
    std::shared_ptr<aEvent> packetLogReady;
    // Held while the packet log, its lock and its signal are made or its size set, so that users switching
    // it on at once make one ring between them.
    std::mutex packetLogMaking;
    // The C callers' one filter and every user's own hooks; the reader calls them under userFilterLock,
    // so that none is removed while it runs. They belong to the users, so a reset keeps them.
    aPacketFilter userFilter;
    void* userFilterContext;
    std::vector<aLinkHook> hooks;
    uint32_t lastHookId;
    std::mutex userFilterLock;
    std::atomic<uint8_t> pooled;
    // Held by whoever writes to the stream, the writer thread or a caller sending on its own thread, so
    // that no write overtakes a queued packet; a stopping link waits for it before the stream may go.
    std::mutex writeLock;
    // Connections its streams lost and made again, as the reader saw them; changed through sSignalChange.
    std::atomic<uint32_t> drops;
    // Packets lost, kept over resets: received ones the inbound FIFO had no room for, and outgoing ones
    // that could be neither sent nor queued, or were queued and never sent before the FIFO went.
    std::atomic<uint32_t> droppedIn;
    std::atomic<uint32_t> droppedOut;
    // Why the stream last failed, in the words of the thread that met it (often the reader, whose causes
    // the link's callers never see), for aLink_GetStreamCause. Kept over resets, under streamCauseLock.
    std::string streamCause;
    std::mutex streamCauseLock;
    // Steady-clock milliseconds of the last round of address probes; rounds are spaced out so that a
    // peer that keeps sending garbage (or echoes the probes) cannot drive an endless probe storm.
    int64_t lastSyncRoundMs;
    // Lives as long as the threads and is set when they are to stop, so that the reader's waits end at
    // once.
    aEvent* stopEvent;
    // Serialises what changes the link as a whole: start, stop, reset, sync and the first open, whoever
    // of its users asks. Never taken by the reader or the writer, which a stop waits for.
    std::mutex controlLock;
    // Its last user has gone: nothing starts or resets it any more. Under controlLock.
    bool closed;
    // Completed resets, so that a user who waited for another's reset does not make the stream again.
    std::atomic<uint32_t> resets;
    // Changed through sSignalChange.
    std::atomic<uint8_t> opening;
    std::mutex changeLock;
    std::condition_variable changed;
};

// Makes a change to the state or the started flags and wakes whoever waits for one.
template <typename Change> void sSignalChange(aLinkRecord* link, Change change) {
    {
        std::lock_guard<std::mutex> guard(link->changeLock);
        change();
    }
    link->changed.notify_all();
}

inline void sSetState(aLinkRecord* link, int32_t state) {
    sSignalChange(link, [link, state] { link->state = state; });
}

// Waits up to timeoutMs for the condition on the link's state and flags; true when it holds.
template <typename Condition> bool sAwaitChange(aLinkRecord* link, uint32_t timeoutMs, Condition condition) {
    std::unique_lock<std::mutex> guard(link->changeLock);
    return link->changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), condition);
}

// Makes a new stream to the entry's device, so that a reset can replace a broken one.
typedef aErr (*aLinkStreamMaker)(uint32_t identifier, uint32_t port, aStream** stream);
// Releases a sharing server attached to a link.
typedef aErr (*aLinkServerDestroyProc)(void** server);

// One link of the process-wide table. Its users (useCount) are those that created or shared the link;
// its references (refs) are the table's own, while it holds the entry, and one for every look-up in
// progress. The last user takes the entry out of the table and stops the link; the last reference frees
// it, so no look-up is ever left with a freed entry.
struct aLinkEntry {
    uint32_t id;
    uint32_t wrappedId;
    void* server;
    uint32_t identifier;
    uint32_t port;
    uint32_t instance;
    int32_t type;
    int16_t useCount;
    uint32_t refs;
    aLinkRecord* link;
    aLinkEntry* next;
    aLinkStreamMaker streamMaker;
    aLinkServerDestroyProc serverDestroy;
    // Its opening failed: it stays until its users have gone, but no new user is given it.
    bool retired;
};

// Gives a reference back; the last one frees the entry with its record.
struct aLinkEntryUnref {
    void operator()(aLinkEntry* entry) const;
};
// A reference to an entry, taken in the same locked step that found it: the entry and its record stay
// valid while it is held, also once the entry has left the table.
using aLinkEntryRef = std::unique_ptr<aLinkEntry, aLinkEntryUnref>;

// Table operations; each holds the table mutex ("aLink_Managed") for its own duration only.
// A new entry with its record, its creator as the first user, and the maker that rebuilds its stream
// (none when it cannot be rebuilt); its id, or 0.
uint32_t sCreate(uint32_t identifier, uint32_t port, uint32_t instance, linkType type,
                 aLinkStreamMaker maker);
// What a new user of a device is given, found or made in one locked step, so that two users who ask at
// once share one link: the id of the newest entry of that transport, identifier and port with one more
// user, or of a new entry of which the caller is the first user and which it must open (created). 0 when
// nothing can be made, or, when served links are refused, for a link a sharing server serves (served).
struct aLinkClaim {
    uint32_t id = 0;
    bool created = false;
    bool served = false;
};
aLinkClaim sClaimEntry(linkType type, uint32_t identifier, uint32_t port, aLinkStreamMaker maker,
                       bool refuseServed);
// Keeps an entry whose opening failed from being shared by anyone else.
void sRetireEntry(uint32_t id);
// The entry with that id, referenced; none for an unknown id.
aLinkEntryRef sRefEntry(uint32_t id);
// One more user of the link with that id: the id, or 0 for an unknown one.
uint32_t sAddUser(uint32_t id);
// Records the sharing server of a link, and how it is destroyed with the link; false for an unknown id.
bool sAttachServer(uint32_t id, void* server, aLinkServerDestroyProc destroy);
// Makes the link with that id the one that destroys the wrapped link when it goes.
bool sWrapLink(uint32_t id, uint32_t wrappedId);
// One more user of the client link to the server that serves the USB device with that serial number,
// and the port and interface address the server listens on, read in the same locked step: the client's
// id, or 0 when this process serves no such device.
uint32_t sShareServedClient(uint32_t serialNumber, uint16_t* port, uint32_t* interfaceAddress);
// One user less: the entry, referenced, and the users left. Without users it has left the table in the
// same step, so that no one can share it any more. None for an unknown id.
aLinkEntryRef sDropUser(uint32_t id, int16_t* usersLeft);

// The record of an entry found by id for one operation: the operation's result, or none when the id is
// unknown.
template <typename Result, typename Operation>
Result sWithLink(uint32_t id, Result none, Operation operation) {
    aLinkEntryRef entry = sRefEntry(id);
    if (!entry || entry->link == nullptr)
        return none;
    return operation(entry->link);
}

// Frees a record whose last reference has gone: it is stopped, and everything it holds is released.
void sFreeRecord(aLinkRecord* link);

// Gives a freshly made entry its stream, running threads and, when asked, a synchronised device; on any
// failure the link is torn down and 0 returned. Users who shared it meanwhile learn the result.
uint32_t sOpenLink(uint32_t id, aStream* stream, bool sync);
// Waits for the first user of a shared link to finish opening it: the id, or 0 (the caller's use given
// back) when the opening failed.
uint32_t sAwaitOpen(uint32_t id);

// The filter that takes every packet.
bool sAcceptAll(const aPacket* packet, void* context);

// Writes the packet's wire bytes (address, length, data) and returns their count.
size_t sPacketWireBytes(const aPacket* packet, uint8_t* wire);

#endif
