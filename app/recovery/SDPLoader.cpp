/*
 * Drives an i.MX boot ROM through its serial download protocol over an injected transport. Each
 * command is a 17-byte report built by _create_command. WriteLoader and GetFingerprint first probe
 * the boot ROM with a status command. The loader goes out as a WRITE_FILE command followed by
 * DATA_REPORT chunks and must be confirmed with WRITE_COMPLETE; StartLoader then sends
 * JUMP_ADDRESS. Every answer's wait comes from AnswerWaitMs, and each failure leaves its reason in
 * failure_.
 */
#include "SDPLoader.h"

#include "BoundText.h"
#include "IMX1050.h"
#include "Log.h"

#include <algorithm>
#include <cstdio>
#include <string>

using recovery_detail::_seconds;

namespace {

// Each command type repeats its byte, and FORMAT_32_BIT sets 32-bit access for register reads and
// file writes.
constexpr uint16_t ERROR_STATUS = 0x0505;
constexpr uint16_t READ_REGISTER = 0x0101;
constexpr uint16_t WRITE_FILE = 0x0404;
constexpr uint16_t JUMP_ADDRESS = 0x0B0B;
constexpr uint8_t FORMAT_32_BIT = 0x20;

using Bytes = SDPLoader::Bytes;

// Most significant byte first: 0x10001000 with size 4 at offset 3 fills bytes 3 to 6 with 10 00 10
// 00.
void _put_big_endian(Bytes& buffer, size_t at, uint32_t value, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        buffer[at + i] = static_cast<uint8_t>(value >> (8 * (size - 1 - i)));
    }
}

// Report identifier at 0, type at 1 and 2, address at 3 to 6, format at 7, count at 8 to 11, zeros
// up to 17 bytes. A WRITE_FILE of 1000 bytes to 0x20000000 starts 01 04 04 20 00 00 00 20 00 00 03
// E8.
Bytes _create_command(uint16_t type, uint32_t address, uint8_t format, uint32_t count) {
    Bytes buffer(SDPLoader::MAX_COMMAND_BYTES, 0);
    buffer[0] = SDPLoader::COMMAND_REPORT;
    _put_big_endian(buffer, 1, type, 2);
    _put_big_endian(buffer, 3, address, 4);
    buffer[7] = format;
    _put_big_endian(buffer, 8, count, 4);
    return buffer;
}

Bytes _create_status_packet() {
    return _create_command(ERROR_STATUS, 0, 0, 0);
}

Bytes _create_4_byte_read_register_packet(uint32_t address) {
    return _create_command(READ_REGISTER, address, FORMAT_32_BIT, 4);
}

Bytes _create_write_file_packet(uint32_t address, uint32_t count) {
    return _create_command(WRITE_FILE, address, FORMAT_32_BIT, count);
}

Bytes _create_jump_packet(uint32_t address) {
    return _create_command(JUMP_ADDRESS, address, 0, 0);
}

std::string _hex_word(uint32_t word) {
    char text[16];
    // "0x" plus eight digits plus the terminator is 11 characters, within the 16.
    std::snprintf(text, sizeof text, "0x%08X", word);
    return text;
}

void _print_buffer(const Bytes& buffer) {
    for (uint8_t byte : buffer) {
        Log::log(DEBUG_iMXSerial, "%X ", byte);
    }
    Log::log(DEBUG_iMXSerial, "\n");
}

} // namespace

bool SDPLoader::SetLoader(std::unique_ptr<SDPLoader_Interface> transport) {
    // A second transport is refused and the first one is kept.
    if (!transport || transport_) {
        return false;
    }
    transport_ = std::move(transport);
    return true;
}

SDPLoader::Result SDPLoader::Init() {
    if (!transport_) {
        return SDP_NO_TRANSPORT;
    }
    if (transport_->Init()) {
        return SDP_OK;
    }
    failure_ = "the boot ROM's port could not be opened";
    return SDP_TRANSPORT_FAILED;
}

