/*
 * Serves one simulated usbfs node to libusb through umockdev's ioctl handler. Make ties the
 * handler's signals to weak references, so each ioctl on umockdev's worker thread either reaches
 * Request under the node's mutex or, once the node is gone, is answered ENODEV. A submitted URB
 * either finishes at once (control on endpoint 0, OUT bulk, a fault) or waits in pendingIn_ until
 * Send or SendTransfer fill unread_ and Pump copies bytes into it. Every finished URB goes to the
 * reap queue of the client that submitted it. Reaps with nothing ready are held on a short timer,
 * and a periodic scan drops clients whose descriptor closed.
 */
#include "SimUsbNode.h"

#include <umockdev.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

namespace qvsim {

namespace {

// libusb finds the node always ready (it is a plain file), so while a transfer is pending it asks
// for finished ones without pause; holding each empty answer this long keeps that from spinning.
constexpr std::chrono::milliseconds REAP_HOLD{1};
// umockdev tells when a descriptor opens but not when it closes (the client only turns disconnected),
// so the node looks this often for descriptors that went.
constexpr std::chrono::milliseconds CLOSED_SCAN{10};
// Returned by USBDEVFS_GET_CAPABILITIES. Reap after disconnect matches Request serving reaps
// before its removed_ check.
constexpr uint32_t CAPABILITIES = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                  USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
// A control URB's buffer starts with the 8-byte setup packet and its data stage follows, so a
// shorter buffer cannot hold a request.
constexpr size_t SETUP_LENGTH = 8;
constexpr uint8_t REQUEST_IN_STANDARD_DEVICE = 0x80;
constexpr uint8_t REQUEST_DIRECTION_IN = 0x80;
constexpr uint8_t REQUEST_GET_DESCRIPTOR = 6;
constexpr uint8_t DESCRIPTOR_ENDPOINT = 5;
// The low two bits of an endpoint descriptor's bmAttributes give its transfer type; EndpointType
// maps only bulk and interrupt to URB types.
constexpr uint8_t TRANSFER_TYPE_BITS = 0x03;
constexpr uint8_t TRANSFER_BULK = 2;
constexpr uint8_t TRANSFER_INTERRUPT = 3;

using NodeRef = std::weak_ptr<SimUsbNode>;

// What a held reap's timer carries: a weak reference, so that a node destroyed meanwhile is not
// touched, and a client reference, which the timer's destroy notifier drops.
struct HeldReap {
    NodeRef node;
    UMockdevIoctlClient* client;
};

// Destroy notifier of each signal connection; it frees the heap weak_ptr that Make passed as user
// data.
void _forget_node(gpointer reference, GClosure*) {
    delete static_cast<NodeRef*>(reference);
}

// Views the resolved argument's bytes as a usbdevfs_urb, so writes go into umockdev's copy of the
// client's URB.
usbdevfs_urb& _urb(UMockdevIoctlData* data) {
    return *reinterpret_cast<usbdevfs_urb*>(data->data);
}

// ERROR is a positive errno and 0 means success; a nonzero one makes the ioctl return -1 with that
// errno, unlike URB statuses, which are negative.
void _answer(UMockdevIoctlClient* client, int error) {
    umockdev_ioctl_client_complete(client, error == 0 ? 0 : -1, error);
}

// The unsigned int an argument points to.
bool _unsigned_argument(UMockdevIoctlData* argument, unsigned& value) {
    // A null result means the client's memory could not be read; callers then answer EFAULT.
    UMockdevIoctlData* resolved = umockdev_ioctl_data_resolve(argument, 0, sizeof(unsigned), nullptr);
    if (resolved == nullptr) {
        return false;
    }
    value = *reinterpret_cast<unsigned*>(resolved->data);
    g_object_unref(resolved);
    return true;
}

// Writes a value into the structure an argument points to.
template <typename T> int _fill_argument(UMockdevIoctlData* argument, const T& value) {
    UMockdevIoctlData* resolved = umockdev_ioctl_data_resolve(argument, 0, sizeof(T), nullptr);
    if (resolved == nullptr) {
        return EFAULT;
    }
    *reinterpret_cast<T*>(resolved->data) = value;
    g_object_unref(resolved);
    return 0;
}

// Takes wValue of GET_DESCRIPTOR, whose high byte is the type and low byte the index; e.g. 0x0302
// asks string 2, the product. Other types yield empty, which AnswerControl turns into a stall.
std::vector<uint8_t> _descriptor(const SimUsbIdentity& identity, uint16_t value) {
    switch (value >> 8) {
    case 1:
        return SimUsb_DeviceDescriptor(identity);
    case 2:
        return SimUsb_ConfigurationDescriptor(identity);
    case 3:
        return SimUsb_StringDescriptor(identity, static_cast<uint8_t>(value & 0xFF));
    default:
        return {};
    }
}

} // namespace

// Deleter for UrbRef and Client::ref: it drops a GObject reference rather than freeing.
void SimUsbNode::Unref::operator()(void* object) const {
    g_object_unref(object);
}

SimUsbNode::SimUsbNode(const SimUsbIdentity& identity, std::string sysPath, uint8_t bus, uint8_t address,
                       SimUsbFaults& faults, Hooks hooks)
    : identity_(identity), sysPath_(std::move(sysPath)), devicePath_(SimUsb_NodePath(bus, address)),
      bus_(bus), address_(address), faults_(faults), hooks_(std::move(hooks)),
      handler_(umockdev_ioctl_base_new()) {}

// The node lives behind a shared_ptr before any signal is connected, because the callbacks hold
// weak references and HoldReap uses weak_from_this.
std::shared_ptr<SimUsbNode> SimUsbNode::Make(const SimUsbIdentity& identity, std::string sysPath, uint8_t bus,
                                             uint8_t address, SimUsbFaults& faults, Hooks hooks) {
    std::shared_ptr<SimUsbNode> node(
        new SimUsbNode(identity, std::move(sysPath), bus, address, faults, std::move(hooks)));
    // umockdev's worker outlives the testbed a while, so its calls find the node only while it lives.
    g_signal_connect_data(node->handler_, "handle-ioctl", G_CALLBACK(OnIoctl), new NodeRef(node),
                          _forget_node, GConnectFlags(0));
    g_signal_connect_data(node->handler_, "client-connected", G_CALLBACK(OnConnected), new NodeRef(node),
                          _forget_node, GConnectFlags(0));
    return node;
}

// Disconnecting first stops umockdev from calling in, and the disconnections free their weak
// references through _forget_node. The scan source is destroyed so that its callback no longer
// runs.
SimUsbNode::~SimUsbNode() {
    g_signal_handlers_disconnect_matched(handler_, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(OnIoctl), nullptr);
    g_signal_handlers_disconnect_matched(handler_, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(OnConnected), nullptr);
    g_object_unref(handler_);
    if (closedScan_ != nullptr) {
        g_source_destroy(closedScan_);
        g_source_unref(closedScan_);
    }
}

std::string SimUsbNode::Record() const {
    return SimUsb_SysfsRecord(identity_, sysPath_, bus_, address_);
}

// A failed lock means the node died while umockdev still serves the client; the ioctl is still
// answered. Returning TRUE marks it as handled.
int SimUsbNode::OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* reference) {
    auto node = static_cast<NodeRef*>(reference)->lock();
    if (!node) {
        _answer(client, ENODEV);
        return TRUE;
    }
    node->Request(client, umockdev_ioctl_client_get_request(client), umockdev_ioctl_client_get_arg(client));
    return TRUE;
}

