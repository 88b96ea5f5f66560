/*
 * Exercises a Link's stream subscriptions against a simulated device at address 2, whose stream
 * entity the fixture installs and which sends samples on demand. Each test subscribes through the
 * Link or through a SystemClass bound to it, has the simulator send samples, and calls Settle so
 * the reader has taken them in. It then checks the cached keys and values, the callbacks a
 * Recorder saw, or what the device received. Recorder collects calls from the Link's worker thread
 * under a mutex and lets a test wait for a count or a condition, or hold the worker inside its
 * first callback. Several tests put a second Link on the same connection to show that its resets
 * and cancels leave the first Link's subscriptions alone.
 */
#include "ServedDevice.h"
#include "SimStreamEntity.h"
#include "SystemClass.h"
#include "TempDirectory.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>

using namespace Korvalen::Quorvanta;
using qvsim::SimStreamSource;

namespace {

// Upper bound for every wait in these tests; a wait that runs out lets the following assertion
// fail instead of hanging the run.
constexpr auto EVENT_WAIT = std::chrono::seconds(10);

// Streams of the system entity (command 3, index 0) of the device at address 2.
const SimStreamSource OPTION_7{3, 7, 0, 4, {}};
const SimStreamSource OPTION_8{3, 8, 0, 4, {}};

// What callbacks saw on the worker thread. A recorder outlives the subscriptions that call it.
struct Recorder {
    struct Call {
        uint8_t option;
        uint32_t value;
        uint64_t timestamp;
        void* reference;
        std::thread::id thread;
    };

    // The lambda captures this, so the recorder must outlive the subscription. Each call takes the
    // option from data[1] and the timestamp and value from getStreamSample, then appends the call
    // and wakes waiters. If HoldFirst was set, the first call then blocks and keeps the worker
    // busy until Release or EVENT_WAIT.
    StreamCallback Callback() {
        return [this](const aPacket* packet, void* reference) -> uint8_t {
            Call call{packet->data[1], 0, 0, reference, std::this_thread::get_id()};
            Link::getStreamSample(packet, &call.timestamp, &call.value, nullptr);
            std::unique_lock lock(mutex);
            calls.push_back(call);
            changed.notify_all();
            // The size is checked after the push, so it is 1 only in the first call, and only that
            // call ever blocks; later samples queue behind it on the worker.
            if (calls.size() == 1 && holdFirst) {
                // wait_for releases the mutex while blocked, so the test thread can still read
                // calls and call Release.
                changed.wait_for(lock, EVENT_WAIT, [this] { return !holdFirst; });
            }
            return 0;
        };
    }

    // The calls so far, once the condition holds for them (or the wait's bound passed).
    std::vector<Call> WaitUntil(const std::function<bool(const std::vector<Call>&)>& condition) {
        std::unique_lock lock(mutex);
        // Returns whatever is recorded when the bound runs out, so callers assert on the size
        // rather than trusting the wait.
        changed.wait_for(lock, EVENT_WAIT, [&] { return condition(calls); });
        return calls;
    }
    std::vector<Call> WaitFor(size_t count) {
        // WaitFor(0) returns at once with a snapshot of the calls so far.
        return WaitUntil([count](const std::vector<Call>& calls) { return calls.size() >= count; });
    }

    // Keeps the worker inside the first call until Release().
    void HoldFirst() {
        std::lock_guard lock(mutex);
        holdFirst = true;
    }
    void Release() {
        {
            std::lock_guard lock(mutex);
            // The flag is cleared under the lock and notify_all comes after unlocking, so the held
            // callback's predicate sees false when it wakes.
            holdFirst = false;
        }
        changed.notify_all();
    }

