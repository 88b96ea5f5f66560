/*
 * Represents one device reached through its own Link, keeping the device's address and connecting
 * by discovery, from a link specification, or through another module's link. After a discovery
 * connect, a spec connect or a reconnect, autoNetwork may replace the stored address with the one
 * the device reports. Each query sends a packet to the stored address and waits for the reply
 * matching its command, then checks the reply's length and echoed bytes: command 73 for build and
 * inventory, command 23 for an echo. Impl's link may be null when allocation failed, and the
 * methods that call into the link test for that first.
 */
#include "Module.h"

#include "aDebugging.h"
#include "aPause.h"

#include <cstring>
#include <new>

namespace Korvalen {
namespace Quorvanta {

namespace {

// Handed to aPause_Retry by autoNetwork; reaching the last attempt number is what prints its debug
// message.
constexpr unsigned AUTO_NETWORK_ATTEMPTS = 4;
constexpr uint32_t AUTO_NETWORK_PAUSE_MS = 5;

constexpr uint8_t INFO_COMMAND = 73;
constexpr uint8_t INFO_UEI = 1;
constexpr uint8_t INFO_CLASS_QUANTITY = 4;
constexpr uint8_t INFO_SUBCLASS_QUANTITY = 5;
constexpr uint8_t INFO_ENTITY_GROUP = 6;
constexpr uint8_t INFO_BUILD = 0xFF;
// Build reply: command, INFO_BUILD, then a four-byte build number.
constexpr uint8_t BUILD_REPLY_LENGTH = 6;
// The two top flag bits hasUEI accepts; setting both at once is refused.
constexpr uint8_t UEI_FLAG_BITS = 0xC0;

constexpr uint8_t ECHO_COMMAND = 23;
// The echo reply puts the command byte in front of the data, so the data can be one byte shorter
// than a packet holds.
constexpr uint8_t ECHO_MAX = aPACKET_DATA_MAX - 1;

} // namespace

struct Module::Impl {
    // None only when it could not be made.
    std::unique_ptr<Link> link;
    uint8_t address = 0;
    // On by default; when off, autoNetwork leaves the address as it was set.
    bool networkingMode = true;
    uint8_t model = 0;

    bool connected() const { return link != nullptr && link->isConnected(); }

    // Learns the device's address after a good connect while networking mode is on.
    aErr autoNetwork() {
        if (!networkingMode || link == nullptr) {
            return aErrNone;
        }
        aErr result = aErrNone;
        uint8_t found = 0;
        unsigned attempts = 0;
        // Only a missing answer is worth asking again; any other outcome ends the attempts.
        aPause_Retry(AUTO_NETWORK_ATTEMPTS, AUTO_NETWORK_PAUSE_MS, [&](unsigned attempt) {
            attempts = attempt;
            result = link->getModuleAddress(&found);
            return result == aErrNotReady ? result : aErr(aErrNone);
        });
        if (attempts == AUTO_NETWORK_ATTEMPTS) {
            aDebugging_Printf(aDEBUG_MODULE, "BOO! Failed to autoNetwork\n");
        }
        // Zero means no address was learned; the stored address changes only for a nonzero,
        // different one.
        if (found != 0 && found != address) {
            address = found;
        }
        // The connect itself already succeeded, yet this error becomes the result of the connect
        // call.
        return result;
    }

    // One information query: request (after the command byte) goes out, and the reply must be
    // echoLength request bytes long plus one answer byte, echoing them.
    aErr infoQuery(const uint8_t* request, uint8_t length, uint8_t echoLength, uint8_t* answer) {
        if (!connected()) {
            return aErrConnection;
        }
        aErr result = link->sendPacket(address, INFO_COMMAND, length, request);
        if (result != aErrNone) {
            return result;
        }
        const uint8_t match[] = {INFO_COMMAND};
        // Goes in as the match's length and, as the check below reads it, comes back holding the
        // reply's length.
        uint8_t replyLength = sizeof match;
        uint8_t reply[aPACKET_DATA_MAX];
        result = link->receivePacket(address, match, &replyLength, reply);
        if (result != aErrNone) {
            return result;
        }
        // Example: hasUEI sends five bytes with echoLength 4, so the reply must be six bytes: 73,
        // then INFO_UEI, command, option and index echoed, then the answer; flags are not echoed.
        if (replyLength != echoLength + 2 || std::memcmp(reply + 1, request, echoLength) != 0) {
            return aErrUnknown;
        }
        *answer = reply[echoLength + 1];
        return aErrNone;
    }