int SDPLoader::AnswerWaitMs(size_t sentBytes) const {
    // The longest answer, MAX_READ_BYTES, is added to what was sent; with the default LineTimeMs
    // of 0 the wait is 100 ms.
    return ANSWER_TIMEOUT_MS + transport_->LineTimeMs(sentBytes + MAX_READ_BYTES);
}

bool SDPLoader::IsConnectionAlive() {
    const Bytes status = _create_status_packet();
    const int waitMs = AnswerWaitMs(status.size());
    // Up to STATUS_PROBES tries; a failed write moves on to the next try without reading.
    for (unsigned probe = 0; probe < STATUS_PROBES; ++probe) {
        ssize_t written = transport_->WriteData(status);
        Log::log(DEBUG_iMXSerial, "bytesWritten: %zd\n", written);
        _print_buffer(status);
        if (written < 0) {
            continue;
        }
        Bytes answer;
        ssize_t read = transport_->ReadData(answer, waitMs);
        Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", read);
        _print_buffer(answer);
        // Any status will do: the boot ROM is there.
        uint32_t word = 0;
        if (transport_->GetDataFromBuffer(answer, word)) {
            return true;
        }
    }
    Log::log(DEBUG_iMXSerial, "Error: No ack from iMX device\n");
    // Reads like "ERROR_STATUS: no answer within …, 5 times", with the wait of a single probe.
    failure_ = "ERROR_STATUS: no answer within " + _seconds(static_cast<uint32_t>(waitMs)) + ", " +
               std::to_string(STATUS_PROBES) + " times";
    return false;
}

