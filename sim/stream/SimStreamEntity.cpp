/*
 * Simulates a stream entity: the host subscribes with UEI sets, and a sender thread emits a sample
 * packet for each covered source once per round. Install registers the handler through a weak_ptr,
 * so the registration does not keep the entity alive, and packets that arrive after it is gone are
 * dropped. SetRate starts the thread on the first positive rate, and the destructor sets stopping_
 * and joins it. mutex_ guards the sources, counts, subscriptions, rate and sent count, and
 * changed_ wakes the sender when the rate or stopping_ changes. Samples are emitted with the lock
 * released.
 */
#include "SimStreamEntity.h"

#include <chrono>

namespace qvsim {

namespace {

constexpr uint8_t STREAM_INDEX_FLAG = 0x40;
constexpr size_t SUBSCRIPTION_LENGTH = 4;

// The form byte of a sample: 1, 2, 3 by value width, 4 more with a subindex.
uint8_t _form(const SimStreamSource& source) {
    // Any width other than 1 or 2 gets form 3: width 4 gives 3, and width 2 with a subindex gives
    // 6.
    uint8_t form = source.width == 1 ? 1 : source.width == 2 ? 2 : 3;
    return source.subindex ? form + 4 : form;
}

bool _byteMatches(uint32_t subscription, int shift, uint8_t value) {
    // Picks the byte at the shift: 16 for the command, 8 for the option and 0 for the index.
    // Covers never compares the high address byte.
    uint8_t wanted = static_cast<uint8_t>(subscription >> shift);
    return wanted == SimStreamEntity::ANY || wanted == value;
}

} // namespace

std::shared_ptr<SimStreamEntity> SimStreamEntity::Install(SimDevice& device) {
    std::shared_ptr<SimStreamEntity> entity(new SimStreamEntity(device));
    std::weak_ptr<SimStreamEntity> weak = entity;
    // A weak capture breaks the cycle that a shared_ptr held by the device's handler would make.
    device.RegisterCommand(COMMAND, [weak](const SimPacket& packet, SimReplies& replies) {
        if (auto alive = weak.lock()) {
            alive->Handle(packet, replies);
        }
    });
    return entity;
}

SimStreamEntity::~SimStreamEntity() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock, so the sender cannot check its predicate and then miss the wake-up.
        stopping_ = true;
    }
    changed_.notify_all();
    if (sender_.joinable()) {
        // The sender uses this, so it must be joined before the members it reads are destroyed.
        sender_.join();
    }
}

void SimStreamEntity::AddSource(const SimStreamSource& source) {
    std::lock_guard lock(mutex_);
    sources_.push_back(source);
    // counts_ runs parallel to sources_, index for index. Each count starts at 0, so a source's
    // first sample carries 1.
    counts_.push_back(0);
}

std::vector<uint32_t> SimStreamEntity::Subscriptions() const {
    std::lock_guard lock(mutex_);
    // Comes out in set order: ascending, with duplicates stored once.
    return {subscriptions_.begin(), subscriptions_.end()};
}

void SimStreamEntity::RefuseSubscriptions(uint8_t code) {
    std::lock_guard lock(mutex_);
    refusal_ = code;
}

void SimStreamEntity::SetRate(double roundsPerSecond) {
    {
        std::lock_guard lock(mutex_);
        rate_ = roundsPerSecond;
        // Only the first positive rate starts the thread. Later changes, 0 included, reach it
        // through changed_.
        if (!sender_.joinable() && rate_ > 0) {
            sender_ = std::thread([this] { SendRounds(); });
        }
    }
    changed_.notify_all();
}

void SimStreamEntity::SendSample(const SimStreamSource& source, uint32_t value) {
    // Emits before locking, because SendRounds calls this after releasing mutex_, which is not
    // recursive.
    device_.Emit(SamplePacket(device_.Identity().moduleAddress, source, Timestamp(), value));
    std::lock_guard lock(mutex_);
    ++sent_;
}

uint64_t SimStreamEntity::SamplesSent() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