// Registers a new descriptor and holds a reference on it. The first connection starts the
// closed-descriptor scan on the thread-default context, with its own weak reference, which is
// freed when the source goes.
void SimUsbNode::OnConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* reference) {
    auto node = static_cast<NodeRef*>(reference)->lock();
    if (!node) {
        return;
    }
    std::lock_guard lock(node->mutex_);
    node->clients_[client].ref.reset(static_cast<UMockdevIoctlClient*>(g_object_ref(client)));
    if (node->closedScan_ == nullptr) {
        node->closedScan_ = g_timeout_source_new(static_cast<guint>(CLOSED_SCAN.count()));
        g_source_set_callback(node->closedScan_, ScanForClosed, new NodeRef(node),
                              [](gpointer reference) { delete static_cast<NodeRef*>(reference); });
        g_source_attach(node->closedScan_, g_main_context_get_thread_default());
    }
    node->Changed();
}

// Runs every CLOSED_SCAN. The source removes itself when the node is gone, or once a removed node
// has lost its last client; in that case it clears closedScan_ so that the destructor does not
// destroy it again.
int SimUsbNode::ScanForClosed(void* reference) {
    auto node = static_cast<NodeRef*>(reference)->lock();
    if (!node) {
        return G_SOURCE_REMOVE;
    }
    std::lock_guard lock(node->mutex_);
    node->ForgetClosed();
    // An unplugged node gets no new descriptors: once the last one went there is nothing to look for.
    if (node->removed_ && node->clients_.empty()) {
        g_source_unref(node->closedScan_);
        node->closedScan_ = nullptr;
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

// Drops each client that umockdev reports disconnected; erasing its entry releases the held
// reference and any URBs still waiting to be reaped. Changed fires only when the number of open
// descriptors fell.
void SimUsbNode::ForgetClosed() {
    size_t before = clients_.size();
    std::erase_if(clients_, [this](const auto& entry) {
        UMockdevIoctlClient* client = entry.first;
        if (umockdev_ioctl_client_get_connected(client)) {
            return false;
        }
        // The kernel ends a closed descriptor's transfers and claims with it.
        std::erase_if(pendingIn_, [client](const PendingIn& pending) { return pending.client == client; });
        if (claimedBy_ == client) {
            claimedBy_ = nullptr;
        }
        return true;
    });
    if (clients_.size() != before) {
        Changed();
    }
}

// Forgetting closed descriptors first keeps a claim left by a closed one from blocking this
// client. Reaps come before the removed_ check so that URBs ended by Remove can still be
// collected.
void SimUsbNode::Request(UMockdevIoctlClient* client, unsigned long request, UMockdevIoctlData* argument) {
    std::lock_guard lock(mutex_);
    ForgetClosed();
    if (request == USBDEVFS_REAPURBNDELAY || request == USBDEVFS_REAPURB) {
        return Reap(client);
    }
    if (removed_) {
        return _answer(client, ENODEV);
    }
    unsigned value = 0;
    switch (request) {
    case USBDEVFS_SUBMITURB:
        return Submit(client, argument);
    case USBDEVFS_DISCARDURB:
        return Discard(client, argument);
    case USBDEVFS_GET_CAPABILITIES:
        return _answer(client, _fill_argument(argument, CAPABILITIES));
    case USBDEVFS_CONNECTINFO:
        // The fields are {devnum, slow}: the node's address, and 0 for not low speed.
        return _answer(client, _fill_argument(argument, usbdevfs_connectinfo{address_, 0}));
    case USBDEVFS_GETDRIVER:
    case USBDEVFS_IOCTL:
        // No kernel driver is bound to the interface, so there is none to name or detach.
        return _answer(client, ENODATA);
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_DISCONNECT_CLAIM:
        // Both arguments begin with the interface number.
        return _answer(client, _unsigned_argument(argument, value) ? Claim(client, value) : EFAULT);
    case USBDEVFS_RELEASEINTERFACE:
        return _answer(client, _unsigned_argument(argument, value) ? Release(client, value) : EFAULT);
    case USBDEVFS_CLEAR_HALT:
        return _answer(client, _unsigned_argument(argument, value) ? ClearHalt(value) : EFAULT);
    case USBDEVFS_RESETEP:
    case USBDEVFS_SETINTERFACE:
    // These are accepted without changing any node state.
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_RESET:
        return _answer(client, 0);
    default:
        return _answer(client, ENOTTY);
    }
}

// The URB and its buffer are resolved first, so both become umockdev copies that Reap can hand
// back. Any endpoint other than 0 must match its configured type; e.g. a bulk URB to an endpoint
// the configuration doesn't name gets EINVAL. A transfer that faults still submits with 0 and
// reports its status when reaped.
void SimUsbNode::Submit(UMockdevIoctlClient* client, UMockdevIoctlData* argument) {
    UrbRef urb(umockdev_ioctl_data_resolve(argument, 0, sizeof(usbdevfs_urb), nullptr));
    if (!urb) {
        return _answer(client, EFAULT);
    }
    usbdevfs_urb& request = _urb(urb.get());
    // A negative length is refused; a zero length skips resolving the buffer.
    if (request.buffer_length < 0) {
        return _answer(client, EINVAL);
    }
    // From here on the URB's buffer pointer leads to umockdev's copy of the client's buffer, which
    // goes back to the client when the URB is reaped.
    if (request.buffer_length > 0) {
        UrbRef buffer(umockdev_ioctl_data_resolve(urb.get(), offsetof(usbdevfs_urb, buffer),
                                                  static_cast<size_t>(request.buffer_length), nullptr));
        if (!buffer) {
            return _answer(client, EFAULT);
        }
    }
    // Reset before any path that completes the URB, so a stall or fault reports 0 bytes moved.
    request.actual_length = 0;
    if (request.type == USBDEVFS_URB_TYPE_CONTROL && request.endpoint == 0) {
        AnswerControl(urb);
        Complete(client, std::move(urb));
        return _answer(client, 0);
    }
    if (EndpointType(request.endpoint) != request.type) {
        return _answer(client, EINVAL);
    }
    // An endpoint of an interface nobody claimed is claimed for the descriptor that uses it.
    int busy = Claim(client, SIM_USB_INTERFACE);
    if (busy != 0) {
        return _answer(client, busy);
    }
    SubmitBulk(client, std::move(urb));
    _answer(client, 0);
}

// Faults are taken at submission, so a faulted URB completes at once without data. IN URBs queue
// in submission order. OUT bytes go to the out hook and complete with their full length; after
// Retire they are dropped yet still reported as sent.
void SimUsbNode::SubmitBulk(UMockdevIoctlClient* client, UrbRef urb) {
    usbdevfs_urb& request = _urb(urb.get());
    bool in = (request.endpoint & REQUEST_DIRECTION_IN) != 0;
    request.status = TransferFault(in ? SimUsbDirection::In : SimUsbDirection::Out);
    if (request.status != 0) {
        return Complete(client, std::move(urb));
    }
    if (in) {
        pendingIn_.push_back({client, std::move(urb)});
        return Pump();
    }
    auto* bytes = static_cast<uint8_t*>(request.buffer);
    if (!retired_) {
        hooks_.out(std::vector<uint8_t>(bytes, bytes + request.buffer_length));
    }
    request.actual_length = request.buffer_length;
    Complete(client, std::move(urb));
}

// Once a stall is taken the direction stays halted, returning -EPIPE without consuming more faults
// until ClearHalt. A -EPROTO failure does not halt.
int SimUsbNode::TransferFault(SimUsbDirection direction) {
    bool& halted = direction == SimUsbDirection::In ? haltedIn_ : haltedOut_;
    if (halted) {
        return -EPIPE;
    }
    int fault = faults_.TakeTransferFault(direction);
    halted = fault == -EPIPE;
    return fault;
}

// Starts from a stall status, so every early return stalls. wLength (bytes 6-7, little-endian) is
// capped by the buffer after the setup packet; e.g. wLength 255 in a 26-byte buffer gives room 18.
// A request to the device reports room bytes taken, while a reply to the host is cut to room.
void SimUsbNode::AnswerControl(UrbRef& urb) const {
    usbdevfs_urb& request = _urb(urb.get());
    auto* bytes = static_cast<uint8_t*>(request.buffer);
    request.status = -EPIPE;
    if (static_cast<size_t>(request.buffer_length) < SETUP_LENGTH) {
        return;
    }
    const size_t room = std::min<size_t>(static_cast<size_t>(bytes[6] | bytes[7] << 8),
                                         static_cast<size_t>(request.buffer_length) - SETUP_LENGTH);
    const bool in = (bytes[0] & REQUEST_DIRECTION_IN) != 0;
    std::vector<uint8_t> data;
    bool taken = false;
    if (bytes[0] == REQUEST_IN_STANDARD_DEVICE && bytes[1] == REQUEST_GET_DESCRIPTOR) {
        data = _descriptor(identity_, static_cast<uint16_t>(bytes[2] | bytes[3] << 8));
        taken = !data.empty();
    } else if (hooks_.control && !retired_) {
        if (!in) {
            data.assign(bytes + SETUP_LENGTH, bytes + SETUP_LENGTH + room);
        }
        taken = hooks_.control(bytes, data);
    }
    // A request the device does not take stalls the default endpoint.
    if (!taken) {
        return;
    }
    const size_t count = in ? std::min(data.size(), room) : room;
    if (in) {
        std::copy_n(data.begin(), count, bytes + SETUP_LENGTH);
    }
    request.status = 0;
    request.actual_length = static_cast<int>(count);
}

// Walks the configuration by each descriptor's length byte, stopping at a zero length or at fewer
// than 4 bytes left, and reads the endpoint address (offset 2) and attributes (offset 3). Control
// and isochronous endpoints give none.
std::optional<unsigned char> SimUsbNode::EndpointType(unsigned char endpoint) const {
    const std::vector<uint8_t> configuration = SimUsb_ConfigurationDescriptor(identity_);
    for (size_t at = 0; at + 4 <= configuration.size() && configuration[at] != 0; at += configuration[at]) {
        if (configuration[at + 1] != DESCRIPTOR_ENDPOINT || configuration[at + 2] != endpoint) {
            continue;
        }
        switch (configuration[at + 3] & TRANSFER_TYPE_BITS) {
        case TRANSFER_BULK:
            return USBDEVFS_URB_TYPE_BULK;
        case TRANSFER_INTERRUPT:
            return USBDEVFS_URB_TYPE_INTERRUPT;
        default:
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// URBs queue in completion order, so the first finished is the first reaped.
void SimUsbNode::Complete(UMockdevIoctlClient* client, UrbRef urb) {
    clients_[client].reapable.push_back(std::move(urb));
}

// Only this client's own oldest finished URB is handed out. With none ready, the answer is
// deferred by HoldReap; both reap requests behave alike.
void SimUsbNode::Reap(UMockdevIoctlClient* client) {
    auto found = clients_.find(client);
    if (found == clients_.end() || found->second.reapable.empty()) {
        return HoldReap(client);
    }
    UrbRef urb = std::move(found->second.reapable.front());
    found->second.reapable.pop_front();
    // The argument is where the client wants its own URB's address: pointing it at umockdev's copy
    // hands the client back its URB, with status, length and buffer written in.
    UrbRef address(
        umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(void*), nullptr));
    if (!address) {
        return _answer(client, EFAULT);
    }
    umockdev_ioctl_data_set_ptr(address.get(), 0, urb.get());
    _answer(client, 0);
}

// Leaves the ioctl unanswered for REAP_HOLD. Dropping our reference after attaching leaves the
// source to the context, which frees the HeldReap after the single run.
void SimUsbNode::HoldReap(UMockdevIoctlClient* client) {
    GSource* timer = g_timeout_source_new(static_cast<guint>(REAP_HOLD.count()));
    auto* held = new HeldReap{weak_from_this(), static_cast<UMockdevIoctlClient*>(g_object_ref(client))};
    g_source_set_callback(timer, ReleaseHeldReap, held, [](gpointer data) {
        auto* held = static_cast<HeldReap*>(data);
        g_object_unref(held->client);
        delete held;
    });
    // The worker thread's own context, so the answer comes from where umockdev expects it.
    g_source_attach(timer, g_main_context_get_thread_default());
    g_source_unref(timer);
}

// If the node is gone the client gets ENODEV; a client that disconnected meanwhile gets no answer.
// Otherwise a URB that finished during the hold is reaped now, or else the answer is EAGAIN, or
// ENODEV once removed.
int SimUsbNode::ReleaseHeldReap(void* data) {
    auto* held = static_cast<HeldReap*>(data);
    auto alive = held->node.lock();
    if (!alive) {
        _answer(held->client, ENODEV);
        return G_SOURCE_REMOVE;
    }
    SimUsbNode& node = *alive;
    std::lock_guard lock(node.mutex_);
    if (!umockdev_ioctl_client_get_connected(held->client)) {
        return G_SOURCE_REMOVE;
    }
    auto found = node.clients_.find(held->client);
    if (found != node.clients_.end() && !found->second.reapable.empty()) {
        node.Reap(held->client);
    } else {
        _answer(held->client, node.removed_ ? ENODEV : EAGAIN);
    }
    return G_SOURCE_REMOVE;
}

// Cancels one of this client's pending IN URBs, matched by the address the client knows it by. It
// completes with -ENOENT and must still be reaped. Other URBs complete at submission and are never
// found.
void SimUsbNode::Discard(UMockdevIoctlClient* client, UMockdevIoctlData* argument) {
    // The argument is the client's URB address itself.
    gulong address = *reinterpret_cast<gulong*>(argument->data);
    auto found = std::find_if(pendingIn_.begin(), pendingIn_.end(), [&](const PendingIn& pending) {
        return pending.client == client && pending.urb->client_addr == address;
    });
    // A URB that already finished is not found, as with the kernel; the client then reaps it.
    if (found == pendingIn_.end()) {
        return _answer(client, EINVAL);
    }
    UrbRef urb = std::move(found->urb);
    pendingIn_.erase(found);
    _urb(urb.get()).status = -ENOENT;
    Complete(client, std::move(urb));
    _answer(client, 0);
}

// Only SIM_USB_INTERFACE exists. Another descriptor gets EBUSY while one holds it; the holder may
// claim again.
int SimUsbNode::Claim(UMockdevIoctlClient* client, unsigned interface) {
    if (interface != SIM_USB_INTERFACE) {
        return ENOENT;
    }
    if (claimedBy_ != nullptr && claimedBy_ != client) {
        return EBUSY;
    }
    claimedBy_ = client;
    return 0;
}

// Only the holder may release; ForgetClosed also ends the claim when the holder's descriptor
// closes.
int SimUsbNode::Release(UMockdevIoctlClient* client, unsigned interface) {
    if (interface != SIM_USB_INTERFACE || claimedBy_ != client) {
        return EINVAL;
    }
    claimedBy_ = nullptr;
    return 0;
}

// Accepts only the two bulk endpoint addresses; e.g. 0x81 clears the IN halt. Each clear is
// counted and reported, halted or not.
int SimUsbNode::ClearHalt(unsigned endpoint) {
    if (endpoint != SIM_USB_ENDPOINT_OUT && endpoint != SIM_USB_ENDPOINT_IN) {
        return ENOENT;
    }
    (endpoint == SIM_USB_ENDPOINT_IN ? haltedIn_ : haltedOut_) = false;
    ++haltsCleared_;
    Changed();
    return 0;
}

void SimUsbNode::Send(const uint8_t* bytes, size_t count) {
    Queue(bytes, count, false);
}

void SimUsbNode::SendTransfer(const uint8_t* bytes, size_t count) {
    Queue(bytes, count, true);
}

// Nothing is queued after Remove. With transfer set, the count is recorded so that Pump ends an IN
// URB at that boundary.
void SimUsbNode::Queue(const uint8_t* bytes, size_t count, bool transfer) {
    std::lock_guard lock(mutex_);
    if (removed_) {
        return;
    }
    // Bytes for a descriptor that went would be lost with it.
    ForgetClosed();
    unread_.insert(unread_.end(), bytes, bytes + count);
    if (transfer) {
        transfers_.push_back(count);
    }
    Pump();
}

// Fills waiting IN URBs in submission order while device bytes remain; with recorded transfers,
// each URB also stops at the end of the front transfer. E.g. SendTransfer of 10 then 6 bytes into
// 8-byte URBs gives 8, 2, 6. Changed fires even if nothing moved.
void SimUsbNode::Pump() {
    while (!pendingIn_.empty() && !unread_.empty()) {
        PendingIn pending = std::move(pendingIn_.front());
        pendingIn_.pop_front();
        usbdevfs_urb& request = _urb(pending.urb.get());
        size_t count = std::min(unread_.size(), static_cast<size_t>(request.buffer_length));
        if (!transfers_.empty()) {
            count = std::min(count, transfers_.front());
            transfers_.front() -= count;
            if (transfers_.front() == 0) {
                transfers_.pop_front();
            }
        }
        std::copy_n(unread_.begin(), count, static_cast<uint8_t*>(request.buffer));
        unread_.erase(unread_.begin(), unread_.begin() + static_cast<std::ptrdiff_t>(count));
        request.status = 0;
        request.actual_length = static_cast<int>(count);
        Complete(pending.client, std::move(pending.urb));
    }
    Changed();
}

// Ends each pending IN URB with -ENODEV in its client's reap queue and drops the bytes not yet
// taken.
void SimUsbNode::Remove() {
    std::lock_guard lock(mutex_);
    removed_ = true;
    for (auto& pending : pendingIn_) {
        _urb(pending.urb.get()).status = -ENODEV;
        Complete(pending.client, std::move(pending.urb));
    }
    pendingIn_.clear();
    unread_.clear();
    transfers_.clear();
    Changed();
}

void SimUsbNode::Retire() {
    std::lock_guard lock(mutex_);
    retired_ = true;
}

// Every caller holds the mutex, which is why the changed hook must not call back into the node.
void SimUsbNode::Changed() {
    if (retired_ || !hooks_.changed) {
        return;
    }
    hooks_.changed(*this, {clients_.size(), unread_.size(), haltsCleared_});
}

} // namespace qvsim