SDPLoader::Result SDPLoader::WriteLoader(Bytes data, uint32_t address) {
    if (!transport_) {
        return SDP_NO_TRANSPORT;
    }
    // Probing first lets a silent boot ROM be reported as not answering rather than as a failed
    // write.
    if (!IsConnectionAlive()) {
        return SDP_NOT_ANSWERING;
    }
    Bytes command = _create_write_file_packet(address, static_cast<uint32_t>(data.size()));
    ssize_t written = transport_->WriteData(command);
    Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", written);
    _print_buffer(command);
    const std::string named =
        "WRITE_FILE of " + std::to_string(data.size()) + " bytes to " + _hex_word(address);
    if (written < 0) {
        failure_ = named + ": the command could not be sent";
        return SDP_TRANSFER_ABORTED;
    }
    size_t sent = 0;
    long total = 0;
    const size_t commandBytes = command.size();
    for (int chunk = 0; sent < data.size(); ++chunk) {
        // The boot ROM speaks during the data phase only to give up on it.
        Bytes unexpected;
        // Timeout 0 reads only what has arrived; any byte, or -1 for a transport failure, aborts
        // the transfer.
        ssize_t read = transport_->ReadData(unexpected, 0);
        Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", read);
        _print_buffer(unexpected);
        if (read != 0) {
            Log::log(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
            failure_ = named + ": the boot ROM answered during the data";
            return SDP_TRANSFER_ABORTED;
        }
        // Chunks of at most 1024 bytes, each behind the DATA_REPORT identifier: 2500 bytes go as
        // 1024, 1024 and 452.
        size_t count = std::min(MAX_WRITE_BYTES, data.size() - sent);
        Bytes buffer(count + 1);
        buffer[0] = DATA_REPORT;
        std::copy_n(data.begin() + static_cast<long>(sent), count, buffer.begin() + 1);
        written = transport_->WriteData(buffer);
        if (written < 0) {
            Log::log(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
            failure_ = named + ": the data could not be sent";
            return SDP_TRANSFER_ABORTED;
        }
        sent += count;
        // total is what the transport reported written, and it sizes the final wait together with
        // the command.
        total += written;
        Log::log(DEBUG_iMXSerial, "Write Res: %zd , Total: %ld, Loop: %d, tell: %zu, size: %zu\n", written,
                 total, chunk, sent, buffer.size());
    }
    Log::log(DEBUG_iMXSerial, "Written Bytes: %ld\n", total);
    Bytes answer;
    // The whole file may still be on its way over a serial line when the last write returns.
    const int waitMs = AnswerWaitMs(commandBytes + static_cast<size_t>(total));
    transport_->ReadData(answer, waitMs);
    Log::log(DEBUG_iMXSerial, "Data Read: \n");
    _print_buffer(answer);
    uint32_t status = 0;
    // The result of ReadData is not checked; whether a word could be decoded decides the outcome.
    const bool answered = transport_->GetDataFromBuffer(answer, status);
    // Only WRITE_COMPLETE confirms the write, and any other word is named in failure_.
    if (answered && status == WRITE_COMPLETE) {
        Log::log(DEBUG_iMXSerial, "Loader Transfer Successful\n");
        return SDP_OK;
    }
    Log::log(DEBUG_iMXSerial, "Loader Transfer Unsuccessful\n");
    failure_ =
        named + (answered ? ": answered " + _hex_word(status) + " instead of " + _hex_word(WRITE_COMPLETE)
                          : ": no answer within " + _seconds(static_cast<uint32_t>(waitMs)));
    return SDP_NOT_CONFIRMED;
}

SDPLoader::Result SDPLoader::StartLoader(uint32_t address) {
    if (!transport_) {
        return SDP_NO_TRANSPORT;
    }
    Bytes command = _create_jump_packet(address);
    Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", transport_->WriteData(command));
    _print_buffer(command);
    // A boot ROM that jumps says its security configuration and nothing more; a status after it tells
    // that the image could not be started (no vector table there, or a configuration that failed).
    Bytes answer;
    // No decodable word within the wait is taken as a successful jump.
    transport_->ReadData(answer, AnswerWaitMs(command.size()));
    uint32_t status = 0;
    if (transport_->GetDataFromBuffer(answer, status)) {
        Log::log(DEBUG_iMXSerial, "Jump refused: %08X\n", status);
        failure_ = "JUMP_ADDRESS to " + _hex_word(address) + ": answered " + _hex_word(status) +
                   ", the loader was not started";
        return SDP_NOT_CONFIRMED;
    }
    return SDP_OK;
}

SDPLoader::Result SDPLoader::ReadRegister(uint32_t address, uint32_t& word) {
    // transport_ is not checked here; GetFingerprint checks it before calling.
    Bytes command = _create_4_byte_read_register_packet(address);
    Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", transport_->WriteData(command));
    _print_buffer(command);
    Bytes answer;
    Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", transport_->ReadData(answer, AnswerWaitMs(command.size())));
    _print_buffer(answer);
    return transport_->GetDataFromBuffer(answer, word) ? SDP_OK : SDP_NO_REGISTER_WORD;
}

SDPLoader::Result SDPLoader::GetFingerprint(uint64_t& value) {
    if (!transport_) {
        return SDP_NO_TRANSPORT;
    }
    if (!IsConnectionAlive()) {
        return SDP_NOT_ANSWERING;
    }
    uint32_t low = 0;
    uint32_t high = 0;
    // CFG0 is read first, and CFG1 is not read when CFG0 fails.
    if (ReadRegister(IMX1050::OCOTP_BASE_ADDRESS + IMX1050::CFG0_OFFSET, low) != SDP_OK ||
        ReadRegister(IMX1050::OCOTP_BASE_ADDRESS + IMX1050::CFG1_OFFSET, high) != SDP_OK) {
        return SDP_NO_REGISTER_WORD;
    }
    // The words are ORed into value, so bits already set in the caller's variable stay; the caller
    // should pass it as 0.
    value |= static_cast<uint64_t>(high) << 32 | low;
    return SDP_OK;
}
