#include "SimUsbPort.h"

namespace qvsim {

namespace {

// A restarting device drops off the bus; what it said just before is still read by a host that
// listens, for at most this long.
constexpr std::chrono::milliseconds DRAIN_WAIT{500};

} // namespace

SimUsbPlug SimUsbPlug::Of(const SimIdentity& identity) {
    SimUsbPlug plug;
    plug.identity = SimUsbIdentity::Of(identity);
    plug.loaderProductId = plug.identity.productId | SIM_USB_LOADER_PRODUCT_BIT;
    return plug;
}

SimUsbPort::SimUsbPort(SimUsbPortHost& bus, SimDevice& device, const SimUsbPlug& plug, unsigned number)
    : bus_(bus), device_(device), plug_(plug), number_(number) {
    thread_ = std::thread([this] { Serve(); });
}

SimUsbPort::~SimUsbPort() {
    Stop();
}

SimUsbNode::Hooks SimUsbPort::Hooks() {
    auto out = [this](std::vector<uint8_t> bytes) {
        {
            std::lock_guard lock(mutex_);
            out_.insert(out_.end(), bytes.begin(), bytes.end());
            record_.outTransfers.push_back(bytes.size());
        }
        changed_.notify_all();
    };
    auto changed = [this](const SimUsbNode& node, const SimUsbNodeState& state) {
        {
            std::lock_guard lock(mutex_);
            states_[&node] = state;
        }
        changed_.notify_all();
    };
    return {out, changed};
}

void SimUsbPort::Plug(std::optional<uint16_t> productId) {
    std::lock_guard plugLock(plugMutex_);
    {
        std::lock_guard lock(mutex_);
        if (node_ != nullptr || stopping_) {
            return;
        }
    }
    SimUsbIdentity identity = plug_.identity;
    bool loader = !productId && plug_.runsLoader && plug_.runsLoader();
    identity.productId = productId ? *productId : loader ? plug_.loaderProductId : plug_.identity.productId;
    auto node = SimUsbNode::Make(identity, bus_.SysPath(number_), SimUsbPortHost::BUS_NUMBER,
                                 bus_.NextAddress(), faults_, Hooks());
    // Made outside the port's lock: a device writing to the port holds its own lock first.
    auto connection = std::make_shared<SimConnection>(device_, *this);
    {
        std::lock_guard lock(mutex_);
        node_ = node.get();
        connection_ = std::move(connection);
        ++record_.enumerations;
        record_.address = node->Address();
        record_.productId = identity.productId;
    }
    nodes_.push_back(node);
    changed_.notify_all();
    // Only now does the host learn of it, so whoever sees the device finds it in the record too.
    bus_.Add(*node);
}

std::shared_ptr<SimConnection> SimUsbPort::CloseConnection() {
    std::shared_ptr<SimConnection> connection;
    {
        std::lock_guard lock(mutex_);
        unplugging_ = true;
        restart_ = false;
        connection = connection_;
    }
    // Ends a delayed reply at once, so that the thread feeding the device lets go of the plug.
    if (connection) {
        connection->Close();
    }
    return connection;
}

void SimUsbPort::Unplug() {
    CloseConnection();
    std::lock_guard plugLock(plugMutex_);
    SimUsbNode* node = nullptr;
    {
        std::lock_guard lock(mutex_);
        node = node_;
    }
    // Removed first, so no more host bytes arrive for the connection that goes.
    if (node != nullptr) {
        node->Remove();
    }
    std::shared_ptr<SimConnection> connection;
    {
        std::lock_guard lock(mutex_);
        connection = std::move(connection_);
        node_ = nullptr;
        out_.clear();
        unplugging_ = false;
        record_.address = 0;
    }
    changed_.notify_all();
    if (node != nullptr) {
        bus_.Remove(*node);
    }
}

void SimUsbPort::Stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    CloseConnection();
    if (thread_.joinable()) {
        thread_.join();
    }
    Unplug();
    std::lock_guard plugLock(plugMutex_);
    for (auto& node : nodes_) {
        node->Retire();
    }
}

void SimUsbPort::Serve() {
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return stopping_ || restart_ || !out_.empty(); });
            if (stopping_) {
                return;
            }
            if (restart_) {
                restart_ = false;
                lock.unlock();
                Restart();
                continue;
            }
        }
        // Taken with the plug held, so bytes of an enumeration never reach the next one's connection.
        std::lock_guard plugLock(plugMutex_);
        std::vector<uint8_t> bytes;
        std::shared_ptr<SimConnection> connection;
        {
            std::lock_guard lock(mutex_);
            bytes.swap(out_);
            connection = connection_;
        }
        if (connection) {
            connection->Receive(bytes.data(), bytes.size());
        }
    }
}

void SimUsbPort::Restart() {
    {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, DRAIN_WAIT, [this] {
            auto state = states_.find(node_);
            return stopping_ || node_ == nullptr || state == states_.end() ||
                   state->second.unreadBytes == 0 || state->second.openDescriptors == 0;
        });
        // Unplugged meanwhile by a test: it stays out.
        if (node_ == nullptr) {
            return;
        }
    }
    Unplug();
    Plug();
}

bool SimUsbPort::Write(const uint8_t* bytes, size_t count) {
    SimUsbNode* node = nullptr;
    {
        std::lock_guard lock(mutex_);
        node = node_;
    }
    if (node != nullptr) {
        node->Send(bytes, count);
    }
    return true;
}

void SimUsbPort::Drop() {
    {
        std::lock_guard lock(mutex_);
        if (unplugging_ || stopping_) {
            return;
        }
        restart_ = true;
    }
    changed_.notify_all();
}

SimUsbRecord SimUsbPort::Snapshot() const {
    SimUsbRecord record = record_;
    for (const auto& [node, state] : states_) {
        record.haltsCleared += state.haltsCleared;
        if (node == node_) {
            record.openDescriptors = state.openDescriptors;
        }
    }
    return record;
}

SimUsbRecord SimUsbPort::Record() const {
    std::lock_guard lock(mutex_);
    return Snapshot();
}

bool SimUsbPort::WaitFor(const std::function<bool(const SimUsbRecord&)>& condition,
                         std::chrono::milliseconds time) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, time, [&] { return condition(Snapshot()); });
}

} // namespace qvsim