    // A class, subclass or group query of the inventory.
    aErr inventory(const uint8_t* request, uint8_t length, uint8_t* answer) {
        if (answer == nullptr) {
            return aErrParam;
        }
        *answer = 0;
        // Inventory replies echo the whole request: classQuantity's two bytes give a four-byte
        // reply of 73, 4, the command and the count.
        return infoQuery(request, length, length, answer);
    }
};

Module::Module(uint8_t address, uint8_t model) : Module(address, true, model) {}

Module::Module(uint8_t address, bool networkingMode, uint8_t model) : impl(std::make_unique<Impl>()) {
    // The nothrow new leaves link null on failure instead of throwing out of the constructor.
    impl->link.reset(new (std::nothrow) Link("Link"));
    impl->address = address;
    impl->networkingMode = networkingMode;
    impl->model = model;
}

Module::~Module() = default;

aErr Module::connect(linkType type, uint32_t serialNumber) {
    // Zero is refused here, though discoverAndConnect passes it on unchecked.
    if (serialNumber == 0) {
        return aErrParam;
    }
    return discoverAndConnect(type, serialNumber);
}

aErr Module::discoverAndConnect(linkType type, uint32_t serialNumber) {
    if (impl->link == nullptr) {
        return aErrInitialization;
    }
    aErr result = impl->link->discoverAndConnect(type, serialNumber, impl->model);
    return result == aErrNone ? impl->autoNetwork() : result;
}

aErr Module::connectFromSpec(const linkSpec& spec) {
    if (impl->link == nullptr) {
        return aErrInitialization;
    }
    // Applying a new spec to a live link is refused.
    if (impl->link->isConnected()) {
        return aErrBusy;
    }
    impl->link->setLinkSpecifier(spec);
    aErr result = impl->link->connect();
    return result == aErrNone ? impl->autoNetwork() : result;
}

aErr Module::connectThroughLinkModule(Module* router) {
    if (impl->link == nullptr) {
        return aErrInitialization;
    }
    // An already connected link counts as success without looking at router.
    if (impl->link->isConnected()) {
        return aErrNone;
    }
    if (router == nullptr) {
        return aErrParam;
    }
    linkSpec spec;
    aErr result = router->getLinkSpecifier(&spec);
    if (result != aErrNone) {
        return result;
    }
    Link* routerLink = router->getLink();
    if (routerLink == nullptr) {
        return aErrInitialization;
    }
    // The router's config is copied onto this link; with sharing on, the spec is redirected to the
    // router's interface address and server port over AETHER.
    aEtherConfig config;
    routerLink->getConfig(&config);
    impl->link->setConfig(config);
    if (config.sharingEnabled) {
        spec.type = AETHER;
        spec.ip.ipAddress = config.interfaceAddress;
        spec.ip.ipPort = config.serverPort;
    }
    impl->link->setLinkSpecifier(spec);
    result = impl->link->connectThroughLinkModule(*routerLink);
    // Turning networking off also makes later reconnects skip autoNetwork.
    if (result == aErrNone) {
        // The device keeps the address on the I2C network that the caller gave it.
        impl->networkingMode = false;
    }
    return result;
}

aErr Module::reconnect() {
    if (impl->link == nullptr) {
        return aErrInitialization;
    }
    aErr result = impl->link->connect();
    return result == aErrNone ? impl->autoNetwork() : result;
}

bool Module::isConnected() const {
    return impl->connected();
}

uint32_t Module::dropCount() const {
    return impl->link == nullptr ? 0 : impl->link->dropCount();
}

std::string Module::connectionCause() const {
    return impl->link == nullptr ? std::string() : impl->link->streamCause();
}

// With no link there is nothing to wait for, so it reports true at once.
bool Module::awaitDisconnect(uint32_t drops, uint32_t timeoutMs) const {
    return impl->link == nullptr || impl->link->awaitDisconnect(drops, timeoutMs);
}

int32_t Module::getStatus() const {
    // A module with no link reports LINK_PACKET_ERROR.
    return impl->link == nullptr ? LINK_PACKET_ERROR : impl->link->getStatus();
}

aErr Module::disconnect() {
    if (impl->link == nullptr) {
        return aErrInitialization;
    }
    return impl->link->disconnect();
}

uint8_t Module::getModuleAddress() const {
    return impl->address;
}

void Module::setModuleAddress(uint8_t address) {
    // Only the stored address changes; a later autoNetwork may overwrite it.
    impl->address = address;
}

aErr Module::getLinkSpecifier(linkSpec* spec) const {
    if (impl->link == nullptr) {
        return aErrNotReady;
    }
    return impl->link->getLinkSpecifier(spec);
}

aErr Module::getConfig(aEtherConfig* config) const {
    if (impl->link == nullptr) {
        return aErrNotReady;
    }
    if (config == nullptr) {
        return aErrParam;
    }
    return impl->link->getConfig(config);
}

aErr Module::setConfig(const aEtherConfig& config) {
    if (impl->link == nullptr) {
        return aErrNotReady;
    }
    return impl->link->setConfig(config);
}

Link* Module::getLink() const {
    return impl->link.get();
}

void Module::setNetworkingMode(bool networkingMode) {
    impl->networkingMode = networkingMode;
}

aErr Module::enablePacketLog(const char* path) {
    if (impl->link == nullptr) {
        return aErrConfiguration;
    }
    return impl->link->enablePacketLog(path);
}

aErr Module::disablePacketLog() {
    if (impl->link == nullptr) {
        return aErrConfiguration;
    }
    return impl->link->disablePacketLog();
}

aErr Module::getBuild(uint32_t* build) {
    if (build == nullptr) {
        return aErrParam;
    }
    if (impl->link == nullptr) {
        return aErrInitialization;
    }
    if (!impl->connected()) {
        return aErrConnection;
    }
    const uint8_t query[] = {INFO_BUILD};
    aErr result = impl->link->sendPacket(impl->address, INFO_COMMAND, sizeof query, query);
    if (result != aErrNone) {
        return result;
    }
    const uint8_t match[] = {INFO_COMMAND, INFO_BUILD};
    uint8_t length = sizeof match;
    uint8_t reply[aPACKET_DATA_MAX];
    result = impl->link->receivePacket(impl->address, match, &length, reply);
    if (result != aErrNone) {
        return result;
    }
    // Any length other than six means the reply lacks its four build bytes.
    if (length != BUILD_REPLY_LENGTH) {
        return aErrSize;
    }
    *build = aUEI_RetrieveInt(reply + 2);
    return aErrNone;
}

aErr Module::hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags) {
    // Example: flags 0x40 or 0x80 pass, while 0xC0, or any low bit such as 0x01, returns
    // aErrParam.
    if ((flags & ~UEI_FLAG_BITS) != 0 || flags == UEI_FLAG_BITS) {
        return aErrParam;
    }
    const uint8_t request[] = {INFO_UEI, command, option, index, flags};
    uint8_t answer = 0;
    aErr result = impl->infoQuery(request, sizeof request, sizeof request - 1, &answer);
    // The device's answer byte becomes the return value, so an answer of zero reads as aErrNone.
    return result == aErrNone ? answer : result;
}

aErr Module::classQuantity(uint8_t command, uint8_t* count) {
    const uint8_t request[] = {INFO_CLASS_QUANTITY, command};
    return impl->inventory(request, sizeof request, count);
}

aErr Module::subClassQuantity(uint8_t command, uint8_t index, uint8_t* count) {
    const uint8_t request[] = {INFO_SUBCLASS_QUANTITY, command, index};
    return impl->inventory(request, sizeof request, count);
}

aErr Module::entityGroup(uint8_t command, uint8_t index, uint8_t* group) {
    const uint8_t request[] = {INFO_ENTITY_GROUP, command, index};
    return impl->inventory(request, sizeof request, group);
}

aErr Module::debug(const uint8_t* data, uint8_t length) {
    if (!impl->connected()) {
        return aErrConnection;
    }
    // Zero bytes with a null data pointer are allowed; the echo must then be the command byte
    // alone.
    if (length > ECHO_MAX || (length > 0 && data == nullptr)) {
        return aErrParam;
    }
    aErr result = impl->link->sendPacket(impl->address, ECHO_COMMAND, length, data);
    if (result != aErrNone) {
        return result;
    }
    const uint8_t match[] = {ECHO_COMMAND};
    uint8_t replyLength = sizeof match;
    uint8_t reply[aPACKET_DATA_MAX];
    result = impl->link->receivePacket(impl->address, match, &replyLength, reply);
    if (result != aErrNone) {
        return result;
    }
    // The reply holds the command byte followed by the echoed data, so its length must be one more
    // than what was sent.
    if (replyLength != length + 1 || (length > 0 && std::memcmp(reply + 1, data, length) != 0)) {
        return aErrIO;
    }
    return aErrNone;
}

} // namespace Quorvanta
} // namespace Korvalen
