#include "Link.h"

#include "LinkImpl.h"
#include "aCause.h"
#include "aDebugging.h"
#include "aLink.h"
#include "aLinkShare.h"

#include <cstring>

namespace Korvalen {
namespace Quorvanta {

namespace {

constexpr size_t LINK_NAME_MAX = 1024;
// How long a fresh engine link may take to run.
constexpr uint32_t CONNECT_WAIT_MS = 2000;
// Causes are a line of text; aCause keeps at most 511 characters of its own.
constexpr size_t STREAM_CAUSE_SIZE = 512;

bool _isZeroLength(const aPacket* packet, void*) {
    return packet->length == 0;
}

// Takes the first device of the wanted model (any model when the template's is 0).
uint8_t _takeFirstOfModel(const linkSpec* spec, bool* take, void* reference) {
    linkSpec* wanted = static_cast<linkSpec*>(reference);
    if (wanted->model != 0 && spec->model != wanted->model) {
        return 1;
    }
    *wanted = *spec;
    *take = true;
    return 0;
}

// Waits for a fresh engine link to run.
aErr _awaitRunning(uint32_t linkId) {
    int32_t status = aLink_GetStatus(linkId);
    switch (status) {
    case LINK_RUNNING:
        return aErrNone;
    case LINK_STOPPED:
    case LINK_STARTING:
    case LINK_SYNCHRONISING:
        status = aLink_AwaitStatus(linkId, LINK_RUNNING, CONNECT_WAIT_MS);
        if (status == LINK_RUNNING) {
            return aErrNone;
        }
        aCause_Set(aErrConnection, "the link did not run within %u ms (state %d)", CONNECT_WAIT_MS, status);
        return aErrConnection;
    case LINK_STOPPING:
        aCause_Set(aErrBusy, "the link is stopping");
        return aErrBusy;
    case LINK_NO_STREAM:
    case LINK_READ_ERROR:
    case LINK_PACKET_ERROR:
        aCause_Set(aErrConnection, "the link lost its stream (state %d)", status);
        return aErrConnection;
    default:
        aCause_Set(aErrDuplicate, "the link is in state %d", status);
        return aErrDuplicate;
    }
}

} // namespace

bool Link::Impl::connected() const {
    return linkId != 0 && aLink_GetStatus(linkId) == LINK_RUNNING;
}

aErr Link::Impl::checkDevice(uint8_t address) const {
    if (!connected()) {
        return aErrConnection;
    }
    if (address == 0 || address % 2 != 0) {
        return aErrPacket;
    }
    return aErrNone;
}

aErr Link::Impl::put(uint8_t address, uint8_t length, const uint8_t* data) const {
    static const uint8_t NO_DATA = 0;
    aPacketPtr packet(aPacket_CreateWithData(address, length, length == 0 ? &NO_DATA : data));
    if (!packet) {
        return aErrResource;
    }
    return aLink_PutPacket(linkId, packet.get());
}

aPacketPtr Link::Impl::await(aPacketFilter filter, void* reference, uint32_t milliseconds) const {
    return aPacketPtr(aLink_AwaitFirst(linkId, filter, reference, milliseconds));
}

Link::Link(const char* name) : impl(std::make_unique<Impl>()) {
    impl->name = name == nullptr ? "" : std::string(name).substr(0, LINK_NAME_MAX);
}

Link::Link(const linkSpec& spec, const char* name) : Link(name) {
    setLinkSpecifier(spec);
}

Link::~Link() {
    // No callback may run once the Link is gone, and the engine must not call into its state.
    impl->dropStreams();
    // The logger reads the engine link's log, so it goes first.
    aLogger_Destroy(&impl->packetLogger);
    if (impl->linkId != 0) {
        aLink_Destroy(&impl->linkId);
    }
}

const char* Link::getName() const {
    return impl->name.c_str();
}

aErr Link::getLinkSpecifier(linkSpec* spec) const {
    if (spec == nullptr) {
        return aErrParam;
    }
    if (!impl->specifier) {
        return aErrNotFound;
    }
    *spec = *impl->specifier;
    return aErrNone;
}

aErr Link::setLinkSpecifier(const linkSpec& spec) {
    if (isConnected()) {
        return aErrBusy;
    }
    impl->specifier = spec;
    return aErrNone;
}

aErr Link::getConfig(aEtherConfig* config) const {
    if (config == nullptr) {
        return aErrParam;
    }
    *config = impl->config;
    return aErrNone;
}

aErr Link::setConfig(const aEtherConfig& config) {
    if (isConnected()) {
        return aErrMode;
    }
    impl->config = config;
    return aErrNone;
}

aErr Link::Impl::connectSequence(uint32_t shareId) {
    if (!specifier) {
        return aErrConfiguration;
    }
    const linkSpec& spec = *specifier;
    aErr result = aErrNone;
    uint32_t created = 0;
    aCause_Clear();
    // The engine finds or makes a device's link in one step, so that Links connect side by side.
    switch (spec.type) {
    case USB:
        if (config.sharingEnabled) {
            created = aLink_CreateServer(spec.serialNumber, &config.serverPort, &config.interfaceAddress,
                                         config.localOnly);
        } else {
            created = aLink_CreateUSB(spec.serialNumber);
        }
        break;
    case AETHER:
        if (config.sharingEnabled) {
            created = aLink_CreateClient(spec.ip.ipAddress, static_cast<uint16_t>(spec.ip.ipPort), shareId);
        } else {
            result = aErrConfiguration;
        }
        break;
    case TCPIP:
        created = aLink_CreateTCPIP(spec.ip.ipAddress, static_cast<uint16_t>(spec.ip.ipPort));
        break;
    case SERIAL: {
        // Specifiers also come from the network: the port name may lack its terminator.
        char port[sizeof spec.serial.portName + 1] = {};
        std::memcpy(port, spec.serial.portName, sizeof spec.serial.portName);
        created = aLink_CreateSerial(spec.serialNumber, port, spec.serial.baudRate);
        break;
    }
    default:
        result = aErrMode;
        break;
    }
    // Only an id this link counts as a user of: a link that shared another's id and failed holds none.
    linkId = created;
    if (result != aErrNone) {
        return result;
    }
    // The engine leaves the reason it could not make the link; a failure it left none for is a
    // connection error.
    if (linkId == 0) {
        return aCause_Code() != aErrNone ? aCause_Code() : aCause_Keep(aErrConnection);
    }
    return _awaitRunning(linkId);
}

aErr Link::connect() {
    if (impl->linkId != 0) {
        return aErrConnection;
    }
    return impl->connectSequence(0);
}

aErr Link::discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model) {
    auto attempt = [&](linkType transport) -> aErr {
        aCause_Clear();
        linkSpec* found = nullptr;
        if (serialNumber != 0) {
            found = aDiscovery_FindModule(transport, serialNumber, impl->config.interfaceAddress);
        } else {
            found = aLinkSpec_Create(transport);
            if (found != nullptr) {
                found->model = model;
                if (aDiscovery_EnumerateModules(transport, _takeFirstOfModel, found,
                                                impl->config.interfaceAddress) == 0) {
                    aLinkSpec_Destroy(&found);
                }
            }
        }
        // A device that the system would not let the search open may be the one asked for.
        if (found == nullptr && aCause_Code() == aErrPermission) {
            return aErrPermission;
        }
        if (found == nullptr) {
            if (serialNumber != 0) {
                aCause_Set(aErrNotFound, "no device %08X was found", serialNumber);
            } else {
                aCause_Set(aErrNotFound, "no device of model %u was found", model);
            }
            return aErrNotFound;
        }
        setLinkSpecifier(*found);
        aLinkSpec_Destroy(&found);
        return connect();
    };
    aErr result = attempt(type);
    bool retry = result == aErrNotFound || result == aErrPermission || result == aErrInitialization ||
                 result == aErrConnection;
    if (retry && (type == USB || type == AETHER) && impl->config.allowFallback) {
        linkType other = type == USB ? AETHER : USB;
        aDebugging_Printf(aDEBUG_LINK, "Executing Fallback: %s\n", other == USB ? "USB" : "aEther");
        result = attempt(other);
    }
    return result;
}

aErr Link::connectThroughLinkModule(Link& other) {
    if (other.impl->linkId == 0) {
        return aErrInitialization;
    }
    // A held id would be lost, and its user with it.
    if (impl->linkId != 0) {
        return aErrConnection;
    }
    // The engine hands out the other link's connection again, one more user, for the same device: a USB
    // link by its serial number, an aEther client by its id.
    return impl->connectSequence(other.impl->linkId);
}

bool Link::isConnected() const {
    return impl->connected();
}

uint32_t Link::dropCount() const {
    return impl->linkId == 0 ? 0 : aLink_GetDrops(impl->linkId);
}

std::string Link::streamCause() const {
    char text[STREAM_CAUSE_SIZE];
    return impl->linkId != 0 && aLink_GetStreamCause(impl->linkId, text, sizeof text) == aErrNone ? text : "";
}

aErr Link::getDroppedPackets(uint32_t* incoming, uint32_t* outgoing) const {
    return impl->linkId == 0 ? aErr(aErrConnection)
                             : aLink_GetDroppedPackets(impl->linkId, incoming, outgoing);
}

bool Link::awaitDisconnect(uint32_t drops, uint32_t timeoutMs) const {
    return impl->linkId == 0 || aLink_AwaitDrop(impl->linkId, drops, timeoutMs);
}

int32_t Link::getStatus() const {
    return impl->linkId == 0 ? LINK_PACKET_ERROR : aLink_GetStatus(impl->linkId);
}

aErr Link::disconnect() {
    // Subscriptions and the packet log follow one engine link; a new connection starts without them.
    impl->dropStreams();
    aLogger_Destroy(&impl->packetLogger);
    if (impl->linkId != 0) {
        aLink_Destroy(&impl->linkId);
    }
    return aErrNone;
}

aErr Link::reset() {
    if (impl->linkId == 0) {
        return aErrConnection;
    }
    return aLink_Reset(impl->linkId);
}

aErr Link::getModuleAddress(uint8_t* address) {
    if (address == nullptr) {
        return aErrParam;
    }
    *address = 0;
    if (!isConnected()) {
        return aErrNotReady;
    }
    aErr result = impl->put(aLINK_PROBE_ADDRESS, 0, nullptr);
    if (result != aErrNone) {
        return result;
    }
    aPacketPtr answer = impl->await(_isZeroLength, nullptr, LINK_REPLY_WAIT_MS);
    if (!answer) {
        return aErrNotReady;
    }
    *address = answer->address;
    return aErrNone;
}

} // namespace Quorvanta
} // namespace Korvalen
