#include "Updater.h"

#include "BirdFile.h"
#include "Log.h"
#include "Module.h"
#include "UpdaterDisplayInterface.h"
#include "UpdaterEntity.h"

#include <string>

using Korvalen::Quorvanta::Module;

namespace {

using Level = UpdaterDisplayInterface::Level;

// A TCP/IP stream makes its connection again by itself, so the link keeps running through the reboot and
// the device leaving shows only as a lost connection, which a device that keeps it never gives. Like a
// device behind a router, it gets one round of waiting, ended early by a lost connection.
bool _link_outlives_reboot(const Module& module, bool routed) {
    linkSpec spec{};
    return routed || (module.getLinkSpecifier(&spec) == aErrNone && spec.type == TCPIP);
}

// The time a device restarting into its loader may take to leave; whatever is sent meanwhile is lost.
// The wait ends as soon as the device is seen leaving: its link stops running, or (over TCP/IP, whose
// stream makes its connection again underneath) the connection is lost. That takes a time of its own
// that does not shrink with the protocol's pauses, so this bound is not taken through the pause seam. A
// device whose loader runs on the same connection costs this wait and nothing else.
constexpr uint32_t LOADER_RESTART_MS = 500;
// The most a broken connection is given to be made again underneath before a block is sent once more; the
// wait ends as soon as it is.
constexpr uint32_t CONNECTION_REMADE_MS = 3000;

// "Failed to transfer KIND block N of COUNT [CODE, NAME]".
std::string _block_message(const char* kind, size_t number, size_t count, aErr err) {
    return std::string("Failed to transfer ") + kind + " block " + std::to_string(number) + " of " +
           std::to_string(count) + " [" + std::to_string(err) + ", " + aError_GetErrorText(err) + "]";
}

// What a block's failure was: a device that went away while an answer was awaited may show only as the
// time-out of that wait, so the link is asked too.
aErr _block_error(aErr err, const Module& module) {
    return module.isConnected() ? err : aErr(aErrConnection);
}

// Why a block failed as a person reads it, with what the connection met when it was lost, and where
// that leaves the device.
std::string _block_failure(aErr err, const Module& module, const char* leaves) {
    std::string cause;
    switch (err) {
    case aErrConnection:
    case aErrIO:
        cause = "connection to the device lost";
        if (const std::string met = module.connectionCause(); !met.empty())
            cause += ": " + met;
        break;
    case aErrTimeout:
        cause = "the device did not answer in time";
        break;
    default:
        cause = "the device refused it";
        break;
    }
    return cause + "; " + leaves;
}

// One block's bar, told to the display also as the bytes of the whole transfer sent so far.
class WholeTransferProgress final : public UpdaterDisplayInterface {
public:
    WholeTransferProgress(UpdaterDisplayInterface& whole, uint64_t before, uint64_t block, uint64_t total)
        : whole(whole), before(before), block(block), total(total) {
        muted = whole.muted;
    }

    void display_progress(bool show) override { whole.display_progress(show); }
    void update_progress(double fraction, const char* label) override {
        whole.update_progress(fraction, label);
        whole.transfer_progress(before + static_cast<uint64_t>(fraction * static_cast<double>(block)), total);
    }
    void update_spinner(bool running, const char* label) override { whole.update_spinner(running, label); }
    void info_message(const char* text) override { whole.info_message(text); }
    void error_message(const char* text) override { whole.error_message(text); }
    void failed(const FailureRecord& failure) override { whole.failed(failure); }

private:
    UpdaterDisplayInterface& whole;
    uint64_t before;
    uint64_t block;
    uint64_t total;
};

uint64_t _bytes_of(const std::vector<BirdBlock>& blocks) {
    uint64_t bytes = 0;
    for (const BirdBlock& block : blocks)
        bytes += block.length;
    return bytes;
}

const char* const LEFT_IN_FIRMWARE = "the device still runs its firmware";
const char* const LEFT_IN_LOADER = "the device waits in its loader; run the same command again to finish";

} // namespace

