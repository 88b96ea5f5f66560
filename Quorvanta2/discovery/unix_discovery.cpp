#include "unix_discovery.h"

#include "aDebugging.h"
#include "aPause.h"
#include "discover_interfaces.h"
#include "tcpip_replies.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Enough for any host this runs on; addresses beyond it get no request.
constexpr int MAX_INTERFACES = 50;

uint32_t _littleEndian(const uint8_t* bytes, size_t count) {
    uint32_t value = 0;
    for (size_t i = count; i > 0; --i) {
        value = (value << 8) | bytes[i - 1];
    }
    return value;
}

// The quiet time and the search limit are listening windows that every search runs to their end, so
// they are taken through the pause seam, and a test shortens whole searches at once.
std::chrono::microseconds _quiet() {
    return std::chrono::milliseconds(aPause_WindowMs(aDISCOVERY_TCPIP_REPLY_TIMEOUT_SECONDS * 1000));
}

const char* _dotted(uint32_t address, char (&text)[INET_ADDRSTRLEN]) {
    return aDiscovery_ConvertIPv4Interface(address, text, sizeof(text)) > 0 ? text : "?";
}

int _udpSocketWithReuse() {
    int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    int on = 1;
    if (fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One request out of the interface with that address, or out of the default one when there is none.
bool _sendRequest(const uint32_t* interfaceAddress) {
    int fd = _udpSocketWithReuse();
    if (fd < 0) {
        return false;
    }
    bool sent = false;
    in_addr outgoing{interfaceAddress != nullptr ? *interfaceAddress : 0};
    if (interfaceAddress == nullptr ||
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &outgoing, sizeof(outgoing)) == 0) {
        uint8_t request[aDISCOVERY_TCPIP_DATAGRAM_SIZE] = {1};
        sockaddr_in group{};
        group.sin_family = AF_INET;
        group.sin_port = htons(aDISCOVERY_TCPIP_REQUEST_PORT);
        inet_pton(AF_INET, aDISCOVERY_TCPIP_GROUP, &group.sin_addr);
        sent = sendto(fd, request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&group), sizeof(group)) ==
               static_cast<ssize_t>(sizeof(request));
    }
    close(fd);
    char text[INET_ADDRSTRLEN];
    aDebugging_Printf(aDEBUG_DISCOVERY, "aDiscovery: TCPIP request on %s %s\n",
                      interfaceAddress != nullptr ? _dotted(*interfaceAddress, text)
                                                  : "the default interface",
                      sent ? "sent" : "failed");
    return sent;
}

int _sendRequests() {
    uint32_t addresses[MAX_INTERFACES];
    int count = aDiscovery_GetIPv4Interfaces(addresses, MAX_INTERFACES);
    int sent = 0;
    bool addressed = false;
    for (int i = 0; i < count; ++i) {
        if (addresses[i] == htonl(INADDR_ANY) || addresses[i] == htonl(INADDR_LOOPBACK)) {
            continue;
        }
        addressed = true;
        sent += _sendRequest(&addresses[i]) ? 1 : 0;
    }
    if (!addressed) {
        sent += _sendRequest(nullptr) ? 1 : 0;
    }
    return sent;
}

// A search ends after a quiet time without replies, and at the latest at its overall limit, however
// many datagrams keep arriving. A search hears the replies to other searches' requests too, and a device
// on two interfaces answers twice: each device is offered once.
unsigned _receiveReplies(aTcpipSearch& search, aDiscoveryCallback callback, void* reference) {
    using std::chrono::steady_clock;
    unsigned taken = 0;
    std::set<uint32_t> offered;
    const auto limit =
        steady_clock::now() + std::chrono::milliseconds(aPause_WindowMs(aDISCOVERY_TCPIP_SEARCH_LIMIT_MS));
    aTcpipReply reply;
    while (aTcpipReplies_Next(&search, &reply, std::min(limit, steady_clock::now() + _quiet()))) {
        linkSpec spec;
        char text[INET_ADDRSTRLEN];
        if (!aDiscoveryTCPIP_DecodeReply(reply.bytes, static_cast<size_t>(reply.length), reply.sender,
                                         &spec)) {
            aDebugging_Printf(aDEBUG_DISCOVERY, "aDiscovery: skipped a %zd-byte TCPIP reply from %s\n",
                              reply.length, _dotted(reply.sender, text));
            continue;
        }
        aDebugging_Printf(aDEBUG_DISCOVERY, "aDiscovery: TCPIP device %08X module %u model %u at %s:%u\n",
                          spec.serialNumber, spec.moduleAddress, spec.model, _dotted(spec.ip.ipAddress, text),
                          spec.ip.ipPort);
        if (!offered.insert(spec.serialNumber).second) {
            continue;
        }
        bool take = false;
        uint8_t more = callback(&spec, &take, reference);
        taken += take ? 1 : 0;
        if (more == 0) {
            return taken;
        }
    }
    return taken;
}

} // namespace

bool aDiscoveryTCPIP_DecodeReply(const uint8_t* reply, size_t length, uint32_t senderAddress,
                                 linkSpec* spec) {
    if (reply == nullptr || spec == nullptr || length != aDISCOVERY_TCPIP_DATAGRAM_SIZE) {
        return false;
    }
    std::memset(spec, 0, sizeof(*spec));
    spec->type = TCPIP;
    spec->serialNumber = _littleEndian(reply + 4, 4);
    spec->routerSerialNumber = spec->serialNumber;
    spec->moduleAddress = reply[1];
    spec->routerAddress = reply[1];
    spec->model = reply[12];
    spec->ip.ipAddress = senderAddress;
    spec->ip.ipPort = _littleEndian(reply + 2, 2);
    return true;
}

uint8_t aDiscoveryTCPIP_Enumerate(aDiscoveryCallback callback, void* reference) {
    // Without a listener no reply could be heard, so no request goes out either; the listener is there
    // before any request goes out, so no early reply is lost.
    aTcpipSearch search;
    if (!aTcpipReplies_Join(&search, aDISCOVERY_TCPIP_REPLY_PORT)) {
        return 0;
    }
    unsigned taken = _sendRequests() > 0 ? _receiveReplies(search, callback, reference) : 0;
    aTcpipReplies_Leave(&search);
    // The count is eight bits wide; more devices than that still report as many as it can hold.
    return static_cast<uint8_t>(taken > UINT8_MAX ? UINT8_MAX : taken);
}
