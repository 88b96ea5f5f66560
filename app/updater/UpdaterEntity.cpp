/*
 * Drives a firmware upgrade through the cmdUPGRADE entity of one module. LoaderInit,
 * TransferPrepare (which returns the loader's block size), FirmwareTransfer or LoaderTransfer,
 * FirmwareWrite, LoaderStart and LoaderReboot each send one step. Each step's reply is matched on
 * the bytes {cmdUPGRADE, step}. Request and reply pairs go through _exchange. _block_transfer
 * sends a block either whole by UEI or in retried pieces, then optionally checks the device's byte
 * sum. The fields set by init (module, validate, noRebootWait) and useUEIData, which
 * CheckUEIDataSupport turns on, steer these steps, so init must come first.
 */
#include "UpdaterEntity.h"

#include "Log.h"
#include "SystemClass.h"
#include "aCause.h"
#include "aPause.h"
#include "aUEI.h"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace {

using Korvalen::Quorvanta::Link;
using Korvalen::Quorvanta::SystemClass;

// A reply starts with the two matched bytes, command and step, so its payload begins at data[2].
constexpr uint8_t REPLY_MATCH_LENGTH = 2;
// Two matched bytes plus the four-byte load base read from data + 2.
constexpr uint8_t INIT_REPLY_MIN_LENGTH = 6;
// Two matched bytes plus one status or accepted-count byte at data[2].
constexpr uint8_t STATUS_LENGTH = 3;
// Matched bytes, a status byte at data[2] and a two-byte block size at data + 3.
constexpr uint8_t PREPARE_REPLY_LENGTH = 5;
// Matched bytes, a status byte and the device's four-byte sum at data + 3.
constexpr uint8_t SUM_REPLY_LENGTH = 7;
constexpr uint8_t STATUS_OK = 0;
// Every block handed to the transfers starts with a four-byte address, which is stripped before
// the data is sent.
constexpr uint32_t ADDRESS_SIZE = 4;
constexpr const char* const VERIFY_LABEL = "Verifying Update";

// The sum wraps modulo 2^32 and is compared with the device's sum after a validated transfer; for
// example, bytes {0xFF, 0x01} sum to 0x100.
uint32_t _byte_sum(const uint8_t* bytes, uint32_t length) {
    return std::accumulate(bytes, bytes + length, uint32_t(0));
}

} // namespace

// The module pointer is kept for reconnecting, rebooting and the support checks. useUEIData starts
// false, so data goes in pieces until CheckUEIDataSupport succeeds.
void UpdaterEntity::init(Module* module, uint8_t index, bool validate, bool noRebootWait) {
    EntityClass::init(module, cmdUPGRADE, index);
    this->module = module;
    this->validate = validate;
    this->noRebootWait = noRebootWait;
    useUEIData = false;
}

aErr UpdaterEntity::_send(const uint8_t* bytes, uint8_t length) {
    return sendPacket(cmdUPGRADE, length, bytes);
}

// Clearing the whole buffer keeps bytes of an earlier, longer reply out of a shorter one. length
// goes in as the count of match bytes and comes back as what receivePacket reports.
aErr UpdaterEntity::_await(uint8_t step, uint8_t* reply, uint8_t& length) {
    const uint8_t match[REPLY_MATCH_LENGTH] = {cmdUPGRADE, step};
    std::memset(reply, 0, aPACKET_DATA_MAX);
    length = REPLY_MATCH_LENGTH;
    return receivePacket(match, &length, reply);
}

// When sent is false, err is the send error and nothing was received. complete needs a clean
// receive of at least minLength bytes. With a null sendFailure, a failed send is neither logged
// nor returned, and the reply is still awaited, so err then reports the receive.
UpdaterEntity::Reply UpdaterEntity::_exchange(const uint8_t* request, uint8_t length, uint8_t replyStep,
                                              uint8_t minLength, const char* sendFailure) {
    Reply reply;
    reply.err = _send(request, length);
    reply.sent = reply.err == aErrNone;
    if (!reply.sent && sendFailure != nullptr) {
        // Formats that name only the code leave the name unused.
        Log::log(DEBUG_Network_FIRM, sendFailure, reply.err, aError_GetErrorText(reply.err));
        return reply;
    }
    reply.err = _await(replyStep, reply.data, reply.length);
    reply.complete = reply.err == aErrNone && reply.length >= minLength;
    return reply;
}

