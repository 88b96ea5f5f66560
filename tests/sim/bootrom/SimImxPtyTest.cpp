// The simulated i.MX boot ROM on a pty, as a host sees its serial port: commands and data go as plain
// bytes, answers come as the security word and then raw bytes.

#include "SimImxPty.h"
#include "RawClient.h"
#include "SimImxImages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

using namespace qvsim;
using namespace imx_images;
using namespace std::chrono_literals;

namespace {

// Every read below ends on the bytes it waits for; this only bounds a failing case.
constexpr auto EVENT_WAIT = 10s;
constexpr uint32_t OCRAM_SPOT = SimImxMemory::OCRAM_START + 0x1000;
constexpr uint32_t RATE = 9600;

Bytes _command(uint16_t type, uint32_t address, uint8_t format, uint32_t count, uint32_t data = 0) {
    const auto bytes = SimImxCommand{type, address, format, count, data}.Bytes();
    return {bytes.begin(), bytes.end()};
}

Bytes _answer(const Bytes& payload) {
    Bytes answer = Word(SIM_IMX_SECURITY_OPEN);
    answer.insert(answer.end(), payload.begin(), payload.end());
    return answer;
}

Bytes _join(const std::vector<Bytes>& parts) {
    Bytes joined;
    for (const Bytes& part : parts) {
        joined.insert(joined.end(), part.begin(), part.end());
    }
    return joined;
}

// The least time a UART at RATE takes to carry that many characters of ten bits.
std::chrono::microseconds _line_time(size_t characters) {
    return std::chrono::microseconds(characters * 10 * 1'000'000 / RATE);
}

const Bytes ERROR_STATUS = _command(SIM_IMX_ERROR_STATUS, 0, 0, 0);

// Each exchange's answer is read whole and then the next exchange's: the boot ROM says exactly what
// each command answers and nothing between. Bytes that begin no command (here the association sequence
// that some hosts send first, which this chip does not know) are skipped without an answer.
TEST(SimImxPty, EachCommandIsAnsweredWithTheSecurityWordAndItsRawBytes) {
    SimImxBootRom bootRom;
    SimImxPty pty(bootRom);
    RawClient host = RawClient::Terminal(pty.SlavePath());
    const Bytes file = Image(SimImxMemory::DTCM_START, 3000);
    const Bytes table = DcdTable({DcdCommand(SIM_IMX_DCD_WRITE_TAG, 4, {OCRAM_SPOT, 0xCAFEBABE})});
    const struct {
        Bytes sent;
        Bytes answer;
    } exchanges[] = {
        {_join({{0x23, 0x45, 0x45, 0x23}, ERROR_STATUS}), _answer(Word(SIM_IMX_STATUS_OK))},
        {_join({_command(SIM_IMX_WRITE_FILE, SimImxMemory::DTCM_START, SIM_IMX_FORMAT_32, 3000), file}),
         _answer(Word(SIM_IMX_WRITE_COMPLETE))},
        {_command(SIM_IMX_READ_REGISTER, SimImxMemory::DTCM_START + 5, SIM_IMX_FORMAT_8, 1500),
         _answer(Bytes(file.begin() + 5, file.begin() + 1505))},
        {_join(
             {_command(SIM_IMX_DCD_WRITE, SimImxMemory::OCRAM_START, 0, static_cast<uint32_t>(table.size())),
              table}),
         _answer(Word(SIM_IMX_REGISTER_WRITTEN))},
        {_command(SIM_IMX_WRITE_REGISTER, OCRAM_SPOT + 4, SIM_IMX_FORMAT_16, 0, 0x5566),
         _answer(Word(SIM_IMX_REGISTER_WRITTEN))},
        {_command(SIM_IMX_READ_REGISTER, OCRAM_SPOT, SIM_IMX_FORMAT_32, 8),
         _answer({0xBE, 0xBA, 0xFE, 0xCA, 0x66, 0x55, 0x00, 0x00})},
        {_command(SIM_IMX_READ_REGISTER, 0x30000000, SIM_IMX_FORMAT_32, 8),
         _answer(Word(SIM_IMX_STATUS_FAILED))},
        {ERROR_STATUS, _answer(Word(SIM_IMX_STATUS_FAILED))},
        {_command(SIM_IMX_JUMP_ADDRESS, SimImxMemory::DTCM_START + IVT_OFFSET, 0, 0), _answer({})},
    };
    for (const auto& [sent, answer] : exchanges) {
        host.Send(sent);
        EXPECT_EQ(host.Read(answer.size(), EVENT_WAIT), answer);
    }
    EXPECT_EQ(bootRom.JumpAddress(), SimImxMemory::DTCM_START + IVT_OFFSET);
}

// Each answer can only be complete once the line carried the whole command and its data in and the
// whole answer out.
TEST(SimImxPty, APacedLineCarriesEachWayNoFasterThanItsRate) {
    SimImxBootRom bootRom;
    SimImxPty pty(bootRom, RATE);
    RawClient host = RawClient::Terminal(pty.SlavePath());
    const Bytes file(500, 0x5A);
    const struct {
        Bytes sent;
        size_t answerBytes;
    } exchanges[] = {
        {_join({_command(SIM_IMX_WRITE_FILE, OCRAM_SPOT, SIM_IMX_FORMAT_32, 500), file}), 8},
        {_command(SIM_IMX_READ_REGISTER, OCRAM_SPOT, SIM_IMX_FORMAT_32, 500), 504},
    };
    for (const auto& [sent, answerBytes] : exchanges) {
        const auto start = std::chrono::steady_clock::now();
        host.Send(sent);
        ASSERT_EQ(host.Read(answerBytes, EVENT_WAIT).size(), answerBytes);
        EXPECT_GE(std::chrono::steady_clock::now() - start, _line_time(sent.size() + answerBytes));
    }
    EXPECT_EQ(bootRom.Memory(OCRAM_SPOT, 500), file);
}

} // namespace
