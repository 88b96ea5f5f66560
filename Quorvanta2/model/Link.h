#ifndef QUORVANTA_LINK_H
#define QUORVANTA_LINK_H

#include "aError.h"
#include "aPacket.h"
#include "aUEI.h"
#include "discover.h"
#include "packetfifo.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Korvalen {
namespace Quorvanta {

// 127.0.0.1 as a 32-bit value in network byte order.
constexpr uint32_t aETHER_LOOPBACK_ADDRESS =
    std::endian::native == std::endian::little ? 0x0100007F : 0x7F000001;

// A link's network-sharing settings.
struct aEtherConfig {
    // USB connections go through a sharing server for the device; when off, USB opens the device
    // directly and an AETHER specifier cannot be connected.
    bool sharingEnabled = true;
    // discoverAndConnect may retry with the other transport of the pair USB/aEther.
    bool allowFallback = true;
    // A sharing server made for the link answers discovery from this machine only.
    bool localOnly = true;
    // The sharing server's TCP port and interface (network byte order), written when one is made.
    uint16_t serverPort = 0;
    uint32_t interfaceAddress = aETHER_LOOPBACK_ADDRESS;
};

// Engine states as the link reports them.
enum LinkStatus : int32_t {
    LINK_STOPPED = 0,
    LINK_STARTING = 1,
    LINK_RUNNING = 2,
    LINK_STOPPING = 3,
    LINK_SYNCHRONISING = 4,
    LINK_NO_STREAM = 5,
    LINK_READ_ERROR = 6,
    LINK_PACKET_ERROR = 8,
};

// A byte of a stream key; STREAM_ANY in a subscription's key matches every value.
enum STREAM_KEY : uint8_t {
    STREAM_KEY_MODULE_ADDRESS = 0,
    STREAM_KEY_COMMAND = 1,
    STREAM_KEY_OPTION = 2,
    STREAM_KEY_INDEX = 3,
    STREAM_KEY_SUBINDEX = 4,
};
constexpr uint8_t STREAM_ANY = 0xFF;

// The form of a streamed packet: the width of its value, with or without a subindex byte, or a byte
// string (which carries no sample).
enum STREAM_PACKET : uint8_t {
    STREAM_PACKET_NONE = 0,
    STREAM_PACKET_BYTE = 1,
    STREAM_PACKET_SHORT = 2,
    STREAM_PACKET_INT = 3,
    STREAM_PACKET_BYTES = 4,
    STREAM_PACKET_SUBINDEX_BYTE = 5,
    STREAM_PACKET_SUBINDEX_SHORT = 6,
    STREAM_PACKET_SUBINDEX_INT = 7,
};

// Runs on the link's stream worker thread with the streamed packet (valid for the call only) and the
// reference given at subscription; the result is not used.
using StreamCallback = std::function<uint8_t(const aPacket* packet, void* reference)>;

// One cached value of a concrete stream.
struct StreamStatusEntry {
    uint64_t key;
    uint32_t value;
};

// One connection to a device through the link engine, named by a link specifier, with the UEI
// exchange, raw command packets, store slots, factory data and a packet log on top of it. Several
// Link objects may share one engine connection; each disconnect drops one user.
//
// Every message operation needs the link to be connected (else aErrConnection); the UEI and raw
// packet operations also need an even, non-zero device address (else aErrPacket).
class Link {
public:
    explicit Link(const char* name);
    Link(const linkSpec& spec, const char* name);
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    const char* getName() const;
    // aErrNotFound when there is no specifier.
    aErr getLinkSpecifier(linkSpec* spec) const;
    // aErrBusy while connected (the old specifier stays).
    aErr setLinkSpecifier(const linkSpec& spec);
    aErr getConfig(aEtherConfig* config) const;
    // aErrMode while connected.
    aErr setConfig(const aEtherConfig& config);