SimPacket SimStreamEntity::SamplePacket(uint8_t address, const SimStreamSource& source, uint64_t timestamp,
                                        uint32_t value) {
    // The index is sent with 0x40 set: index 2 goes out as 0x42.
    std::vector<uint8_t> data = {source.command, source.option,
                                 static_cast<uint8_t>(source.index | STREAM_INDEX_FLAG), _form(source)};
    if (source.subindex) {
        data.push_back(*source.subindex);
    }
    // The timestamp goes out as two 32-bit halves, high half first: eight bytes. With 4 value
    // bytes, a subindex and the closing byte, that comes to 18 data bytes at most.
    for (uint32_t part : {static_cast<uint32_t>(timestamp >> 32), static_cast<uint32_t>(timestamp)}) {
        auto bytes = SimUei_Big(part, 4);
        data.insert(data.end(), bytes.begin(), bytes.end());
    }
    auto bytes = SimUei_Big(value, source.width);
    data.insert(data.end(), bytes.begin(), bytes.end());
    data.push_back(0);
    return SimPacket::Make(address, data);
}

uint64_t SimStreamEntity::Timestamp() {
    auto since = std::chrono::steady_clock::now().time_since_epoch();
    // The steady clock's epoch is unspecified, so these are only comparable with the same clock on
    // the same machine.
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

void SimStreamEntity::Handle(const SimPacket& packet, SimReplies& replies) {
    auto request = SimUeiRequest::Parse(packet);
    if (!request) {
        return;
    }
    // Only index 0 exists.
    if (request->index != 0) {
        SimUei_Error(replies, *request, SIM_ERR_INDEX_RANGE);
        return;
    }
    std::lock_guard lock(mutex_);
    // One byte: 1 while any subscription stands.
    if (request->kind == SimUeiKind::Get && request->option == OPTION_STATE) {
        SimUei_Value(replies, *request, subscriptions_.empty() ? 0 : 1, 1);
        return;
    }
    // OPTION_STATE and OPTION_SUBSCRIBE are both 1, so a get of 1 reads the state and a set of 1
    // subscribes. Every other combination is an invalid option.
    if (request->kind != SimUeiKind::Set ||
        (request->option != OPTION_SUBSCRIBE && request->option != OPTION_CANCEL)) {
        SimUei_Error(replies, *request, SIM_ERR_INVALID_OPTION);
        return;
    }
    if (request->value.size() != SUBSCRIPTION_LENGTH) {
        SimUei_Error(replies, *request, SIM_ERR_SIZE);
        return;
    }
    const uint32_t subscription = SimUei_Get32(request->value.data());
    // A cancel is never refused, and cancelling an unknown subscription is still acknowledged.
    // Subscribing the same value twice stores it once.
    if (request->option == OPTION_CANCEL) {
        subscriptions_.erase(subscription);
    } else if (refusal_ != SIM_ERR_NONE) {
        SimUei_Error(replies, *request, refusal_);
        return;
    } else {
        subscriptions_.insert(subscription);
    }
    SimUei_Ack(replies, *request);
}

bool SimStreamEntity::Covers(const SimStreamSource& source) const {
    for (uint32_t subscription : subscriptions_) {
        // Subscription 0x00FF0203 covers option 2, index 3 of any command.
        if (_byteMatches(subscription, 16, source.command) && _byteMatches(subscription, 8, source.option) &&
            _byteMatches(subscription, 0, source.index)) {
            return true;
        }
    }
    return false;
}

void SimStreamEntity::SendRounds() {
    auto next = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (rate_ <= 0) {
            // At rate 0 the thread sleeps until a positive rate or stop. The deadline then
            // restarts from now, so idle time does not come out as a burst of rounds.
            changed_.wait(lock, [this] { return stopping_ || rate_ > 0; });
            next = std::chrono::steady_clock::now();
            continue;
        }
        // A rate changed meanwhile starts over from now.
        const double rate = rate_;
        // wait_until returns true only when the predicate holds, that is on stop or a changed
        // rate. False means the deadline passed and a round is due.
        if (changed_.wait_until(lock, next, [this, rate] { return stopping_ || rate_ != rate; })) {
            next = std::chrono::steady_clock::now();
            continue;
        }
        // The period is added to the previous deadline, not to now, so time spent sending does not
        // slow the rate: at rate 4 deadlines step by 250 ms. A sender that falls behind sends
        // rounds back to back until it catches up.
        next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(1.0 / rate));
        std::vector<std::pair<SimStreamSource, uint32_t>> round;
        for (size_t i = 0; i < sources_.size(); ++i) {
            if (Covers(sources_[i])) {
                // Only covered sources advance their counts.
                round.emplace_back(sources_[i], ++counts_[i]);
            }
        }
        // The round is a copy taken under the lock, so the host handler and setters can run while
        // samples go out.
        lock.unlock();
        for (const auto& [source, value] : round) {
            SendSample(source, value);
        }
        lock.lock();
    }
}

} // namespace qvsim