aErr Updater::_transfer_loader(UpdaterDisplayInterface& display, Module& module, BirdFile& file) {
    UpdaterEntity entity;
    entity.init(&module, 0, true, false);
    aErr err = entity.LoaderInit();
    if (err != aErrNone) {
        Log::log(DEBUG_Updater, "Error starting loader [%d, %s].\n", err, aError_GetErrorText(err));
        return err;
    }
    display.message(Level::INFO, "Transferring loader to device");
    std::vector<BirdBlock> blocks = file.FindBlocks(BirdFile::BLOCK_LOADER);
    display.display_progress(true);
    uint32_t transferred = 0;
    uint32_t total = 0;
    for (const BirdBlock& block : blocks) {
        display.message(Level::INFO, "Transferring loader block %u of %zu, %u bytes", transferred + 1,
                        blocks.size(), block.length);
        uint16_t blockSize = 0;
        err = entity.TransferPrepare(block.data, block.length, block.flags, blockSize);
        if (err != aErrNone && err != aErrTimeout) {
            Log::log(DEBUG_Updater, "Error Preparing transfer [%d, %s].\n", err, aError_GetErrorText(err));
        } else {
            err = entity.LoaderTransfer(block.data, block.length);
            if (err != aErrNone)
                Log::log(DEBUG_Updater, "Error loader transfer [%d, %s].\n", err, aError_GetErrorText(err));
        }
        // A loader with a block missing must not be started.
        if (err != aErrNone) {
            err = _block_error(err, module);
            display.failure(err, _block_message("loader", transferred + 1, blocks.size(), err),
                            _block_failure(err, module, LEFT_IN_FIRMWARE));
            break;
        }
        total += block.length;
        ++transferred;
        display.transfer_progress(total, _bytes_of(blocks));
    }
    display.message(Level::INFO, "Transferred %u blocks, %u total bytes", transferred, total);
    display.display_progress(false);
    if (err != aErrNone)
        return err;
    display.message(Level::INFO, "Starting Load on Device");
    const uint32_t drops = module.dropCount();
    err = entity.LoaderStart();
    if (err == aErrTimeout) {
        Log::log(DEBUG_Updater,
                 "Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n");
        err = aErrNone;
    } else if (err != aErrNone) {
        display.message(Level::ERROR, "Error starting loader [%d, %s]", err, aError_GetErrorText(err));
    }
    if (err == aErrNone)
        module.awaitDisconnect(drops, LOADER_RESTART_MS);
    return err;
}

aErr Updater::_transfer_firmware(UpdaterDisplayInterface& display, Module& module, BirdFile& file,
                                 bool routed, bool useUEIBytes) {
    UpdaterEntity entity;
    entity.init(&module, 0, true, _link_outlives_reboot(module, routed));
    if (useUEIBytes && entity.CheckUEIDataSupport() == aErrNone)
        entity.CheckPooledPacketsSupport();
    Log::log(DEBUG_Updater, "Transferring firmware to device %s\n", file.path.c_str());
    std::vector<BirdBlock> blocks = file.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    aErr err = aErrNone;
    uint32_t transferred = 0;
    uint32_t total = 0;
    for (size_t k = 0; k < blocks.size() && err == aErrNone; ++k) {
        const BirdBlock& block = blocks[k];
        for (unsigned attempt = 0; attempt < BLOCK_RETRIES; ++attempt) {
            display.message(Level::INFO, "Transferring firmware block %zu of %zu, %u bytes", k + 1,
                            blocks.size(), block.length);
            if (attempt > 0)
                display.message(Level::INFO, "  Retry %u", attempt);
            uint16_t blockSize = 0;
            const uint32_t drops = module.dropCount();
            err = entity.TransferPrepare(block.data, block.length, block.flags, blockSize);
            if (err != aErrNone) {
                Log::log(DEBUG_Updater, "Error firmware transfer init: [%d, %s].\n", err,
                         aError_GetErrorText(err));
                break;
            }
            WholeTransferProgress progress(display, total, block.length, _bytes_of(blocks));
            err = entity.FirmwareTransfer(block.data, block.length, blockSize, progress);
            if (err == aErrNone)
                break;
            Log::log(DEBUG_Updater, "Error firmware transfer [%d, %s].\n", err, aError_GetErrorText(err));
            // A write into a connection that broke: a TCP/IP stream makes it again underneath, and the
            // retry is sent once it has, rather than into the same broken one.
            if (err == aErrConnection)
                module.awaitDisconnect(drops, CONNECTION_REMADE_MS);
        }
        if (err != aErrNone) {
            Log::log(DEBUG_Updater, "Error firmware transfer block failed.\n");
            err = _block_error(err, module);
            display.failure(err, _block_message("firmware", k + 1, blocks.size(), err),
                            _block_failure(err, module, LEFT_IN_LOADER));
            break;
        }
        total += block.length;
        ++transferred;
    }
    display.message(Level::INFO, "Transferred %u blocks, %u total bytes", transferred, total);
    FailureStep step("reboot", FailureStep::Current().device);
    if (err == aErrNone)
        err = entity.LoaderReboot(display);
    return err;
}