    // mutex guards calls and holdFirst; changed is notified on each recorded call and on Release.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Call> calls;
    bool holdFirst = false;
};

// Projects calls onto their values so a whole delivery sequence compares in one EXPECT_EQ.
std::vector<uint32_t> _values(const std::vector<Recorder::Call>& calls) {
    std::vector<uint32_t> values;
    for (const auto& call : calls) {
        values.push_back(call.value);
    }
    return values;
}

// The stream entity is installed in the constructor, ahead of ConnectedModule::SetUp, and SetUp
// then binds system to module with index 0, the entity these streams belong to.
struct Streaming : ConnectedModule {
    Streaming() : streams(qvsim::SimStreamEntity::Install(served.device)) {}

    void SetUp() override {
        ConnectedModule::SetUp();
        system.init(&module, 0);
    }

    // The worker stops with the subscriptions, before the recorders go.
    void TearDown() override { module.disconnect(); }

    // Everything the device sent before has passed the link's reader: a reply comes after it.
    uint8_t Settle() {
        // 0xEE is a sentinel: if the call leaves state unwritten, the result matches neither 0 nor
        // 1, the values the tests expect.
        uint8_t state = 0xEE;
        EXPECT_EQ(link().isLinkStreaming(2, &state), aErrNone);
        return state;
    }

    // Resets the connection through the Link and waits until the device has taken the new one (its
    // start's route packet came), so that what the device sends next goes to it.
    aErr ResetThrough(Link& resetting) {
        // Counts the force-route packets before the reset, then waits for at least two more than
        // that.
        const size_t routes = served.device.Record().forceRoutes.size();
        const aErr result = resetting.reset();
        EXPECT_TRUE(served.device.WaitFor(
            [routes](const qvsim::SimRecord& record) { return record.forceRoutes.size() >= routes + 2; },
            EVENT_WAIT));
        return result;
    }

    // All 0xFF filters list every active key on the link, subscriptions and cached samples alike,
    // so tests can compare the whole set.
    std::vector<uint64_t> Keys() { return link().filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF); }

    // Waits for a stream packet of the system entity's option in the link's inbound queue.
    aErr ReceiveStreamed(uint8_t option, Bytes* data) {
        // Matches command 3, the option and 0x40 in the first three bytes; length goes in as the
        // match size and comes back as the received size, which sizes data.
        const uint8_t match[] = {3, option, 0x40};
        uint8_t length = sizeof match;
        uint8_t out[28] = {};
        aErr result = link().receivePacket(2, match, &length, out);
        data->assign(out, out + length);
        return result;
    }

    // Two recorders let one test watch two subscriptions apart; as members they outlive the worker
    // that TearDown stops.
    std::shared_ptr<qvsim::SimStreamEntity> streams;
    SystemClass system;
    Recorder recorder;
    Recorder other;
};

} // namespace