    // Connects to the device the specifier names and waits (up to 2 s) for the link to run.
    // aErrConnection while a link id is held: a failed wait keeps it until disconnect().
    aErr connect();
    // Finds the device by discovery (serial number 0: the first one of that model, model 0: any) and
    // connects; USB and aEther fall back to each other when the configuration allows.
    aErr discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model);
    // Shares the connection of another Link; the specifier must be set beforehand. aErrConnection
    // while this link holds an id of its own.
    aErr connectThroughLinkModule(Link& other);
    // True when a link id is held and the link runs.
    bool isConnected() const;
    // How many times the connection was lost and made again underneath the link (see aLink_GetDrops).
    uint32_t dropCount() const;
    // Packets the connection lost (see aLink_GetDroppedPackets), not connections: received ones there was
    // no room for and outgoing ones that were never sent. aErrConnection without a link id.
    aErr getDroppedPackets(uint32_t* incoming, uint32_t* outgoing) const;
    // Why the connection's stream last failed, whichever thread met it (see aLink_GetStreamCause); empty
    // when it never did or no link id is held.
    std::string streamCause() const;
    // Waits up to timeoutMs for a running link to stop running (its device gone, restarting, or the
    // link stopped) or to lose its connection once more after it had counted drops, waking as soon as
    // either happens; true when one did.
    bool awaitDisconnect(uint32_t drops, uint32_t timeoutMs) const;
    // The engine state (LinkStatus); LINK_PACKET_ERROR without a link id.
    int32_t getStatus() const;
    // Releases this user of the connection; always aErrNone.
    aErr disconnect();
    // Rebuilds the connection's stream; always aErrNone.
    aErr reset();
    // Asks the directly attached device for its module address; 0 and aErrNotReady without an answer.
    aErr getModuleAddress(uint8_t* address);

    // Sends a UEI request; the bytes form goes out in pieces of up to 24 bytes.
    aErr sendUEI(const uei& request);
    // Sends a UEI request with a subindex byte before the value (no bytes form).
    aErr sendUEI(const uei& request, uint8_t subindex);
    // Waits (1 s, 4 s for a bytes-form state above 1,000 bytes) for the reply matching the address,
    // command, option and index of *reply and takes its value; aErrTimeout when none comes. An error
    // reply leaves aUEI_INDEX_ERROR set in reply->index and the device's code in the value byte.
    aErr receiveUEI(uint8_t address, uint8_t command, uint8_t option, uint8_t index, uei* reply);
    // The same with the caller's filter, which is handed state as its reference.
    aErr receiveUEI(uint8_t address, uint8_t command, uint8_t option, uint8_t index, uei* state,
                    aPacketFilter filter);
    // Removes every queued reply the standard UEI filter matches for these four bytes.
    aErr dropMatchingUEIPackets(uint8_t address, uint8_t command, uint8_t option, uint8_t index);
    // The standard UEI filter: reference is the uei to match and fill.
    static bool ueiFilter(const aPacket* packet, void* reference);

    // Sends one packet: the command byte, then length (at most 27) data bytes.
    aErr sendPacket(uint8_t address, uint8_t command, uint8_t length, const uint8_t* data);
    // Waits 1 s for a packet (from any address) whose data begins with the first *length bytes of
    // match; then *length is its data length and out (room for 28 bytes) holds its data.
    aErr receivePacket(uint8_t address, const uint8_t* match, uint8_t* length, uint8_t* out);

    // Store slots: numbered byte stores of a device.
    aErr loadStoreSlot(uint8_t address, uint8_t store, uint8_t slot, const uint8_t* data, uint64_t length);
    // Fills buffer with the slot's bytes; aErrOverrun (with the buffer full) when the slot holds more.
    aErr unloadStoreSlot(uint8_t address, uint8_t store, uint8_t slot, uint8_t* buffer, uint64_t bufferLength,
                         uint64_t* unloaded);
    aErr storeSlotSize(uint8_t address, uint8_t store, uint8_t slot, uint64_t* size);
    aErr storeSlotCapacity(uint8_t address, uint8_t store, uint8_t slot, uint64_t* capacity);

