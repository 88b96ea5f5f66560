#include "aDebugging.h"
#include "aLink.h"
#include "aLinkManagerInternal.h"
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
// of a byte string.
std::vector<aPacketPtr> _awaitReply(uint32_t linkId) {
    std::vector<aPacketPtr> replies;
    while (replies.size() < REPLY_PACKETS_MAX) {
        aPacketPtr reply(aLink_AwaitFirst(linkId, sAcceptAll, nullptr, REPLY_WAIT_MS));
        if (!reply)
            break;
        const bool more = aServerFrame_IsContinuingPiece(reply.get());
        replies.push_back(std::move(reply));
        if (!more)
            break;
    }
    return replies;
}

// Puts the request's packets on the link back to back and answers the broker with the ticket and the
// device's reply. What the device sent after an earlier request gave up is no reply to this one.
void _serve(aServer* server, zmsg_t* request) {
    zframe_t* ticket = zmsg_pop(request);
    if (ticket == nullptr)
        return;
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
    zmsg_append(answer, &ticket);
    if (err == aErrNone && last && aServerFrame_ExpectsReply(last.get())) {
        std::vector<aPacketPtr> replies = _awaitReply(server->linkId);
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