// One enable request for STREAM_ANY puts a single subscription key in place; every distinct sample
// then adds its own key, and SystemClass getters answer from that cache, giving aErrStreamStale
// once a value was read and nothing new came.
TEST_F(Streaming, AWildcardSubscriptionCachesEachStreamForTheEntityGets) {
    ASSERT_EQ(link().enableStream(2, 3, STREAM_ANY, 0, true), aErrNone);
    EXPECT_EQ(served.Received(93), (std::vector<Bytes>{{93, 0x81, 0x20, 2, 3, 0xFF, 0}}));
    EXPECT_EQ(streams->Subscriptions(), (std::vector<uint32_t>{0x0203FF00}));

    // Option 7 of index 0, then sub-element 1 of option 7, then option 7 of index 1, which the
    // index-0 subscription does not cover.
    streams->SendSample(OPTION_7, 42);
    streams->SendSample({3, 7, 0, 2, 1}, 0x1234);
    streams->SendSample({3, 7, 1, 4, {}}, 5);
    Settle();
    // Expected in ascending order: the byte above the address holds the subindex (0 or 1), and the
    // subscription's own key has 0xFF there, so it comes last.
    EXPECT_EQ(Keys(), (std::vector<uint64_t>{0x0000000002030700, 0x0000000102030700, 0x000000FF0203FF00}))
        << "each sample made an exact entry beside the subscription; index 1 is not subscribed";

    // Clears the device's record so the Received(3) checks below count only requests made by the
    // getters.
    served.device.ClearRecord();
    uint32_t value = 0;
    EXPECT_EQ(system.getUEI32(7, &value), aErrNone);
    EXPECT_EQ(value, 42u);
    value = 0;
    EXPECT_EQ(system.getUEI32(7, &value), aErrStreamStale) << "read before, nothing new since";
    EXPECT_EQ(value, 42u);
    uint16_t word = 0;
    EXPECT_EQ(system.getUEI16(7, 1, &word), aErrNone) << "sub-elements are cached by subindex";
    EXPECT_EQ(word, 0x1234);
    EXPECT_TRUE(served.Received(3).empty()) << "the cache answered without a request";

    streams->SendSample(OPTION_7, 43);
    Settle();
    EXPECT_EQ(system.getUEI32(7, &value), aErrNone) << "a new sample is fresh again";
    EXPECT_EQ(value, 43u);
    // The serial number was never streamed, so the getter falls back to one request to the device.
    EXPECT_EQ(system.getUEI32(SystemClass::OPTION_SERIAL_NUMBER, &value), aErrNone);
    EXPECT_EQ(value, 0x1A2B3C4Du);
    EXPECT_EQ(served.Received(3).size(), 1u) << "a stream never seen is asked for";
}

TEST_F(Streaming, StatusListsTheConcreteStreamsWithinItsRows) {
    ASSERT_EQ(system.setStreamEnabled(true), aErrNone);
    streams->SendSample(OPTION_7, 1);
    streams->SendSample(OPTION_8, 2);
    Settle();

    StreamStatusEntry rows[3] = {};
    // count starts at 9 to show that the call overwrites it.
    size_t count = 9;
    EXPECT_EQ(system.getStreamStatus(rows, 3, &count), aErrNone);
    ASSERT_EQ(count, 2u) << "the subscription itself is no row";
    EXPECT_EQ(rows[0].key, 0x0000000002030700u);
    EXPECT_EQ(rows[0].value, 1u);
    EXPECT_EQ(rows[1].key, 0x0000000002030800u);
    EXPECT_EQ(rows[1].value, 2u);

    // Clearing rows[1] lets the next check prove that a capacity of 1 wrote only rows[0].
    rows[1] = {};
    // Two rows match and there is room for one: the call fills it, sets count to 1 and reports
    // aErrSize.
    EXPECT_EQ(link().getStreamStatus(2, 3, 0xFF, 0xFF, 0xFF, rows, 1, &count), aErrSize);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(rows[0].key, 0x0000000002030700u);
    EXPECT_EQ(rows[1].key, 0u) << "nothing written beyond the capacity";

    // Zero capacity, a null array and a null count are each rejected with aErrParam.
    EXPECT_EQ(link().getStreamStatus(2, 3, 0xFF, 0xFF, 0xFF, rows, 0, &count), aErrParam);
    EXPECT_EQ(link().getStreamStatus(2, 3, 0xFF, 0xFF, 0xFF, nullptr, 1, &count), aErrParam);
    EXPECT_EQ(link().getStreamStatus(2, 3, 0xFF, 0xFF, 0xFF, rows, 1, nullptr), aErrParam);
}

