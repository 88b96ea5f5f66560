/*
 * Exercises store-slot and factory-data transfers over the connected link against simulated store
 * and factory entities. Store slots use command 4 and factory data command 94, each sent as a
 * series of pieced packets. The tests check the returned code together with what the simulated
 * device holds and which packets it received. Refusals, dropped replies and refusals that carry 0
 * as their reason are each mapped to an error. Several tests also check that no slot handle is
 * left open.
 */
#include "ServedDevice.h"

#include <numeric>

using namespace Korvalen::Quorvanta;

namespace {

// Fills length bytes counting up from 1, so every position differs for lengths up to 255.
Bytes _counting(size_t length) {
    Bytes bytes(length);
    std::iota(bytes.begin(), bytes.end(), uint8_t{1});
    return bytes;
}

} // namespace

TEST_F(ConnectedModule, StoreSlotRoundTripInPieces) {
    const Bytes data = _counting(60);
    ASSERT_EQ(link().loadStoreSlot(2, 0, 1, data.data(), data.size()), aErrNone);
    EXPECT_EQ(served.entities.store->Contents(0, 1), data);
    std::vector<size_t> writes;
    // Among command 4 packets, those with 7 as their second byte are the writes. Their size minus
    // three is the payload, so the 60 bytes go out as 25, 25 and 10.
    for (const auto& packet : served.Received(4)) {
        if (packet[1] == 7) {
            writes.push_back(packet.size() - 3);
        }
    }
    EXPECT_EQ(writes, (std::vector<size_t>{25, 25, 10}));

    uint64_t value = 0;
    EXPECT_EQ(link().storeSlotSize(2, 0, 1, &value), aErrNone);
    EXPECT_EQ(value, 60u);
    EXPECT_EQ(link().storeSlotCapacity(2, 0, 1, &value), aErrNone);
    EXPECT_EQ(value, 1024u);

    Bytes back(100);
    uint64_t unloaded = 0;
    ASSERT_EQ(link().unloadStoreSlot(2, 0, 1, back.data(), back.size(), &unloaded), aErrNone);
    back.resize(unloaded);
    EXPECT_EQ(back, data);

    Bytes small(10);
    // A 10-byte buffer receives the first 10 bytes and aErrOverrun, with unloaded set to the 10
    // bytes copied.
    EXPECT_EQ(link().unloadStoreSlot(2, 0, 1, small.data(), small.size(), &unloaded), aErrOverrun);
    EXPECT_EQ(unloaded, 10u);
    EXPECT_EQ(small, Bytes(data.begin(), data.begin() + 10));
    EXPECT_EQ(served.entities.store->OpenHandles(), 0u) << "every slot closed again";
}

TEST_F(ConnectedModule, StoreSlotRefusals) {
    const Bytes data = _counting(30);
    // Slot 2 of store 0 holds 30 bytes in room for 40, so the 41-byte load in the table overruns.
    served.entities.store->AddSlot(0, 2, 40, data);
    uint64_t value = 7;
    Bytes buffer(64);
    const Bytes tooMuch(41, 1);
    const struct {
        const char* what;
        std::function<aErr()> operation;
        aErr expected;
    } cases[] = {
        {"size of an unknown slot", [&] { return link().storeSlotSize(2, 1, 0, &value); }, aErrIndexRange},
        {"capacity of an unknown slot", [&] { return link().storeSlotCapacity(2, 0, 9, &value); },
         aErrIndexRange},
        {"load into an unknown slot", [&] { return link().loadStoreSlot(2, 1, 0, data.data(), 30); },
         aErrMedia},
        {"unload from an unknown slot",
         [&] { return link().unloadStoreSlot(2, 1, 0, buffer.data(), buffer.size(), &value); },
         aErrIndexRange},
        {"load past the capacity",
         [&] { return link().loadStoreSlot(2, 0, 2, tooMuch.data(), tooMuch.size()); }, aErrOverrun},
        {"empty load", [&] { return link().loadStoreSlot(2, 0, 3, nullptr, 0); }, aErrNone},
        {"unload of an empty slot",
         [&] { return link().unloadStoreSlot(2, 0, 3, buffer.data(), buffer.size(), &value); }, aErrNone},
    };
    // The cases share value, and the last case, an unload of an empty slot, leaves it at 0, which
    // is checked after the loop.
    for (const auto& c : cases) {
        EXPECT_EQ(c.operation(), c.expected) << c.what;
    }
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(served.entities.store->Contents(0, 2), data) << "a refused load leaves the slot as it was";
    EXPECT_EQ(served.entities.store->OpenHandles(), 0u);

    // With command 4 replies dropped, a size query times out, and a load reports aErrMedia because
    // the slot was never opened.
    served.device.Faults().DropRepliesTo(4);
    EXPECT_EQ(link().storeSlotSize(2, 0, 2, &value), aErrTimeout);
    EXPECT_EQ(link().loadStoreSlot(2, 0, 2, data.data(), 30), aErrMedia) << "not opened";
}

TEST_F(ConnectedModule, StoreSlotWrongSumStillCloses) {
    // The handler answers subcommands 4, 7 and 8 with fixed replies carrying 5. The load stops
    // after its first piece with aErrIO but still sends the close.
    served.device.RegisterCommand(4, [](const qvsim::SimPacket& request, qvsim::SimReplies& out) {
        Bytes data = request.Data();
        switch (data[1]) {
        case 4:
            return out.Add({4, 4, data[2], data[3], 5});
        case 7:
            return out.Add({4, 7, 5, 0});
        case 8:
            return out.Add({4, 8, 5, 0});
        }
    });
    const Bytes data = _counting(60);
    EXPECT_EQ(link().loadStoreSlot(2, 0, 0, data.data(), data.size()), aErrIO);
    auto packets = served.Received(4);
    ASSERT_EQ(packets.size(), 3u) << "open, the first piece, close";
    EXPECT_EQ(packets.back(), (Bytes{4, 8, 5}));
}