aErr UpdaterEntity::LoaderInit() {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Initialization {cmdUPGRADE, val_UPGRADE_INIT}\n");
    const uint8_t request[] = {val_UPGRADE_INIT};
    const Reply reply = _exchange(request, sizeof request, val_UPGRADE_INIT, INIT_REPLY_MIN_LENGTH,
                                  "NETWORK: Error sending UPGRADE_INIT (%d)\n");
    if (reply.err != aErrNone)
        return reply.err;
    if (!reply.complete)
        return aErrPacket;
    // The load base is only logged; nothing else uses it.
    uint32_t loadBase = aUEI_RetrieveInt(reply.data + 2);
    Log::log(DEBUG_Network_FIRM, "NETWORK: load base = %d [%08X]\n", loadBase, loadBase);
    return aErrNone;
}

aErr UpdaterEntity::TransferPrepare(const uint8_t* block, uint32_t length, uint8_t flags,
                                    uint16_t& blockSize) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: TransferPrepare(..., %d, %02X, %d)\n", length, flags, blockSize);
    // The first four bytes of the block are the address carried by the request.
    if (length < ADDRESS_SIZE)
        return aErrParam;
    Log::log(DEBUG_Network_FIRM,
             "NETWORK: TransferPrepare {cmdUPGRADE, val_UPGRADE_PREPARE, %02X, [%02X %02X %02X %02X]} \n",
             flags, block[0], block[1], block[2], block[3]);
    Log::log(DEBUG_Network_FIRM, "NETWORK: Address: %d\n", aUEI_RetrieveInt(block));
    // The address bytes go out in the order the block holds them, without conversion.
    const uint8_t request[] = {val_UPGRADE_PREPARE, flags, block[0], block[1], block[2], block[3]};
    const Reply reply = _exchange(request, sizeof request, val_UPGRADE_STATUS, PREPARE_REPLY_LENGTH,
                                  "NETWORK: Error sending UPGRADE_PREPARE (%d)\n");
    if (reply.err != aErrNone)
        return reply.err;
    // A status reply too short to carry the block size is no more usable than a refusal.
    if (!reply.complete || reply.data[2] != STATUS_OK) {
        Log::log(DEBUG_Network_FIRM,
                 "NETWORK: Invalid or error reply when initializing loader for firmware.\n");
        return aErrInvalidOption;
    }
    // blockSize is written only on success; on every failure path it keeps the caller's value.
    blockSize = aUEI_RetrieveShort(reply.data + 3);
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated firmware init [%d block size]\n", blockSize);
    return aErrNone;
}

aErr UpdaterEntity::_block_transfer_uei_helper(const uint8_t* bytes, uint32_t length, uint32_t& blocks,
                                               uint32_t& sum) {
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA_UEI, %d} \n",
             length);
    // The whole block goes in one UEI transfer and counts as a single block.
    aErr err = setUEIBytes(val_UPGRADE_DATA_UEI, bytes, length);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA_UEI (%d)\n", err);
        return err;
    }
    // Assigned rather than added, since this runs before any piece has been summed.
    sum = _byte_sum(bytes, length);
    blocks = 1;
    return aErrNone;
}