// option7 subscribes through SystemClass and wholeEntity through the wildcard, so both cover
// option 7 and each sample reaches every matching one, on a thread other than the test's.
TEST_F(Streaming, CallbacksRunOnTheWorkerInArrivalOrderForEverySubscriptionThatMatches) {
    Recorder& option7 = recorder;
    Recorder& wholeEntity = other;
    int reference7 = 0;
    int referenceEntity = 0;
    ASSERT_EQ(system.registerOptionCallback(7, true, option7.Callback(), &reference7), aErrNone);
    ASSERT_EQ(
        link().registerStreamCallback(2, 3, STREAM_ANY, 0, true, wholeEntity.Callback(), &referenceEntity),
        aErrNone);
    // One enable request per subscription, in registration order: option 7 first, then the
    // wildcard 0xFF.
    EXPECT_EQ(served.Received(93),
              (std::vector<Bytes>{{93, 0x81, 0x20, 2, 3, 7, 0}, {93, 0x81, 0x20, 2, 3, 0xFF, 0}}));

    streams->AddSource(OPTION_7);
    // SetRate starts the source and SetRate(0) stops it; the values it sends count up from 1, so
    // the first 20 calls must be 1 to 20 with no gap and no reordering.
    streams->SetRate(1000);
    auto calls = option7.WaitFor(20);
    streams->SetRate(0);
    ASSERT_GE(calls.size(), 20u);
    // More than 20 can arrive before the rate drops to 0, so only the first 20 are compared.
    calls.resize(20);
    std::vector<uint32_t> counting(20);
    std::iota(counting.begin(), counting.end(), 1);
    EXPECT_EQ(_values(calls), counting);
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].reference, &reference7);
        EXPECT_NE(calls[i].thread, std::this_thread::get_id());
        // Timestamps never run ahead of the simulator's clock and never decrease from one call to
        // the next.
        EXPECT_LE(calls[i].timestamp, qvsim::SimStreamEntity::Timestamp());
        if (i > 0) {
            EXPECT_GE(calls[i].timestamp, calls[i - 1].timestamp);
        }
    }

    streams->SendSample(OPTION_8, 77);
    Settle();
    auto _isOption8 = [](const Recorder::Call& call) { return call.option == 8; };
    // wholeEntity's option 8 call can be queued behind option 7 calls, so the test waits for it
    // instead of reading at once.
    auto entity = wholeEntity.WaitUntil([&](const std::vector<Recorder::Call>& calls) {
        return std::any_of(calls.begin(), calls.end(), _isOption8);
    });
    auto option8 = std::find_if(entity.begin(), entity.end(), _isOption8);
    ASSERT_NE(option8, entity.end()) << "the wildcard subscription covers option 8";
    EXPECT_EQ(option8->value, 77u);
    EXPECT_EQ(option8->reference, &referenceEntity);
    EXPECT_GE(std::count_if(entity.begin(), entity.end(),
                            [](const Recorder::Call& call) { return call.option == 7; }),
              20)
        << "and option 7";
    // Callbacks run in the order they were queued, so a wrong one would have come before.
    auto seen7 = option7.WaitFor(0);
    EXPECT_TRUE(std::none_of(seen7.begin(), seen7.end(), _isOption8));
}

// A device's refusal comes back as aErrPermission and adds no key; addresses other than 2 fail
// without an enable request, and an unconnected Link fails with aErrConnection.
TEST_F(Streaming, ARefusedSubscriptionLeavesNoEntryBehind) {
    ASSERT_EQ(link().enableStream(2, 3, 7, 0, true), aErrNone);
    // From here on, the simulator refuses every new subscription with a permission error.
    streams->RefuseSubscriptions(qvsim::SIM_ERR_PERMISSION);
    EXPECT_EQ(link().enableStream(2, 3, 8, 0, true), aErrPermission) << "the device's code";
    EXPECT_EQ(Keys(), (std::vector<uint64_t>{0x000000FF02030700})) << "the earlier subscription stays";

    // Cancelling still succeeds while refusals are on, leaving the link with no subscription.
    ASSERT_EQ(link().enableStream(2, 3, 7, 0, false), aErrNone);
    EXPECT_EQ(link().enableStream(2, 3, 9, 0, true), aErrPermission);
    EXPECT_TRUE(Keys().empty());
    streams->SendSample({3, 9, 0, 1, {}}, 5);
    Bytes data;
    EXPECT_EQ(ReceiveStreamed(9, &data), aErrNone) << "a refused first subscription takes no packets";

    served.device.ClearRecord();
    // Neither 3 nor 0xFF is the device's address 2; both fail with aErrParam.
    for (uint8_t address : {3, 0xFF}) {
        EXPECT_EQ(link().enableStream(address, 3, 7, 0, true), aErrParam) << int(address);
    }
    EXPECT_TRUE(Keys().empty());
    EXPECT_TRUE(served.Received(93).empty());

    // A Link that was never connected reports aErrConnection and lists no keys.
    Link unconnected("unconnected");
    EXPECT_EQ(unconnected.enableStream(2, 3, 7, 0, true), aErrConnection);
    EXPECT_TRUE(unconnected.filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF).empty());
    StreamStatusEntry row{};
    size_t count = 0;
    EXPECT_EQ(unconnected.getStreamStatus(2, 3, 7, 0, 0, &row, 1, &count), aErrConnection);
}

