/*
 * Keeps the process-wide table of links as a singly linked list behind one mutex, built on first
 * use. Creation pushes each new entry at the head with the next id, so lookups that walk from the
 * head meet the newest match first. Extraction unlinks an entry and leaves freeing it, and its
 * record, to the caller. Each operation takes the mutex only for its own duration, so a pointer a
 * lookup returns stays usable only while nothing extracts and frees that entry.
 */
#include "aLinkManagerInternal.h"

#include <cstring>
#include <new>

namespace {

struct LinkTable {
    aLinkEntry* head = nullptr;
    uint32_t nextId = 1;
    aMutex* mutex = aMutex_Create("aLink_Managed");
};

// A function-local static, so the table and its mutex are made on the first call and not during
// static initialisation.
LinkTable& _links() {
    static LinkTable table;
    return table;
}

// Holds the table mutex for one table operation.
class TableLock {
public:
    // Members initialise in declaration order, so table_ is bound before guard_ takes its mutex.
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

} // namespace

aLinkEntry* sCreate(uint32_t identifier, uint32_t port, uint32_t instance, linkType type) {
    // Both allocations happen before the lock is taken. If either fails, both are deleted
    // (deleting null does nothing) and the table is left untouched.
    auto* entry = new (std::nothrow) aLinkEntry{};
    auto* record = new (std::nothrow) aLinkRecord{};
    if (entry == nullptr || record == nullptr) {
        delete entry;
        delete record;
        return nullptr;
    }
    entry->identifier = identifier;
    entry->port = port;
    entry->instance = instance;
    entry->type = type;
    entry->link = record;
    TableLock lock;
    // Ids start at 1 and grow by one per creation, so the third entry made gets 3. The record
    // carries the same id.
    entry->id = lock.table().nextId++;
    record->id = entry->id;
    entry->next = lock.table().head;
    lock.table().head = entry;
    return entry;
}

aLinkEntry* sLookupEntryByID(uint32_t id) {
    TableLock lock;
    return _find(lock.table(), [id](const aLinkEntry& entry) { return entry.id == id; });
}

aLinkEntry* sLookupEntryForSharing(linkType type, uint32_t identifier, uint32_t port) {
    TableLock lock;
    return _find(lock.table(), [=](const aLinkEntry& entry) {
        return entry.type == type && entry.identifier == identifier && entry.port == port;
    });
}

aLinkEntry* sExtractEntry(uint32_t id) {
    TableLock lock;
    // Walks the addresses of the next pointers rather than the entries, so unlinking the head and
    // unlinking an inner entry are the same assignment.
    for (aLinkEntry** link = &lock.table().head; *link != nullptr; link = &(*link)->next) {
        if ((*link)->id == id) {
            aLinkEntry* entry = *link;
            *link = entry->next;
            entry->next = nullptr;
            return entry;
        }
    }
    return nullptr;
}

int16_t sChangeUseCount(uint32_t id, int16_t delta) {
    TableLock lock;
    aLinkEntry* entry = _find(lock.table(), [id](const aLinkEntry& e) { return e.id == id; });
    if (entry == nullptr)
        return 0;
    // The sum is narrowed to int16_t. A count that drops to 0, as 1 with delta -1 does, returns
    // the same value as an unknown id.
    entry->useCount = static_cast<int16_t>(entry->useCount + delta);
    return entry->useCount;
}

aLinkRecord* sGetLink(uint32_t id) {
    // The lock is held only inside the lookup, so the record pointer is read after the mutex is
    // released.
    aLinkEntry* entry = sLookupEntryByID(id);
    return entry != nullptr ? entry->link : nullptr;
}

void sFreeEntry(aLinkEntry** entry) {
    delete *entry;
    *entry = nullptr;
}

size_t sPacketWireBytes(const aPacket* packet, uint8_t* wire) {
    wire[0] = packet->address;
    wire[1] = packet->length;
    // wire needs room for length + 2 bytes: a length of 5 writes 7 bytes and returns 7.
    memcpy(wire + 2, packet->data, packet->length);
    return packet->length + 2u;
}