// Sends up to length bytes, either by UEI or as pieces of at most DATA_PIECE_SIZE bytes, each
// answered with the count it accepted; the last piece carries the remainder. blocks is a running
// count the caller owns and is only increased here.
aErr UpdaterEntity::_block_transfer(const uint8_t* bytes, uint32_t length, uint32_t& blocks) {
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer\n");
    uint32_t sum = 0;
    aErr err = aErrNone;
    uint32_t sent = 0;
    if (useUEIData) {
        err = _block_transfer_uei_helper(bytes, length, blocks, sum);
        if (err != aErrNone)
            return err;
        // Marking everything sent skips the piece loop and leads straight to validation.
        sent = length;
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d bytes \n", length);
    }
    unsigned attempts = 0;
    while (sent < length && err == aErrNone) {
        // The cast keeps the piece in a byte, which holds only while DATA_PIECE_SIZE fits in one.
        uint8_t piece = static_cast<uint8_t>(std::min(length - sent, DATA_PIECE_SIZE));
        uint8_t request[1 + DATA_PIECE_SIZE] = {val_UPGRADE_DATA};
        std::memcpy(request + 1, bytes + sent, piece);
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA, %d} \n",
                 piece);
        const Reply reply = _exchange(request, static_cast<uint8_t>(piece + 1), val_UPGRADE_DATA,
                                      STATUS_LENGTH, "\nNETWORK: Error sending UPGRADE_DATA (%d)\n");
        // A failed send returns its own error at once and skips validation.
        if (!reply.sent)
            return reply.err;
        // A send that went out but got no reply ends the transfer as aErrPacket.
        if (reply.err != aErrNone) {
            Log::log(DEBUG_Network_FIRM, "\nNETWORK(DATA): No reply when initializing upgrade.\n");
            err = aErrPacket;
            break;
        }
        // A reply too short to hold the count counts as zero bytes accepted, so the piece is sent
        // again.
        uint8_t accepted = reply.complete ? reply.data[2] : 0;
        if (accepted != piece) {
            Log::log(DEBUG_Network_FIRM, "\nNETWORK: Invalid upgrade transfer response [%d != %d].\n",
                     accepted, piece);
            // attempts counts refusals in a row of the same piece. After DATA_PIECE_ATTEMPTS of
            // them the loop ends with aErrPacket, and a success resets the count.
            if (++attempts == DATA_PIECE_ATTEMPTS) {
                Log::log(0,
                         "\nNETWORK: Data piece of %d bytes at offset %d not accepted after %d attempts.\n",
                         piece, sent, attempts);
                err = aErrPacket;
            }
            continue;
        }
        attempts = 0;
        sum += _byte_sum(bytes + sent, piece);
        sent += piece;
        ++blocks;
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n", piece,
                 length - sent, length);
    }
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: transferred %d of %d bytes\n", sent, length);
    // The sum check runs only when validate is set and every byte was accepted.
    if (err != aErrNone || !validate)
        return err;

    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer Validation {cmdUPGRADE, val_UPGRADE_SUM}\n");
    const uint8_t request[] = {val_UPGRADE_SUM};
    const Reply reply = _exchange(request, sizeof request, val_UPGRADE_STATUS, SUM_REPLY_LENGTH, nullptr);
    if (reply.err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK(STATUS): No reply when initializing upgrade.\n");
        return aErrPacket;
    }
    // These bytes are read even from a short reply; _await zeroed the buffer, and the complete
    // test below rejects such a reply anyway.
    const uint8_t status = reply.data[2];
    uint32_t deviceSum = aUEI_RetrieveInt(reply.data + 3);
    if (reply.complete && status == STATUS_OK && deviceSum == sum) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: Validate transfer [%02X] [%08X == %08X][%d blocks].\n",
                 status, deviceSum, sum, blocks);
        return aErrNone;
    }
    Log::log(0, "\nNETWORK: Unable to validate transfer [%02X] [%08X != %08X].\n", status, deviceSum, sum);
    return aErrInvalidOption;
}

aErr UpdaterEntity::LoaderTransfer(const uint8_t* block, uint32_t length) {
    if (length < ADDRESS_SIZE)
        return aErrParam;
    uint32_t address = 0;
    // The address is copied in host byte order only for the log.
    std::memcpy(&address, block, ADDRESS_SIZE);
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Transfer (addr=%08X, len=%d)\n", address,
             length - ADDRESS_SIZE);
    uint32_t blocks = 0;
    // The block count is local here and is discarded.
    return _block_transfer(block + ADDRESS_SIZE, length - ADDRESS_SIZE, blocks);
}

