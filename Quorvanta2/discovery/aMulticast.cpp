/*
 * Wraps one IPv4 UDP multicast socket in a heap object that holds its three resolved addresses and
 * a sender flag. Creation turns the group and interface into text and resolves them with
 * getaddrinfo. It then opens the socket, turns address reuse off, binds receivers to the port and
 * applies the multicast options. Any failure destroys the partly built object; destroy copes with
 * this because unset addresses stay null and the socket stays -1. Send and receive check the
 * object and its role first and return negative codes instead of errors.
 */
#include "aMulticast.h"

#include "aDebugging.h"
#include "discover_interfaces.h"

#include <cerrno>
#include <cstdio>
#include <initializer_list>
#include <netdb.h>
#include <netinet/in.h>
#include <new>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

struct aMulticast {
    addrinfo* groupAddress;     // where a sender sends
    addrinfo* bindAddress;      // receiver: any address with the port; sender: the interface, port 0
    addrinfo* interfaceAddress; // port 0
    int socket;
    int sender; // 1 sender, 0 receiver
};

namespace {

// A time-to-live of 1 keeps datagrams from being forwarded beyond the local network.
constexpr int MULTICAST_TTL = 1;
constexpr int RECEIVE_TIMEOUT_SECONDS = 1;

// The option helpers accept only AF_INET. Any other family prints a diagnostic naming the
// attempted step and fails that step with -1.
bool _isIPv4(int family, const char* what) {
    if (family == AF_INET) {
        return true;
    }
    aDebugging_Printf(aDEBUG_MULTICAST, "Attempting to %s for invalid address family!\n", what);
    return false;
}

// Reads the IPv4 address out of a resolved entry without checking the entry's family.
in_addr _ipv4(const addrinfo* address) {
    return reinterpret_cast<const sockaddr_in*>(address->ai_addr)->sin_addr;
}

// Create passes 0, which turns SO_REUSEADDR off.
int _setReuse(int socket, int32_t value) {
    return setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &value, sizeof(value));
}

int _joinMulticastGroup(int socket, const addrinfo* group, const addrinfo* interface) {
    if (!_isIPv4(group->ai_family, "join multicast group")) {
        return -1;
    }
    // Joins the group on the given interface instead of one the system picks.
    ip_mreq membership{_ipv4(group), _ipv4(interface)};
    return setsockopt(socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership));
}

int _setSendInterface(int socket, const addrinfo* interface) {
    if (!_isIPv4(interface->ai_family, "set multicast send interface")) {
        return -1;
    }
    in_addr address = _ipv4(interface);
    return setsockopt(socket, IPPROTO_IP, IP_MULTICAST_IF, &address, sizeof(address));
}

int _setMulticastTtl(int socket, int family, int ttl) {
    if (!_isIPv4(family, "set multicast time-to-live")) {
        return -1;
    }
    return setsockopt(socket, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl));
}

int _setReceiveTimeout(int socket, int family, int seconds) {
    if (!_isIPv4(family, "set receive time-out")) {
        return -1;
    }
    // With this time-out, a blocking recvfrom fails after one second without data, and receive
    // reports that as -1.
    timeval timeout{seconds, 0};
    return setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
}

int _setMulticastLoopBack(int socket, int family, int on) {
    if (!_isIPv4(family, "set multicast loopback")) {
        return -1;
    }
    // Loopback on lets a sender's datagrams reach receivers on the same machine.
    return setsockopt(socket, IPPROTO_IP, IP_MULTICAST_LOOP, &on, sizeof(on));
}

// None when the address does not resolve; the error goes to *error.
addrinfo* _resolveAddress(const char* host, const char* service, int family, int socktype, int protocol,
                          int* error) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = socktype;
    hints.ai_protocol = protocol;
    // Without a host, AI_PASSIVE yields the wildcard address, so a receiver bound to it gets
    // datagrams sent to the port at any local address.
    hints.ai_flags = host == nullptr ? AI_PASSIVE : 0;
    addrinfo* result = nullptr;
    *error = getaddrinfo(host, service, &hints, &result);
    if (*error != 0) {
        aDebugging_Printf(aDEBUG_MULTICAST, "Invalid address %s, getaddrinfo failed: %d\n",
                          host != nullptr ? host : "(any)", *error);
        return nullptr;
    }
    // The returned list belongs to the caller, who frees it with freeaddrinfo.
    return result;
}

bool _configure(aMulticast* multicast) {
    int socket = multicast->socket;
    // The group's family is used for every option; the bind and interface addresses were resolved
    // with the same family.
    int family = multicast->groupAddress->ai_family;
    // The options are applied in order and && stops at the first non-zero result. Receivers also
    // get the send interface and loopback set, and senders also join the group.
    return _joinMulticastGroup(socket, multicast->groupAddress, multicast->interfaceAddress) == 0 &&
           _setSendInterface(socket, multicast->interfaceAddress) == 0 &&
           _setMulticastTtl(socket, family, MULTICAST_TTL) == 0 &&
           _setReceiveTimeout(socket, family, RECEIVE_TIMEOUT_SECONDS) == 0 &&
           _setMulticastLoopBack(socket, family, 1) == 0;
}

