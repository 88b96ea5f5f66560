/*
 * Keeps the process-wide table of links: a singly linked list of entries under one mutex, each
 * pairing a link id with its record, its user count and what identifies its device. Opening claims
 * or creates an entry, lookups take counted references, and dropping the last user unlinks the
 * entry. The record is freed only when the last reference goes, outside the table lock. Also lays
 * out a packet's bytes on the wire.
 */
#include "aLinkManagerInternal.h"

#include <cstring>
#include <new>

namespace {

struct LinkTable {
    // New entries go in at the head, so a search finds the newest match first.
    aLinkEntry* head = nullptr;
    // Ids start at 1, so 0 can mean no link to callers.
    uint32_t nextId = 1;
    aMutex* mutex = aMutex_Create("aLink_Managed");
};

LinkTable& _links() {
    static LinkTable table;
    return table;
}

// Holds the table mutex for one table operation.
class TableLock {
public:
    // The guard takes the table's mutex on construction and releases it when the lock goes out of
    // scope.
    TableLock() : table_(_links()), guard_(table_.mutex) {}
    LinkTable& table() { return table_; }

private:
    LinkTable& table_;
    aMutexGuard guard_;
};

template <typename Match> aLinkEntry* _find(LinkTable& table, Match match) {
    for (aLinkEntry* entry = table.head; entry != nullptr; entry = entry->next) {
        if (match(*entry))
            return entry;
    }
    return nullptr;
}

aLinkEntry* _findById(LinkTable& table, uint32_t id) {
    return _find(table, [id](const aLinkEntry& entry) { return entry.id == id; });
}

// Unlinks the entry from the table and gives back the table's reference to it; the caller holds another.
void _extract(LinkTable& table, aLinkEntry* entry) {
    // Walks the pointers to each next field, so that unlinking the head needs no special case.
    for (aLinkEntry** link = &table.head; *link != nullptr; link = &(*link)->next) {
        if (*link == entry) {
            *link = entry->next;
            entry->next = nullptr;
            entry->refs--;
            return;
        }
    }
}

} // namespace

// Each aLinkEntryRef drops its reference here; refs counts the table's own reference plus each
// live aLinkEntryRef.
void aLinkEntryUnref::operator()(aLinkEntry* entry) const {
    {
        TableLock lock;
        if (--entry->refs > 0)
            return;
    }
    // No reference is left and the entry is out of the table: nothing can reach it any more.
    if (entry->link != nullptr)
        sFreeRecord(entry->link);
    delete entry;
}

namespace {

// A new entry and its record with the creator as the first user, put at the head of the table; none
// when memory runs out.
aLinkEntry* _addEntry(LinkTable& table, uint32_t identifier, uint32_t port, uint32_t instance, linkType type,
                      aLinkStreamMaker maker) {
    auto* entry = new (std::nothrow) aLinkEntry{};
    auto* record = new (std::nothrow) aLinkRecord{};
    // Either allocation may have failed; deleting a null pointer does nothing, so both are
    // released.
    if (entry == nullptr || record == nullptr) {
        delete entry;
        delete record;
        return nullptr;
    }
    entry->identifier = identifier;
    entry->port = port;
    entry->instance = instance;
    entry->type = type;
    entry->streamMaker = maker;
    entry->useCount = 1;
    // The single reference is the table's own; _extract gives it back.
    entry->refs = 1;
    entry->link = record;
    entry->id = table.nextId++;
    record->id = entry->id;
    entry->next = table.head;
    table.head = entry;
    return entry;
}

} // namespace

uint32_t sCreate(uint32_t identifier, uint32_t port, uint32_t instance, linkType type,
                 aLinkStreamMaker maker) {
    TableLock lock;
    aLinkEntry* entry = _addEntry(lock.table(), identifier, port, instance, type, maker);
    return entry != nullptr ? entry->id : 0;
}

