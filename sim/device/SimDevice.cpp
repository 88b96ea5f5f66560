/*
 * Answers request packets for a device and keeps a record of its traffic. HandlePacket logs each
 * packet and computes its replies with Answer under dispatchMutex_, so packets from all
 * connections are answered one at a time. It then applies the fault plan while sending: delay,
 * bytes before and after each reply, dropped replies and disconnects. Answer handles the probe
 * address, force-route packets and heartbeats itself, and passes every other packet to the module
 * at its address. Every change to record_ goes through ChangeRecord, which wakes WaitFor.
 * Connections join and leave through AddConnection and RemoveConnection; Emit, InjectGarbage and
 * DisconnectNow walk that set under connectionsMutex_.
 */
#include "SimDevice.h"

namespace qvsim {

namespace {

// An up (0) or down (1) beat is answered with beat + 2, so 0 becomes 2 and 1 becomes 3. Beats 2
// and 3 are the host's answers to the device's own heartbeats.
constexpr uint8_t HEARTBEAT = 0;
constexpr uint8_t HEARTBEAT_UP = 0;
constexpr uint8_t HEARTBEAT_DOWN = 1;
constexpr uint8_t HEARTBEAT_ANSWER_UP = 2;
constexpr uint8_t HEARTBEAT_ANSWER_DOWN = 3;

// Keeps at most RECORD_LIMIT items: adding the 4097th drops the oldest.
template <typename T> void _keep_newest(std::deque<T>& list, const T& item) {
    list.push_back(item);
    if (list.size() > SimRecord::RECORD_LIMIT) {
        list.pop_front();
    }
}

// A heartbeat is exactly the command byte 0 plus one beat byte. Longer packets with command 0 go
// to the module's dispatch.
bool _is_heartbeat(const SimPacket& packet) {
    return packet.length == 2 && packet.data[0] == HEARTBEAT;
}

} // namespace

std::vector<std::vector<uint8_t>> SimRecord::ReceivedWithCommand(uint8_t command) const {
    std::vector<std::vector<uint8_t>> packets;
    for (const SimPacket& packet : received) {
        // Empty packets have no command byte and are skipped.
        if (packet.length > 0 && packet.data[0] == command) {
            packets.push_back(packet.Data());
        }
    }
    return packets;
}

SimDevice::SimDevice(const SimIdentity& identity) : module_(std::make_shared<SimModule>(identity)) {}

SimDevice::~SimDevice() = default;

void SimDevice::RegisterCommand(uint8_t command, SimHandler handler) {
    module_->RegisterCommand(command, std::move(handler));
}

void SimDevice::AttachModule(std::shared_ptr<SimModule> module) {
    std::lock_guard lock(modulesMutex_);
    modules_[module->Address()] = std::move(module);
}

void SimDevice::DetachModule(uint8_t address) {
    std::lock_guard lock(modulesMutex_);
    modules_.erase(address);
}

std::shared_ptr<SimModule> SimDevice::ModuleAt(uint8_t address) {
    // The attached module is checked first and without modulesMutex_, so an entry in modules_ with
    // the same address is never reached.
    if (address == module_->Address()) {
        return module_;
    }
    std::lock_guard lock(modulesMutex_);
    auto found = modules_.find(address);
    return found == modules_.end() ? nullptr : found->second;
}

template <typename Change> void SimDevice::ChangeRecord(Change change) {
    {
        std::lock_guard lock(recordMutex_);
        change(record_);
    }
    // Waiters are notified after the lock is released, so they can take it at once.
    recordChanged_.notify_all();
}

SimReplies SimDevice::Answer(const SimPacket& packet) {
    if (packet.address == ADDRESS_PROBE) {
        // A probe with data gets no reply. An empty probe is counted and answered with one empty
        // packet carrying the attached module's address.
        if (packet.length != 0) {
            return SimReplies(packet.address);
        }
        ChangeRecord([](SimRecord& record) { ++record.probesAnswered; });
        SimReplies answer(module_->Address());
        answer.Add({});
        return answer;
    }
    SimReplies replies(packet.address);
    // Force-route packets are never answered. The listener runs while HandlePacket holds
    // dispatchMutex_, so it must not call OnForceRoute, which takes the same lock.
    if (packet.address == FORCE_ROUTE) {
        if (packet.length >= 1) {
            ChangeRecord([&](SimRecord& record) { record.forceRoutes.push_back(packet.data[0]); });
            if (forceRouteListener_) {
                forceRouteListener_(packet.data[0]);
            }
        }
        return replies;
    }
    auto module = ModuleAt(packet.address);
    // A packet for an address with no module gets no reply.
    if (!module) {
        return replies;
    }
    if (_is_heartbeat(packet)) {
        uint8_t beat = packet.data[1];
        if (beat == HEARTBEAT_UP || beat == HEARTBEAT_DOWN) {
            replies.Add({HEARTBEAT, static_cast<uint8_t>(beat + 2)});
        } else if (beat == HEARTBEAT_ANSWER_UP || beat == HEARTBEAT_ANSWER_DOWN) {
            ChangeRecord([](SimRecord& record) { ++record.heartbeatAnswers; });
        }
        return replies;
    }
    module->Dispatch(packet, replies);
    return replies;
}

void SimDevice::HandlePacket(SimConnection& from, const SimPacket& packet) {
    // The packet is recorded before it is answered, so it appears even when no reply follows.
    ChangeRecord([&](SimRecord& record) { _keep_newest(record.received, packet); });
    SimReplies replies = [&] {
        std::lock_guard lock(dispatchMutex_);
        return Answer(packet);
    }();
    bool faultDisconnect = faults_.CountPacket();
    if (faultDisconnect) {
        ChangeRecord([](SimRecord& record) { ++record.faultDisconnects; });
    }
    bool disconnect = faultDisconnect || replies.Disconnects();
    if (!replies.Packets().empty()) {
        ChangeRecord([](SimRecord& record) { ++record.requestsAnswered; });
    }
    auto delay = faults_.ReplyDelay();
    // The delay applies only when there is something to send. If Pause returns false, the
    // connection closed during the wait, so nothing is sent and no close is needed.
    if (!replies.Packets().empty() && delay.count() > 0 && !from.Pause(delay)) {
        return;
    }
    for (const auto& reply : replies.Packets()) {
        // Each reply gets its own plan, so bytes before and after, and drops, can differ between
        // replies to the same request.
        SimReplyPlan plan = faults_.PlanReply(packet);
        from.Send(plan.before);
        if (plan.drop) {
            ChangeRecord([](SimRecord& record) { ++record.droppedReplies; });
        } else {
            from.Send(reply.Wire());
            ChangeRecord([&](SimRecord& record) { _keep_newest(record.sent, reply); });
        }
        from.Send(plan.after);
    }
    // The close comes after all replies, so a disconnecting request still gets its answers out
    // first.
    if (disconnect) {
        from.Close();
    }
}

void SimDevice::Emit(const SimPacket& packet) {
    {
        std::lock_guard lock(connectionsMutex_);
        // The lock is held while sending, so no connection can be removed partway through the
        // loop.
        for (auto* connection : connections_) {
            connection->Send(packet.Wire());
        }
    }
    ChangeRecord([&](SimRecord& record) { _keep_newest(record.sent, packet); });
}

void SimDevice::OnForceRoute(std::function<void(uint8_t)> listener) {
    std::lock_guard lock(dispatchMutex_);
    forceRouteListener_ = std::move(listener);
}

void SimDevice::EmitHeartbeat(bool up) {
    Emit(SimPacket::Make(module_->Address(), {HEARTBEAT, up ? HEARTBEAT_UP : HEARTBEAT_DOWN}));
}

void SimDevice::InjectGarbage(const std::vector<uint8_t>& bytes, SimGarbageWhen when) {
    // Garbage for a later moment is kept by faults_, and a transport carries it out then.
    if (when != SimGarbageWhen::Now) {
        faults_.AddGarbage(when, bytes);
        return;
    }
    std::lock_guard lock(connectionsMutex_);
    for (auto* connection : connections_) {
        connection->Send(bytes);
    }
}

void SimDevice::DisconnectNow() {
    std::lock_guard lock(connectionsMutex_);
    for (auto* connection : connections_) {
        connection->Close();
    }
}

SimRecord SimDevice::Record() const {
    std::lock_guard lock(recordMutex_);
    return record_;
}

void SimDevice::ClearRecord() {
    ChangeRecord([](SimRecord& record) {
        // connectionsOpen survives the reset because those connections are still open. Zeroing it
        // would let a later RemoveConnection wrap the count below zero.
        size_t open = record.connectionsOpen;
        record = SimRecord{};
        record.connectionsOpen = open;
    });
}

bool SimDevice::WaitFor(const std::function<bool(const SimRecord&)>& condition,
                        std::chrono::milliseconds time) const {
    std::unique_lock lock(recordMutex_);
    // The condition is tested first under the lock, so this returns true at once if it already
    // holds.
    return recordChanged_.wait_for(lock, time, [&] { return condition(record_); });
}

void SimDevice::AddConnection(SimConnection& connection) {
    {
        std::lock_guard lock(connectionsMutex_);
        connections_.insert(&connection);
    }
    ChangeRecord([](SimRecord& record) {
        ++record.connectionsOpened;
        ++record.connectionsOpen;
    });
}

void SimDevice::RemoveConnection(SimConnection& connection) {
    {
        std::lock_guard lock(connectionsMutex_);
        connections_.erase(&connection);
    }
    ChangeRecord([](SimRecord& record) { --record.connectionsOpen; });
}

} // namespace qvsim
