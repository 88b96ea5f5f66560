#ifndef QUORVANTA_LINKIMPL_H
#define QUORVANTA_LINKIMPL_H

// Private to the device library: programs reach devices through Link, Module and the entities.
#ifndef QV_LIBRARY_INTERNAL
#error "LinkImpl.h is private to the device library"
#endif

#include "Link.h"
#include "LinkStreamState.h"
#include "aLogger.h"
#include "packetfifo.h"

#include <cstdint>
#include <optional>
#include <string>

namespace Korvalen {
namespace Quorvanta {

// Wait for the reply to one request.
constexpr uint32_t LINK_REPLY_WAIT_MS = 1000;

// The private state of a Link, shared by the files that implement its parts.
struct Link::Impl {
    std::string name;
    std::optional<linkSpec> specifier;
    aEtherConfig config;
    uint32_t linkId = 0;
    aLogger* packetLogger = nullptr;
    StreamState streams;

    // Creates the engine link the specifier names and waits for it to run; an aEther client shares the
    // link with the id shareId when it is not 0.
    aErr connectSequence(uint32_t shareId);
    bool connected() const;
    // aErrConnection unless connected; aErrPacket for an address that cannot name a device.
    aErr checkDevice(uint8_t address) const;
    // Queues one packet for sending.
    aErr put(uint8_t address, uint8_t length, const uint8_t* data) const;
    // The first received packet the filter accepts within the time, or none.
    aPacketPtr await(aPacketFilter filter, void* reference, uint32_t milliseconds) const;
    // Puts the stream filter into the engine link and starts the worker, or takes the filter out,
    // clears the table and stops the worker; aErrConnection without a link id.
    aErr installStreamFilter(bool install);
    // Ends every subscription before the link id goes.
    void dropStreams();
};

} // namespace Quorvanta
} // namespace Korvalen

#endif