aLinkClaim sClaimEntry(linkType type, uint32_t identifier, uint32_t port, aLinkStreamMaker maker,
                       bool refuseServed) {
    TableLock lock;
    aLinkClaim claim;
    // Retired entries are skipped, so a new claim on a device whose link failed to open makes a
    // fresh entry. Those already holding the old id keep it.
    aLinkEntry* entry = _find(lock.table(), [=](const aLinkEntry& e) {
        return e.type == type && e.identifier == identifier && e.port == port && !e.retired;
    });
    if (entry != nullptr && refuseServed && entry->server != nullptr) {
        claim.served = true;
        return claim;
    }
    // Example: a second aLink_CreateTCPIP to the same address and port finds the first entry and
    // returns its id with useCount 2 and created false. That caller then waits for the first to
    // finish opening.
    if (entry != nullptr) {
        entry->useCount++;
        claim.id = entry->id;
        return claim;
    }
    entry = _addEntry(lock.table(), identifier, port, 0, type, maker);
    claim.id = entry != nullptr ? entry->id : 0;
    claim.created = entry != nullptr;
    return claim;
}

void sRetireEntry(uint32_t id) {
    TableLock lock;
    if (aLinkEntry* entry = _findById(lock.table(), id))
        entry->retired = true;
}

aLinkEntryRef sRefEntry(uint32_t id) {
    TableLock lock;
    aLinkEntry* entry = _findById(lock.table(), id);
    // The returned reference keeps the entry alive even if its last user drops it meanwhile.
    if (entry != nullptr)
        entry->refs++;
    return aLinkEntryRef(entry);
}

uint32_t sAddUser(uint32_t id) {
    TableLock lock;
    aLinkEntry* entry = _findById(lock.table(), id);
    if (entry == nullptr)
        return 0;
    entry->useCount++;
    return id;
}

bool sAttachServer(uint32_t id, void* server, aLinkServerDestroyProc destroy) {
    TableLock lock;
    aLinkEntry* entry = _findById(lock.table(), id);
    if (entry == nullptr)
        return false;
    entry->server = server;
    entry->serverDestroy = destroy;
    return true;
}

bool sWrapLink(uint32_t id, uint32_t wrappedId) {
    TableLock lock;
    aLinkEntry* entry = _findById(lock.table(), id);
    if (entry == nullptr)
        return false;
    entry->wrappedId = wrappedId;
    return true;
}

uint32_t sShareServedClient(uint32_t serialNumber, uint16_t* port, uint32_t* interfaceAddress) {
    TableLock lock;
    aLinkEntry* served = _find(lock.table(), [=](const aLinkEntry& e) {
        return e.type == USB && e.identifier == serialNumber && e.server != nullptr;
    });
    if (served == nullptr)
        return 0;
    const uint32_t wrapped = served->id;
    // The client link that wraps the served one is found by its wrappedId matching the served
    // entry's id.
    aLinkEntry* client = _find(lock.table(), [=](const aLinkEntry& e) { return e.wrappedId == wrapped; });
    if (client == nullptr)
        return 0;
    client->useCount++;
    // The client link was made to the server's address and port.
    *port = static_cast<uint16_t>(client->port);
    *interfaceAddress = client->identifier;
    return client->id;
}

aLinkEntryRef sDropUser(uint32_t id, int16_t* usersLeft) {
    TableLock lock;
    aLinkEntry* entry = _findById(lock.table(), id);
    if (entry == nullptr)
        return nullptr;
    // The caller's reference is taken before extraction. Example: useCount 1, refs 1 becomes refs
    // 2, useCount 0; extraction returns refs to 1, and the returned reference's release frees the
    // record.
    entry->refs++;
    entry->useCount = static_cast<int16_t>(entry->useCount - 1);
    *usersLeft = entry->useCount;
    if (entry->useCount <= 0)
        _extract(lock.table(), entry);
    return aLinkEntryRef(entry);
}

bool sAcceptAll(const aPacket*, void*) {
    return true;
}

// wire must hold length + 2 bytes: the address, the length, then the data. Example: a 3-byte
// packet fills and returns 5.
size_t sPacketWireBytes(const aPacket* packet, uint8_t* wire) {
    wire[0] = packet->address;
    wire[1] = packet->length;
    memcpy(wire + 2, packet->data, packet->length);
    return packet->length + 2u;
}
