#include "SimTcpServer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdexcept>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qvsim {

namespace {

constexpr size_t READ_CHUNK = 512;
constexpr auto EARLIER_BYTES_BOUND = std::chrono::milliseconds(500);

} // namespace

// One host connection: the wire the device writes to and the thread that reads from it.
class SimTcpServer::Client : public SimWire {
public:
    Client(SimDevice& device, int fd, const SimEvent& stop, std::function<void()> handled)
        : fd_(fd), socket_(fd), handled_(std::move(handled)) {
        thread_ = std::thread([this, &device, &stop] { Serve(device, stop); });
    }

    ~Client() override {
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    bool Write(const uint8_t* bytes, size_t count) override {
        return SimIo_WriteAll(fd_.Get(), SimFdKind::Socket, bytes, count);
    }

    // The host sees a reset, as from a device that lost power: lingering off makes the close in
    // the serving thread send it, and shutting the read side wakes that thread.
    void Drop() override {
        linger off{1, 0};
        ::setsockopt(fd_.Get(), SOL_SOCKET, SO_LINGER, &off, sizeof off);
        ::shutdown(fd_.Get(), SHUT_RD);
    }

    // Interrupts a delayed reply so the serving thread sees the stop at once.
    void Interrupt() {
        std::lock_guard lock(connectionMutex_);
        if (connection_) {
            connection_->Close();
        }
    }

    bool Done() const { return done_; }

    // Nothing it has received waits to be handled: the socket holds no unread byte and no read is being
    // handled.
    bool Drained() const {
        int unread = 0;
        return done_ || (!handling_ && ::ioctl(socket_, FIONREAD, &unread) == 0 && unread == 0);
    }

private:
    void Serve(SimDevice& device, const SimEvent& stop) {
        {
            SimConnection connection(device, *this);
            Pump(connection, stop);
        }
        // Only now, with the connection gone from the device, can no one drop the descriptor.
        fd_.Reset();
        done_ = true;
        handled_();
    }

    void Pump(SimConnection& connection, const SimEvent& stop) {
        {
            std::lock_guard lock(connectionMutex_);
            connection_ = &connection;
        }
        uint8_t buffer[READ_CHUNK];
        while (!connection.IsClosed() && SimIo_WaitReadable(fd_.Get(), stop)) {
            handling_ = true;
            ssize_t got = ::recv(fd_.Get(), buffer, sizeof buffer, 0);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                handling_ = false;
                break;
            }
            if (got > 0) {
                connection.Receive(buffer, static_cast<size_t>(got));
            }
            handling_ = false;
            handled_();
        }
        std::lock_guard lock(connectionMutex_);
        connection_ = nullptr;
    }

    SimFd fd_;
    // The descriptor's number, for looking at it from other threads while fd_ may be reset.
    const int socket_;
    std::thread thread_;
    std::mutex connectionMutex_;
    SimConnection* connection_ = nullptr;
    std::atomic<bool> done_{false};
    std::atomic<bool> handling_{false};
    std::function<void()> handled_;
};

SimTcpServer::SimTcpServer(SimDevice& device, uint16_t port, const std::string& address) : device_(device) {
    listener_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (listener_.Get() < 0) {
        throw std::runtime_error("socket failed");
    }
    int on = 1;
    ::setsockopt(listener_.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1 ||
        ::bind(listener_.Get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::listen(listener_.Get(), 8) != 0) {
        throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port));
    }
    socklen_t length = sizeof local;
    ::getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&local), &length);
    port_ = ntohs(local.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
}

SimTcpServer::~SimTcpServer() {
    Stop();
}

void SimTcpServer::AcceptLoop() {
    while (SimIo_WaitReadable(listener_.Get(), stop_)) {
        int fd = ::accept4(listener_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        Reap();
        if (fd < 0) {
            continue;
        }
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::lock_guard lock(clientsMutex_);
        AwaitEarlierBytes();
        clients_.push_back(std::make_unique<Client>(device_, fd, stop_, [this] {
            std::lock_guard drained(drainMutex_);
            drainChanged_.notify_all();
        }));
    }
}

// A device's one network stack takes what arrives in the order it arrives: what a host sent on its
// earlier connections (a link's last packets before it closed) is handled before a newer connection is
// served, as a device with a thread per connection would not otherwise promise. Bounded, so that a
// connection stuck in a slow reply cannot hold the others.
void SimTcpServer::AwaitEarlierBytes() {
    std::unique_lock drained(drainMutex_);
    drainChanged_.wait_for(drained, EARLIER_BYTES_BOUND, [this] {
        return std::all_of(clients_.begin(), clients_.end(),
                           [](const std::unique_ptr<Client>& client) { return client->Drained(); });
    });
}

void SimTcpServer::Reap() {
    std::lock_guard lock(clientsMutex_);
    clients_.remove_if([](const std::unique_ptr<Client>& client) { return client->Done(); });
}

// The port closes before the connections do, as a device that goes away stops taking connections at
// once: a host that makes its connection again the moment its old one ends is refused, rather than left
// in the backlog of a listener nobody accepts from any more.
void SimTcpServer::Stop() {
    stop_.Signal();
    if (acceptor_.joinable()) {
        acceptor_.join();
    }
    listener_.Reset();
    std::lock_guard lock(clientsMutex_);
    for (auto& client : clients_) {
        client->Interrupt();
    }
    clients_.clear();
}

} // namespace qvsim
