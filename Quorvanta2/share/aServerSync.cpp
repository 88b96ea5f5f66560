#include "aDebugging.h"
#include "aLink.h"
#include "aLinkManagerInternal.h"
#include "aLinkPipes.h"
#include "aServerFrame.h"
#include "aServerInternal.h"

#include <cstring>
#include <vector>

namespace {

constexpr int WAKE_MS = 1000;
// How long the device may take for each packet of its reply.
constexpr uint32_t REPLY_WAIT_MS = 2000;
// A reply of more pieces than a byte string can have is cut there.
constexpr size_t REPLY_PACKETS_MAX = 65535;

// The device's reply: the next packet it sends, and further ones while each is a full, continuing piece
// of a byte string, until the request's deadline.
std::vector<aPacketPtr> _awaitReply(uint32_t linkId, int64_t deadlineMs) {
    std::vector<aPacketPtr> replies;
    while (replies.size() < REPLY_PACKETS_MAX) {
        const int64_t left = deadlineMs - sSteadyMs();
        if (left <= 0)
            break;
        const uint32_t waitMs = left < REPLY_WAIT_MS ? static_cast<uint32_t>(left) : REPLY_WAIT_MS;
        aPacketPtr reply(aLink_AwaitFirst(linkId, sAcceptAll, nullptr, waitMs));
        if (!reply)
            break;
        const bool more = aServerFrame_IsContinuingPiece(reply.get());
        replies.push_back(std::move(reply));
        if (!more)
            break;
    }
    return replies;
}

// The ticket that leads a request; false for a request without one.
bool _ticket(zmsg_t* request, aServerTicket* ticket) {
    zframe_t* head = zmsg_pop(request);
    const bool found = head != nullptr && zframe_size(head) == sizeof *ticket;
    if (found)
        std::memcpy(ticket, zframe_data(head), sizeof *ticket);
    zframe_destroy(&head);
    return found;
}

// Puts the request's packets on the link back to back and answers the broker with the ticket and the
// device's reply. What the device sent after an earlier request gave up is no reply to this one. A
// request the broker has given up already never reaches the device.
void _serve(aServer* server, zmsg_t* request) {
    aServerTicket ticket{};
    if (!_ticket(request, &ticket))
        return;
    if (sSteadyMs() >= ticket.deadlineMs) {
        aDebugging_Printf(aDEBUG_SERVER, "Request %u past its deadline, not sent\n", ticket.number);
        return;
    }
    aPacketPtr last;
    aErr err = aErrNone;
    aLink_DrainPackets(server->linkId, sAcceptAll, nullptr);
    for (zframe_t* wire = zmsg_first(request); wire != nullptr && err == aErrNone;
         wire = zmsg_next(request)) {
        const auto* bytes = zframe_data(wire);
        last.reset(zframe_size(wire) >= 2 ? aPacket_CreateWithData(bytes[0], bytes[1], bytes + 2) : nullptr);
        err = last ? aLink_PutPacket(server->linkId, last.get()) : aErr(aErrPacket);
        if (err != aErrNone)
            aDebugging_Printf(aDEBUG_SERVER, "Failed to PUT packet: err: %d\n", err);
    }
    zmsg_t* answer = zmsg_new();
    zmsg_addmem(answer, &ticket.number, sizeof ticket.number);
    if (err == aErrNone && last && aServerFrame_ExpectsReply(last.get())) {
        std::vector<aPacketPtr> replies = _awaitReply(server->linkId, ticket.deadlineMs);
        if (replies.empty())
            aDebugging_Printf(aDEBUG_SERVER, "Failed to AWAIT packet\n");
        for (const aPacketPtr& reply : replies) {
            uint8_t wire[aLINK_WIRE_MAX];
            zmsg_addmem(answer, wire, sPacketWireBytes(reply.get(), wire));
        }
    }
    zmsg_send(&answer, server->syncWorker);
}

} // namespace

// One request at a time, in the order the broker hands them over: the device's next packet after a
// request is its reply.
void aServer_SyncCommands(zsock_t* pipe, void* argument) {
    auto* server = static_cast<aServer*>(argument);
    zpoller_t* poller = zpoller_new(pipe, server->syncWorker, nullptr);
    zsock_signal(pipe, 0);
    while (poller != nullptr) {
        void* which = zpoller_wait(poller, WAKE_MS);
        if (which == pipe || (which == nullptr && zpoller_terminated(poller)))
            break;
        if (which != server->syncWorker)
            continue;
        zmsg_t* request = zmsg_recv(server->syncWorker);
        if (request != nullptr)
            _serve(server, request);
        zmsg_destroy(&request);
    }
    zpoller_destroy(&poller);
}