// While a subscription is active, isLinkStreaming reports 1 and the stream filter takes samples
// out of the inbound queue. The last cancel sends the 0x82 request, drops the cached entry, and
// samples go back to receivePacket.
TEST_F(Streaming, CancellingTheLastSubscriptionRestoresNormalDelivery) {
    EXPECT_EQ(Settle(), 0) << "not streaming";
    ASSERT_EQ(link().enableStream(2, 3, 7, 0, true), aErrNone);
    streams->SendSample({3, 7, 0, 1, {}}, 1);
    EXPECT_EQ(Settle(), 1) << "streaming";
    Bytes data;
    EXPECT_EQ(ReceiveStreamed(7, &data), aErrTimeout) << "the stream filter took the sample";

    ASSERT_EQ(link().enableStream(2, 3, 7, 0, false), aErrNone);
    EXPECT_EQ(served.Received(93).back(), (Bytes{93, 0x82, 0x20, 2, 3, 7, 0}));
    EXPECT_EQ(Settle(), 0);
    EXPECT_TRUE(Keys().empty()) << "the cached value went with its subscription";
    uint32_t value = 0;
    EXPECT_EQ(link().getStreamValue(2, 3, 7, 0, 0, &value), aErrNotFound);

    streams->SendSample({3, 7, 0, 1, {}}, 2);
    ASSERT_EQ(ReceiveStreamed(7, &data), aErrNone);
    EXPECT_EQ(data.size(), 14u);
    EXPECT_EQ(data[12], 2) << "the sample itself";
}

// The first callback holds the worker while 600 more samples arrive. The cache takes every one, so
// the last value is 601; with call 1 running and 499 queued, values 2 to 500 survive and 501 to
// 601 are lost.
TEST_F(Streaming, AFullCallbackQueueDropsCallbacksWhileTheCacheKeepsUp) {
    recorder.HoldFirst();
    ASSERT_EQ(system.registerOptionCallback(7, true, recorder.Callback(), nullptr), aErrNone);
    streams->SendSample(OPTION_7, 1);
    ASSERT_EQ(recorder.WaitFor(1).size(), 1u);
    // The worker is held in the first callback: 499 wait, the rest are dropped.
    for (uint32_t value = 2; value <= 601; ++value) {
        streams->SendSample(OPTION_7, value);
    }
    Settle();
    uint32_t value = 0;
    EXPECT_EQ(link().getStreamValue(2, 3, 7, 0, 0, &value), aErrNone);
    EXPECT_EQ(value, 601u) << "the reader never waited for the callbacks";

    recorder.Release();
    // 500 is the held call plus the 499 queued; any other set of drops would change the values
    // compared below.
    ASSERT_EQ(recorder.WaitFor(500).size(), 500u);
    // A sample after the queue drained is delivered as call 501, so the queue takes new calls once
    // it has room.
    streams->SendSample(OPTION_7, 999);
    auto calls = recorder.WaitFor(501);
    ASSERT_EQ(calls.size(), 501u);
    std::vector<uint32_t> expected(500);
    std::iota(expected.begin(), expected.end(), 1);
    expected.push_back(999);
    EXPECT_EQ(_values(calls), expected);
}