// A device that refuses but names success as its reason has still refused: nothing may pass for done.
TEST_F(ConnectedModule, RefusalsNamingSuccessStillFail) {
    // Every refusal sets the top bit of the subcommand and carries 0 as its reason. Only
    // subcommand 4 is answered normally, so a load gets past that step.
    served.device.RegisterCommand(4, [](const qvsim::SimPacket& request, qvsim::SimReplies& out) {
        Bytes data = request.Data();
        const uint8_t refused = data[1] | 0x80;
        if (data[1] == 4) {
            return out.Add({4, 4, data[2], data[3], 5});
        }
        if (data[1] < 4) {
            return out.Add({4, refused, data[2], data[3], 0});
        }
        out.Add({4, refused, data[2], 0});
    });
    served.device.RegisterCommand(94, [](const qvsim::SimPacket& request, qvsim::SimReplies& out) {
        // Command 94 is refused the same way: the low four bits of the request's second byte are
        // kept and the top bit is set, with 0 as the reason.
        out.Add({94, static_cast<uint8_t>((request.data[1] & 0x0F) | 0x80), 0});
    });
    const Bytes data = _counting(30);
    uint64_t value = 7;
    EXPECT_EQ(link().storeSlotSize(2, 0, 1, &value), aErrUnknown);
    // A failed size query leaves its output at 7.
    EXPECT_EQ(value, 7u);
    EXPECT_EQ(link().loadStoreSlot(2, 0, 1, data.data(), data.size()), aErrUnknown);
    Bytes buffer(64);
    EXPECT_EQ(link().getFactoryData(2, 3, buffer.data(), buffer.size(), &value), aErrUnknown);
    EXPECT_EQ(link().setFactoryData(2, 3, data.data(), data.size()), aErrUnknown);
}

TEST_F(ConnectedModule, FactoryDataRoundTrip) {
    const Bytes data = _counting(60);
    ASSERT_EQ(link().setFactoryData(2, 3, data.data(), data.size()), aErrNone);
    EXPECT_EQ(served.entities.factory->Data(3), data);
    std::vector<std::pair<uint8_t, size_t>> packets;
    for (const auto& packet : served.Received(94)) {
        packets.emplace_back(packet[1], packet.size());
    }
    // The 60 bytes go as two 28-byte packets and one of 10, the first marked 0x53 and the rest
    // 0x13. A 4-byte 0x20 packet carrying the total 60 follows.
    EXPECT_EQ(packets,
              (std::vector<std::pair<uint8_t, size_t>>{{0x53, 28}, {0x13, 28}, {0x13, 10}, {0x20, 4}}));
    EXPECT_EQ(served.Received(94).back(), (Bytes{94, 0x20, 0, 60}));

    // The 61-byte buffer works; an exact 60-byte buffer is refused with aErrOverrun.
    Bytes back(61);
    uint64_t unloaded = 0;
    ASSERT_EQ(link().getFactoryData(2, 3, back.data(), back.size(), &unloaded), aErrNone);
    EXPECT_EQ(unloaded, 60u);
    back.resize(unloaded);
    EXPECT_EQ(back, data);

    Bytes exact(60);
    EXPECT_EQ(link().getFactoryData(2, 3, exact.data(), exact.size(), &unloaded), aErrOverrun)
        << "the buffer must be larger than the data";

    // A whole number of full pieces ends with an empty one.
    served.entities.factory->SetData(4, Bytes(52, 0x42));
    // Packets of 28 bytes carried 26 data bytes each above, so 52 bytes are two full pieces and
    // the read ends on an empty one. Index 5, never set, reads as 0 bytes.
    ASSERT_EQ(link().getFactoryData(2, 4, back.data(), back.size(), &unloaded), aErrNone);
    EXPECT_EQ(unloaded, 52u);
    ASSERT_EQ(link().getFactoryData(2, 5, back.data(), back.size(), &unloaded), aErrNone);
    EXPECT_EQ(unloaded, 0u);
}

TEST_F(ConnectedModule, FactoryDataRefusals) {
    Bytes buffer(600);
    uint64_t unloaded = 99;
    // Index 16 is refused in both directions. 600 bytes exceed the device's capacity, and that
    // refused write leaves index 1 empty.
    EXPECT_EQ(link().getFactoryData(2, 16, buffer.data(), buffer.size(), &unloaded), aErrParam);
    EXPECT_EQ(link().setFactoryData(2, 16, buffer.data(), 1), aErrParam);
    EXPECT_EQ(link().setFactoryData(2, 1, buffer.data(), 600), aErrOverrun) << "past the device's capacity";
    EXPECT_TRUE(served.entities.factory->Data(1).empty());
    EXPECT_EQ(link().setFactoryData(2, 1, nullptr, 0), aErrNone);

    served.device.RegisterCommand(94, [](const qvsim::SimPacket& request, qvsim::SimReplies& out) {
        out.Add({94, static_cast<uint8_t>((request.data[1] & 0x0F) | 0x80), aErrBusy});
    });
    // The third byte of the refusal comes back as the error, aErrBusy, and unloaded keeps its 99.
    EXPECT_EQ(link().getFactoryData(2, 1, buffer.data(), 2, &unloaded), aErrBusy)
        << "the refusal, not the room";
    EXPECT_EQ(unloaded, 99u);

    served.device.Faults().DropRepliesTo(94);
    EXPECT_EQ(link().setFactoryData(2, 1, buffer.data(), 4), aErrTimeout);
}