aErr UpdaterEntity::FirmwareTransfer(const uint8_t* block, uint32_t length, uint16_t blockSize,
                                     UpdaterDisplayInterface& display) {
    if (length < ADDRESS_SIZE)
        return aErrParam;
    Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Transfer (addr=%08X, len=%d)\n", aUEI_RetrieveInt(block),
             length - ADDRESS_SIZE);
    // Pieces of no bytes would never finish the block.
    if (blockSize == 0 && length > ADDRESS_SIZE) {
        Log::log(0, "NETWORK: The loader announced a block size of 0; the firmware cannot be sent.\n");
        return aErrSize;
    }
    Log::timestamped = false;
    display.display_progress(true);
    aErr err = aErrNone;
    uint32_t remaining = length - ADDRESS_SIZE;
    uint32_t blocks = 0;
    while (remaining > 0 && err == aErrNone) {
        // For a length of 1004 (4 address bytes and 1000 data bytes) and a blockSize of 256, the
        // pieces are 256, 256, 256 and 232.
        uint32_t piece = std::min<uint32_t>(remaining, blockSize);
        // remaining starts at length − 4, so the first offset is 4, just past the address, and
        // each later offset follows the previous piece.
        err = _block_transfer(block + (length - remaining), piece, blocks);
        if (err != aErrNone)
            break;
        remaining -= piece;
        ++blocks;
        // The fraction uses length with the address included, so 1004 gives 256/1004 ≈ 0.255 after
        // the first piece, and it reaches 1 once remaining is 0.
        display.update_progress(static_cast<double>(length - remaining) / length, nullptr);
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n", piece,
                 remaining, length);
        // Every accepted block is committed before the next one is sent; a failed write ends the
        // loop.
        err = FirmwareWrite(piece);
    }
    display.display_progress(false);
    Log::log(DEBUG_Network_FIRM, "NETWORK: transferred %d of %d bytes\n", length - ADDRESS_SIZE - remaining,
             length - ADDRESS_SIZE);
    if (err != aErrNone)
        Log::log(0, "NETWORK: Failed to transfer firmware\n");
    return err;
}

aErr UpdaterEntity::FirmwareWrite(uint32_t count) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Write {cmdUPGRADE, val_UPGRADE_WRITE, %d}\n\n", count);
    // The count goes high byte first in two bytes; pieces never exceed the 16-bit blockSize, so
    // they fit.
    const uint8_t request[] = {val_UPGRADE_WRITE, static_cast<uint8_t>(count >> 8),
                               static_cast<uint8_t>(count)};
    const Reply reply = _exchange(request, sizeof request, val_UPGRADE_STATUS, STATUS_LENGTH,
                                  "NETWORK: Error sending UPGRADE_WRITE (%d, %s)\n");
    // A failed send returns its error. A missing, short or refused reply all become
    // aErrInvalidOption.
    if (!reply.sent)
        return reply.err;
    if (!reply.complete || reply.data[2] != STATUS_OK) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: invalid or error reply when loader writing firmware.\n\n");
        return aErrInvalidOption;
    }
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated write\n\n");
    return aErrNone;
}

aErr UpdaterEntity::LoaderStart() {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Start {cmdUPGRADE, val_UPGRADE_LOAD}\n");
    const uint8_t request[] = {val_UPGRADE_LOAD};
    Reply reply = _exchange(request, sizeof request, val_UPGRADE_LOAD, REPLY_MATCH_LENGTH,
                            "NETWORK: Error sending UPGRADE_LOAD (%d)\n");
    if (!reply.sent)
        return reply.err;
    if (reply.err == aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start\n");
        return aErrNone;
    }
    // A device that restarts into its loader without answering is not reached again by its serial
    // number when the loader comes up as another device (an i.MX does): its answer timed out, and the
    // search for the device after the loader started finds it, or says why not.
    aErr err = _reconnect(RECONNECT_DELAY_MS);
    // This is the path for a device that gave no LOAD answer and that neither its serial number
    // nor the default one could reach again.
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader. [%d, %s]\n", err,
                 aError_GetErrorText(err));
        aCause_Set(aErrTimeout, "the device did not answer LOAD and was not reached again: %s",
                   aCause_TextFor(err)[0] != '\0' ? aCause_TextFor(err) : aError_GetErrorText(err));
        return aErrTimeout;
    }
    // After reconnecting, the LOAD reply is awaited once more on the new link.
    err = _await(val_UPGRADE_LOAD, reply.data, reply.length);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader (Reconnect). [%d, %s]\n",
                 err, aError_GetErrorText(err));
        return err;
    }
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start (Reconnect)\n");
    return aErrNone;
}