    // Factory data of a selector (0 to 15). The buffer must be larger than the data.
    aErr getFactoryData(uint8_t address, uint8_t selector, uint8_t* buffer, uint64_t bufferLength,
                        uint64_t* unloaded);
    aErr setFactoryData(uint8_t address, uint8_t selector, const uint8_t* data, uint64_t length);

    aErr enablePooledPackets(bool enable);

    // Writes the link's traffic to a text file, one line per packet; aErrConfiguration without a link id.
    aErr enablePacketLog(const char* path);
    aErr disablePacketLog();

    // Streams: values a device sends on its own after a subscription, one UEI packet per sample with
    // a timestamp. The link keeps the latest value of every stream it sees (the cache) and runs the
    // subscription's callback for each packet on a worker thread of its own; a callback that finds
    // 499 others waiting is dropped, the cache is updated all the same. While any subscription
    // stands, every stream packet is taken out of the link's inbound queue.
    //
    // A key: bits 0-7 index, 8-15 option, 16-23 command, 24-31 module address, 32-39 subindex.
    static uint64_t createStreamKey(uint8_t address, uint8_t command, uint8_t option, uint8_t index,
                                    uint8_t subindex);
    // 0 for an unknown element.
    static uint8_t getStreamKeyElement(uint64_t key, STREAM_KEY element);
    static bool isStreamPacket(const aPacket* packet);
    // False (and STREAM_PACKET_NONE) unless the packet streams in a known form.
    static bool getStreamPacketType(const aPacket* packet, STREAM_PACKET* form);
    static bool isSubindexType(STREAM_PACKET form);
    // A stream packet of a value form, of the length its form asks for and with a zero trailer.
    static bool isStreamSample(const aPacket* packet);
    // Decodes a sample; each out may be null, the subindex is 0 for the forms without one. aErrSize
    // for a byte string, aErrPacket for anything else that is not a sample.
    static aErr getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value,
                                uint8_t* subindex);
    static void getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low);
    // The packet filter the link engine's reader calls while subscriptions stand; reference is the
    // link's stream state. True (consumed) for every stream packet.
    static bool linkStreamFilter(const aPacket* packet, void* reference);

    // Subscribes to (enable) or cancels the streams these bytes name, for every subindex; STREAM_ANY in
    // the command, option or index matches any. aErrParam for an odd address; the device's code when it
    // refuses, and then nothing of the subscription stays.
    aErr registerStreamCallback(uint8_t address, uint8_t command, uint8_t option, uint8_t index, bool enable,
                                StreamCallback callback, void* reference);
    aErr enableStream(uint8_t address, uint8_t command, uint8_t option, uint8_t index, bool enable);
    // The device's streaming state byte.
    aErr isLinkStreaming(uint8_t address, uint8_t* state);
    // The cached value of one stream: aErrNotFound for a stream without a value, aErrStreamStale (value
    // still copied) when it was read before.
    aErr getStreamValue(uint8_t address, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                        uint32_t* value);
    // The keys of the table (subscriptions and cached streams) that these bytes match, STREAM_ANY
    // matching anything, in key order; lock false for a caller that holds the table's lock.
    std::vector<uint64_t> filterActiveStreamKeys(uint8_t address, uint8_t command, uint8_t option,
                                                 uint8_t index, uint8_t subindex, bool lock = true);
    // The cached values of the concrete streams these bytes match, in key order; aErrSize when more
    // are cached than rows has room for (the rows are full then).
    aErr getStreamStatus(uint8_t address, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                         StreamStatusEntry* rows, size_t capacity, size_t* count);

    // The private state; its definition is internal to the library.
    struct Impl;

private:
    std::unique_ptr<Impl> impl;
};

} // namespace Quorvanta
} // namespace Korvalen

#endif