TEST_F(Streaming, ALinkSharingTheConnectionLeavesTheSubscriptionsAlone) {
    // A second Link connects through this one and is destroyed at the end of the block; this
    // Link's filter and cache must stay in place.
    ASSERT_EQ(link().enableStream(2, 3, 7, 0, true), aErrNone);
    {
        Link sharer(served.Spec(), "sharer");
        sharer.setConfig(DirectConfig());
        ASSERT_EQ(sharer.connectThroughLinkModule(link()), aErrNone);
    }
    streams->SendSample(OPTION_7, 5);
    Settle();
    uint32_t value = 0;
    EXPECT_EQ(link().getStreamValue(2, 3, 7, 0, 0, &value), aErrNone) << "the filter stayed in";
    EXPECT_EQ(value, 5u);
}

// Two Links on one connection subscribe each for itself: neither silences the other, neither's
// cancelling or reset takes the other's subscription away.
TEST_F(Streaming, EachLinkOnOneConnectionKeepsItsOwnSubscriptionsThroughTheOthersChanges) {
    Link sharer(served.Spec(), "sharer");
    ASSERT_EQ(sharer.setConfig(DirectConfig()), aErrNone);
    ASSERT_EQ(sharer.connectThroughLinkModule(link()), aErrNone);
    // The two Links subscribe to different options, so each recorder sees only its own Link's
    // samples.
    ASSERT_EQ(link().registerStreamCallback(2, 3, 7, 0, true, recorder.Callback(), nullptr), aErrNone);
    ASSERT_EQ(sharer.registerStreamCallback(2, 3, 8, 0, true, other.Callback(), nullptr), aErrNone);
    streams->SendSample(OPTION_7, 1);
    streams->SendSample(OPTION_8, 2);
    EXPECT_EQ(_values(recorder.WaitFor(1)), (std::vector<uint32_t>{1}));
    EXPECT_EQ(_values(other.WaitFor(1)), (std::vector<uint32_t>{2}));

    // Resetting through sharer restarts the shared connection; link's option 7 subscription must
    // still deliver afterwards.
    ASSERT_EQ(ResetThrough(sharer), aErrNone);
    streams->SendSample(OPTION_7, 3);
    EXPECT_EQ(_values(recorder.WaitFor(2)), (std::vector<uint32_t>{1, 3})) << "the other's reset kept it";

    // Passing false with no callback cancels link's option 7 subscription.
    ASSERT_EQ(link().registerStreamCallback(2, 3, 7, 0, false, nullptr, nullptr), aErrNone);
    streams->SendSample(OPTION_8, 4);
    EXPECT_EQ(_values(other.WaitFor(2)), (std::vector<uint32_t>{2, 4})) << "the other's cancel kept it";
    sharer.disconnect();
}

namespace {

// How many lines of a packet log record a received sample of the system entity's option 7 with the
// value (below 16, its last byte).
size_t _loggedSamples(const std::string& log, uint8_t value) {
    std::istringstream lines(log);
    // A line counts when it is a packet received from address 2, carries 0x3 0x7 0x40, and ends
    // with this tail; the \r stays because getline splits only on \n.
    const std::string tail = " 0x0 0x0 0x0 0x" + std::to_string(value) + " 0x0 \r";
    size_t found = 0;
    for (std::string line; std::getline(lines, line);) {
        const bool sample =
            line.find(" < 0x2 ") != std::string::npos && line.find(" 0x3 0x7 0x40 ") != std::string::npos;
        found += sample && line.size() > tail.size() &&
                 line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
    }
    return found;
}

} // namespace