// Allows twice RECONNECT_ATTEMPTS tries, each one's result being the lambda's error. Attempts
// numbered past RECONNECT_ATTEMPTS connect over USB with DEFAULT_SERIAL_NUMBER, and the log counts
// them again from the start.
aErr UpdaterEntity::_reconnect(uint32_t delayMs) {
    if (module == nullptr)
        return aErrResource;
    // A loader that came up without its factory data is searched for by the default serial number once
    // the device's own has had all its attempts.
    return aPause_Retry(2 * RECONNECT_ATTEMPTS, delayMs, [&](unsigned attempt) {
        const bool byDefault = attempt > RECONNECT_ATTEMPTS;
        Log::log(DEBUG_Network, "NETWORK: Attempting to reconnect%s. Attempt: %d of %d\n",
                 byDefault ? " DEFAULT sn" : "", byDefault ? attempt - RECONNECT_ATTEMPTS : attempt,
                 RECONNECT_ATTEMPTS);
        // A failed attempt may leave the link holding its id, which would refuse every later one; each
        // attempt therefore starts from a released link.
        module->disconnect();
        aErr err = byDefault ? module->connect(USB, DEFAULT_SERIAL_NUMBER) : module->reconnect();
        if (err == aErrNone)
            Log::log(DEBUG_Network, "NETWORK: Reconnected to device\n");
        else
            Log::log(DEBUG_Network, "NETWORK: Couldn't reconnect to device delaying: %d ms\n", delayMs);
        return err;
    });
}

aErr UpdaterEntity::LoaderReboot(UpdaterDisplayInterface& display) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: LoaderReboot {cmdUPGRADE, val_UPGRADE_REBOOT}\n");
    const uint8_t request[] = {val_UPGRADE_REBOOT};
    // The drop count is taken before sending, so a drop that happens quickly after the reboot
    // still shows as a changed count.
    const uint32_t drops = module != nullptr ? module->dropCount() : 0;
    aErr err = _send(request, sizeof request);
    if (err != aErrNone)
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending Loader REBOOT\n");
    unsigned rounds = 0;
    // Waits for the link to drop, shown by disconnection or a new drop, in up to
    // REBOOT_WAIT_ROUNDS rounds of REBOOT_ROUND_MS. A send error is kept and returned unless a
    // timeout replaces it. noRebootWait stops after the first round.
    while (module != nullptr && module->isConnected() && module->dropCount() == drops) {
        if (rounds == REBOOT_WAIT_ROUNDS) {
            Log::log(0, "NETWORK: The device kept its link for %d ms after the reboot command.\n",
                     rounds * REBOOT_ROUND_MS);
            err = aErrTimeout;
            break;
        }
        module->awaitDisconnect(drops, aPause_Ms(REBOOT_ROUND_MS));
        ++rounds;
        display.update_spinner(true, VERIFY_LABEL);
        Log::log(DEBUG_Network_FIRM, "Waiting for link to drop.\n");
        Log::log(DEBUG_Network_FIRM, "Rebooting Device\n");
        if (noRebootWait)
            break;
    }
    display.update_spinner(false, VERIFY_LABEL);
    return err;
}

aErr UpdaterEntity::CheckUEIDataSupport() {
    if (module == nullptr)
        return aErrResource;
    // Nothing here resets useUEIData, so a failed check leaves any earlier value in place.
    aErr err = module->hasUEI(cmdUPGRADE, val_UPGRADE_DATA_UEI, 0, aUEI_OPTION_SET);
    Log::log(DEBUG_Network_FIRM, "NETWORK: CheckUEIDataSupport: Error: %d\n", err);
    if (err == aErrNone)
        useUEIData = true;
    return err;
}

aErr UpdaterEntity::CheckPooledPacketsSupport() {
    SystemClass system;
    system.init(module, 0);
    uint32_t features = 0;
    aErr err = system.getProtocolFeatures(&features);
    Log::log(DEBUG_Network_FIRM, "NETWORK: Protocol Version: %d Error: %d\n", features, err);
    if (err != aErrNone)
        return err;
    // A device without the feature is not an error, and its link is left as it was.
    if (!(features & POOLED_PACKETS_FEATURE))
        return aErrNone;
    Link* link = module->getLink();
    if (link == nullptr)
        return aErrConnection;
    return link->enablePooledPackets(true);
}