// Resolves the three addresses and opens the socket; false (with a diagnostic) at the first failure.
bool _open(aMulticast* multicast, uint32_t interfaceAddress, uint32_t groupAddress, uint16_t port) {
    char groupText[INET_ADDRSTRLEN];
    char interfaceText[INET_ADDRSTRLEN];
    // Room for any 16-bit port: at most five digits plus the terminator.
    char portText[8];
    // The conversion returns 0 when it cannot write the text, which ends the open before any
    // resolution.
    if (aDiscovery_ConvertIPv4Interface(groupAddress, groupText, sizeof(groupText)) == 0 ||
        aDiscovery_ConvertIPv4Interface(interfaceAddress, interfaceText, sizeof(interfaceText)) == 0) {
        return false;
    }
    std::snprintf(portText, sizeof(portText), "%u", port);

    int error = 0;
    multicast->groupAddress =
        _resolveAddress(groupText, portText, AF_UNSPEC, SOCK_DGRAM, IPPROTO_UDP, &error);
    if (multicast->groupAddress == nullptr) {
        aDebugging_Printf(aDEBUG_MULTICAST, "Unable to convert multicast address '%s - port: %s': Error %d\n",
                          groupText, portText, error);
        return false;
    }
    const addrinfo* group = multicast->groupAddress;
    // A sender's bind address is the interface with port 0. A receiver's is the wildcard with the
    // group's port; port 5000, for example, is resolved from the text 5000.
    multicast->bindAddress = multicast->sender != 0
                                 ? _resolveAddress(interfaceText, "0", group->ai_family, group->ai_socktype,
                                                   group->ai_protocol, &error)
                                 : _resolveAddress(nullptr, portText, group->ai_family, group->ai_socktype,
                                                   group->ai_protocol, &error);
    if (multicast->bindAddress == nullptr) {
        aDebugging_Printf(aDEBUG_MULTICAST, "Unable to convert bind address '%s': Error %d\n",
                          multicast->sender != 0 ? interfaceText : portText, error);
        return false;
    }
    // Resolved separately with port 0, for the membership and send-interface options.
    multicast->interfaceAddress =
        _resolveAddress(interfaceText, "0", group->ai_family, group->ai_socktype, group->ai_protocol, &error);
    if (multicast->interfaceAddress == nullptr) {
        aDebugging_Printf(aDEBUG_MULTICAST, "Unable to convert interface address '%s': Error %d\n",
                          interfaceText, error);
        return false;
    }
    // Opened with the group's family, type and protocol, so the socket matches the resolved
    // addresses.
    multicast->socket = socket(group->ai_family, group->ai_socktype, group->ai_protocol);
    if (multicast->socket < 0) {
        aDebugging_Printf(aDEBUG_MULTICAST, "socket() failed with with error code %d\n", errno);
        return false;
    }
    return true;
}

} // namespace

aMulticast* aMulticast_Create(uint32_t interfaceAddress, uint32_t groupAddress, uint16_t port, bool sender) {
    aMulticast* multicast = new (std::nothrow) aMulticast{nullptr, nullptr, nullptr, -1, sender ? 1 : 0};
    if (multicast == nullptr) {
        return nullptr;
    }
    bool made = _open(multicast, interfaceAddress != 0 ? interfaceAddress : htonl(INADDR_LOOPBACK),
                      groupAddress, port) &&
                _setReuse(multicast->socket, 0) == 0;
    // Only receivers bind. A sender's socket gets a local address from the system when it first
    // sends.
    if (made && !sender &&
        bind(multicast->socket, multicast->bindAddress->ai_addr, multicast->bindAddress->ai_addrlen) != 0) {
        aDebugging_Printf(aDEBUG_MULTICAST, "bind() failed with error code %d\n", errno);
        made = false;
    }
    // Destroy frees whatever was resolved, closes the socket if it was opened and sets multicast
    // to null, so a failure returns null.
    if (!made || !_configure(multicast)) {
        aMulticast_Destroy(&multicast);
    }
    return multicast;
}

int aMulticast_Send(aMulticast* multicast, const void* data, unsigned length) {
    if (multicast == nullptr) {
        return -2;
    }
    if (multicast->sender == 0) {
        return -3;
    }
    // Sends to the first resolved group address only.
    ssize_t sent = sendto(multicast->socket, data, length, 0, multicast->groupAddress->ai_addr,
                          multicast->groupAddress->ai_addrlen);
    if (sent < 0) {
        aDebugging_Printf(aDEBUG_MULTICAST, "sendto() failed with error code %d\n", errno);
        return -1;
    }
    return static_cast<int>(sent);
}

int aMulticast_Receive(aMulticast* multicast, void* buffer, int size) {
    if (multicast == nullptr) {
        return -2;
    }
    if (multicast->sender != 0) {
        return -3;
    }
    if (buffer == nullptr || size < 0) {
        return -1;
    }
    // The source address is not collected. A datagram longer than size is cut to size by the
    // socket.
    ssize_t received = recvfrom(multicast->socket, buffer, static_cast<size_t>(size), 0, nullptr, nullptr);
    if (received < 0) {
        aDebugging_Printf(aDEBUG_MULTICAST, "recvfrom() failed with error code %d\n", errno);
        return -1;
    }
    return static_cast<int>(received);
}

int aMulticast_GetDescriptor(const aMulticast* multicast) {
    return multicast == nullptr ? -2 : multicast->socket;
}

int aMulticast_Destroy(aMulticast** multicast) {
    if (multicast == nullptr || *multicast == nullptr) {
        return -2;
    }
    aMulticast* object = *multicast;
    // Each of the three lists is freed only if it was resolved, because a failed open leaves the
    // later ones null.
    for (addrinfo* address : {object->groupAddress, object->bindAddress, object->interfaceAddress}) {
        if (address != nullptr) {
            freeaddrinfo(address);
        }
    }
    if (object->socket >= 0) {
        close(object->socket);
    }
    delete object;
    *multicast = nullptr;
    return 0;
}