// Another Link's reset on the same connection, while this one's worker and logger run, leaves both at
// work: the sample after the reset reaches the callback and the log.
TEST_F(Streaming, AnothersResetKeepsTheCallbacksAndThePacketLogAtWork) {
    TempDirectory directory;
    const std::string path = directory / "packets.log";
    Link sharer(served.Spec(), "sharer");
    ASSERT_EQ(sharer.setConfig(DirectConfig()), aErrNone);
    ASSERT_EQ(sharer.connectThroughLinkModule(link()), aErrNone);
    ASSERT_EQ(link().registerStreamCallback(2, 3, 7, 0, true, recorder.Callback(), nullptr), aErrNone);
    // Logging starts after subscribing, so each sample, one before the reset and one after, must
    // appear exactly once.
    ASSERT_EQ(link().enablePacketLog(path.c_str()), aErrNone);
    streams->SendSample(OPTION_7, 1);
    ASSERT_EQ(_values(recorder.WaitFor(1)), (std::vector<uint32_t>{1}));

    ASSERT_EQ(ResetThrough(sharer), aErrNone);
    streams->SendSample(OPTION_7, 2);
    EXPECT_EQ(_values(recorder.WaitFor(2)), (std::vector<uint32_t>{1, 2}));
    // The log is disabled before the file is read, so every record is in it.
    ASSERT_EQ(link().disablePacketLog(), aErrNone);
    const std::string log = ReadWholeFile(path);
    EXPECT_EQ(_loggedSamples(log, 1), 1u) << log;
    EXPECT_EQ(_loggedSamples(log, 2), 1u) << log;
}

// A worker that outlived its Link would run callbacks on with whatever the Link's owner freed after it:
// the destructor must wait for a running callback. The callback is held until the destruction is under
// way and then gives a destructor that does not wait the time to return.
TEST(StreamLifetime, DestroyingTheLinkWaitsForTheRunningCallback) {
    // Long enough for link.reset() to return if the destructor does not wait, and short enough
    // that a waiting destructor costs only this much.
    constexpr auto RETURN_WINDOW = std::chrono::milliseconds(300);
    struct Watch {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;
        bool destroying = false;
        bool destroyed = false;
        bool finished = false;
    } watch;
    ServedDevice served;
    auto streams = qvsim::SimStreamEntity::Install(served.device);
    auto link = std::make_unique<Link>(served.Spec(), "streams");
    ASSERT_EQ(link->setConfig(DirectConfig()), aErrNone);
    ASSERT_EQ(link->connect(), aErrNone);
    // Calls after the first return at once. The first sets entered, waits for destroying, then
    // waits up to RETURN_WINDOW for destroyed. A waiting destructor blocks until that window times
    // out and finished is set; one that returns early lets the test set destroyed first, while
    // finished is still false.
    ASSERT_EQ(link->registerStreamCallback(
                  2, 3, 7, 0, true,
                  [&watch, RETURN_WINDOW](const aPacket*, void*) -> uint8_t {
                      std::unique_lock lock(watch.mutex);
                      if (watch.entered) {
                          return 0;
                      }
                      watch.entered = true;
                      watch.changed.notify_all();
                      watch.changed.wait_for(lock, EVENT_WAIT, [&] { return watch.destroying; });
                      watch.changed.wait_for(lock, RETURN_WINDOW, [&] { return watch.destroyed; });
                      watch.finished = true;
                      return 0;
                  },
                  nullptr),
              aErrNone);
    streams->SendSample(OPTION_7, 1);
    {
        std::unique_lock lock(watch.mutex);
        ASSERT_TRUE(watch.changed.wait_for(lock, EVENT_WAIT, [&] { return watch.entered; }));
        // destroying is set under the same lock as the entered check, so the callback's first wait
        // sees it.
        watch.destroying = true;
    }
    watch.changed.notify_all();
    link.reset();
    // The lock is held through the check, so a callback still running cannot set finished between
    // destroyed and the assertion.
    std::lock_guard lock(watch.mutex);
    watch.destroyed = true;
    watch.changed.notify_all();
    EXPECT_TRUE(watch.finished) << "the Link was gone while its callback still ran";
}
