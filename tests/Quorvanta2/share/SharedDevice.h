#ifndef QV_TESTS_SHAREDDEVICE_H
#define QV_TESTS_SHAREDDEVICE_H

#include "SimDebugEntity.h"
#include "SimDevice.h"
#include "SimEntities.h"
#include "SimStreamEntity.h"
#include "SimUei.h"
#include "SimUsbBus.h"
#include "aLink.h"
#include "aLinkShare.h"
#include "libusb_context.h"

#include <gtest/gtest.h>

#include <czmq.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qvtest {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t SHARED_SERIAL = 0x5A4E0D01;
constexpr uint8_t SHARED_MODEL = 13;
constexpr uint8_t ADDRESS = 2;
constexpr uint8_t ECHO = qvsim::SimDebugEntity::COMMAND;
// A UEI entity of the test's own: a set of option 1 takes a byte string and acknowledges it whole, a
// get of option 1 answers with BYTES_REPLY_LENGTH bytes.
constexpr uint8_t BYTES_COMMAND = 40;
constexpr size_t BYTES_REPLY_LENGTH = 80;
const qvsim::SimStreamSource STREAM_SOURCE{3, 7, 0, 4, {}};

// A packet in wire form: address, length, data.
inline Bytes Wire(uint8_t address, const Bytes& data) {
    Bytes wire{address, static_cast<uint8_t>(data.size())};
    wire.insert(wire.end(), data.begin(), data.end());
    return wire;
}

inline Bytes EchoFrame(uint8_t tag, uint16_t sequence) {
    return Wire(ADDRESS, {ECHO, tag, static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence)});
}

// Piece `sequence` of a byte string for the test's entity: full (24 bytes) while it continues.
inline Bytes PieceFrame(uint8_t sequence, bool continues, size_t bytes = 24) {
    Bytes data{BYTES_COMMAND, 0x81, 0};
    data.insert(data.end(), bytes, static_cast<uint8_t>(0xA0 + sequence));
    data.push_back(static_cast<uint8_t>((continues ? 0x80 : 0) | sequence));
    return Wire(ADDRESS, data);
}

// A client of the server on a ZeroMQ socket of its own, as any program could be.
class ZmqClient {
public:
    explicit ZmqClient(uint16_t port) : socket_(zsock_new(ZMQ_DEALER)) {
        zsock_connect(socket_, "tcp://127.0.0.1:%u", port);
    }
    ~ZmqClient() { zsock_destroy(&socket_); }
    ZmqClient(const ZmqClient&) = delete;
    ZmqClient& operator=(const ZmqClient&) = delete;

    void Send(const Bytes& frame) { zmq_send(zsock_resolve(socket_), frame.data(), frame.size(), 0); }
    // A message of several frames.
    void SendParts(const std::vector<Bytes>& frames) {
        for (size_t i = 0; i < frames.size(); i++) {
            zmq_send(zsock_resolve(socket_), frames[i].data(), frames[i].size(),
                     i + 1 < frames.size() ? ZMQ_SNDMORE : 0);
        }
    }
    // The next frame from the server, waiting up to the bound.
    std::optional<Bytes> Receive(int boundMs = 5000) {
        zsock_set_rcvtimeo(socket_, boundMs);
        zframe_t* frame = zframe_recv(socket_);
        if (frame == nullptr) {
            return std::nullopt;
        }
        Bytes bytes(zframe_data(frame), zframe_data(frame) + zframe_size(frame));
        zframe_destroy(&frame);
        return bytes;
    }
    std::optional<Bytes> Exchange(const Bytes& frame) {
        Send(frame);
        return Receive();
    }

private:
    zsock_t* socket_;
};

// A simulated device on the emulated USB bus, opened with a sharing server for this machine.
struct SharedDevice : ::testing::Test {
    explicit SharedDevice(bool localOnly = true) : localOnly(localOnly) {
        qvsim::SimDebugEntity::Install(device.Module());
        streams->AddSource(STREAM_SOURCE);
        device.Module().RegisterCommand(
            BYTES_COMMAND, [this](const qvsim::SimPacket& packet, qvsim::SimReplies& replies) {
                auto request = qvsim::SimUeiRequest::Parse(packet);
                if (request && request->kind == qvsim::SimUeiKind::Get) {
                    qvsim::SimUei_Bytes(replies, *request, Bytes(BYTES_REPLY_LENGTH, 0x5B));
                } else if (request && request->kind == qvsim::SimUeiKind::Set) {
                    switch (receiver.Add(*request, 4096)) {
                    case qvsim::SimUeiBytesReceiver::Step::Done:
                        qvsim::SimUei_Ack(replies, *request);
                        break;
                    case qvsim::SimUeiBytesReceiver::Step::Error:
                        qvsim::SimUei_Error(replies, *request, receiver.Code());
                        break;
                    case qvsim::SimUeiBytesReceiver::Step::More:
                        break;
                    }
                }
            });
        Quorvanta_libusb_exit();
    }
    ~SharedDevice() override {
        aLink_Destroy(&clientId);
        Quorvanta_libusb_exit();
    }

    void SetUp() override {
        clientId = aLink_CreateServer(SHARED_SERIAL, &port, &interfaceAddress, localOnly);
        ASSERT_NE(clientId, 0u);
        ASSERT_NE(port, 0);
    }

    // The data of the packets the device received with this command byte, oldest first.
    std::vector<Bytes> Received(uint8_t command) const {
        return device.Record().ReceivedWithCommand(command);
    }

    bool localOnly;
    qvsim::SimDevice device{qvsim::SimIdentity{.serialNumber = SHARED_SERIAL, .model = SHARED_MODEL}};
    qvsim::SimEntities entities = qvsim::SimEntities::Install(device.Module());
    std::shared_ptr<qvsim::SimStreamEntity> streams = qvsim::SimStreamEntity::Install(device);
    qvsim::SimUeiBytesReceiver receiver;
    qvsim::SimUsbBus bus;
    qvsim::SimUsbPort& usbPort = bus.Plug(device);
    uint16_t port = 0;
    uint32_t interfaceAddress = 0;
    uint32_t clientId = 0;
};

} // namespace qvtest

#endif
