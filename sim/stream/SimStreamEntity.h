#pragma once

#include "SimDevice.h"
#include "SimUei.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace qvsim {

// A value the device can stream: a UEI of one of its entities, of a sub-element when a subindex is given.
struct SimStreamSource {
    uint8_t command = 0;
    uint8_t option = 0;
    uint8_t index = 0;
    uint8_t width = 4; // value bytes: 1, 2 or 4
    std::optional<uint8_t> subindex;
};

// The stream entity (command 93, index 0) of the attached module. A set of option 1 subscribes to the
// streams a 32-bit value names (module address, command, option, index from the high byte down; 0xFF
// in the last three matches any), a set of option 2 cancels that subscription, a get of option 1 tells
// whether any subscription stands (1) or not (0). While a rate is set, a thread of its own sends every
// source a subscription covers once per period, its value counting up from 1. Timestamps are
// microseconds of the steady clock, so a host on the same machine can tell how long a sample took.
class SimStreamEntity {
public:
    static constexpr uint8_t COMMAND = 93;
    static constexpr uint8_t OPTION_SUBSCRIBE = 1;
    static constexpr uint8_t OPTION_CANCEL = 2;
    static constexpr uint8_t OPTION_STATE = 1;
    static constexpr uint8_t ANY = 0xFF;

    // The caller keeps the entity and destroys it before the device.
    static std::shared_ptr<SimStreamEntity> Install(SimDevice& device);
    ~SimStreamEntity();
    SimStreamEntity(const SimStreamEntity&) = delete;
    SimStreamEntity& operator=(const SimStreamEntity&) = delete;

    void AddSource(const SimStreamSource& source);
    // The subscriptions held, as the host sent them.
    std::vector<uint32_t> Subscriptions() const;
    // Subscriptions are refused with this error code from now on; SIM_ERR_NONE takes them again.
    void RefuseSubscriptions(uint8_t code);

    // Rounds of samples per second; 0 stops them.
    void SetRate(double roundsPerSecond);
    // Sends one sample of the source now, subscribed or not.
    void SendSample(const SimStreamSource& source, uint32_t value);
    uint64_t SamplesSent() const;

    static SimPacket SamplePacket(uint8_t address, const SimStreamSource& source, uint64_t timestamp,
                                  uint32_t value);
    static uint64_t Timestamp();

private:
    explicit SimStreamEntity(SimDevice& device) : device_(device) {}
    void Handle(const SimPacket& packet, SimReplies& replies);
    bool Covers(const SimStreamSource& source) const;
    void SendRounds();

    SimDevice& device_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<SimStreamSource> sources_;
    std::vector<uint32_t> counts_;
    std::set<uint32_t> subscriptions_;
    uint8_t refusal_ = SIM_ERR_NONE;
    double rate_ = 0;
    bool stopping_ = false;
    uint64_t sent_ = 0;
    std::thread sender_;
};

} // namespace qvsim
