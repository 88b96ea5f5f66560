/*
 * Recovers a device's firmware through its boot ROM, with the attempt kept in the update history
 * by _recorded. Under the host's device locks, Get_Fingerprint finds the chip family and its
 * identifier. Unless a BIRD file was given, the server then maps that identifier to the device's
 * serial number and build. The loaded image is checked and written by the family's own path: for
 * i.MX the recovery loader started during fingerprinting is reached over USB, and for LPC the
 * firmware blocks are first decoded with the fingerprint.
 */
#include "Updater.h"

#include "BirdFile.h"
#include "BirdImageCheck.h"
#include "DeviceLock.h"
#include "Log.h"
#include "Module.h"
#include "ServerFailure.h"
#include "UpdateServerRequest.h"
#include "UpdaterDisplayInterface.h"
#include "aCause.h"
#include "aPause.h"
#include "aTime.h"

#include <stdexcept>

using Korvalen::Quorvanta::Module;

namespace {

using Level = UpdaterDisplayInterface::Level;

// The boot ROM's probe for an LPC chip always runs at this rate, whatever rate the programming uses.
constexpr uint32_t FINGERPRINT_BAUD = 115200;
// Pause in milliseconds between attempts to connect to the recovery loader.
constexpr uint32_t RECONNECT_DELAY_MS = 1000;

} // namespace

bool Updater::Recover_Firmware(const std::string& port, uint32_t build, uint32_t baud, uint32_t serial,
                               const std::string& birdFile) {
    return _recorded("recover", serial, port,
                     [&] { return _recover_firmware(port, build, baud, serial, birdFile); });
}

bool Updater::_recover_firmware(const std::string& port, uint32_t build, uint32_t baud, uint32_t serial,
                                const std::string& birdFile) {
    // Cleared so that _recorded, which reads lastFirmwareFile after the run, cannot report a file
    // from an earlier run.
    lastFirmwareFile = {};
    // Recovery loaders share one serial number, so one recovery runs at a time on the host.
    DeviceLock lock;
    // The default serial number is always locked, and the device's own serial too when one is
    // given and differs from it; if either lock fails, nothing is done.
    if (!_lock_device(lock, DEFAULT_SERIAL_NUMBER) ||
        (serial != 0 && serial != DEFAULT_SERIAL_NUMBER && !_lock_device(lock, serial)))
        return false;
    uint64_t start = aTime_GetMSTicks();
    Fingerprint fingerprint = {};
    // The boot ROM is probed at FINGERPRINT_BAUD, not the programming baud. resetAfter is false,
    // so the i.MX loader stays up for the transfer.
    if (!Get_Fingerprint(fingerprint, port, serial, birdFile, FINGERPRINT_BAUD, false)) {
        display.message(Level::ERROR, "Could not get Device Identifier");
        return false;
    }
    // Without a file the server's serial replaces the given one, and its build is used only when
    // the caller asked for build 0. With a file, build is reset to 0 and the given serial is kept.
    if (birdFile.empty()) {
        uint32_t serverSerial = serial;
        uint32_t serverBuild = 0;
        if (!UpdateServerRequest::GetRecoveryInfo(fingerprint, serverSerial, serverBuild, serverUrl)) {
            ShowServerFailure(display, "Failed to retrieve recovery information from Korvalen server");
            return false;
        }
        serial = serverSerial;
        if (build == 0)
            build = serverBuild;
    } else {
        build = 0;
    }
    BirdFile file;
    try {
        file = load_bird("Recovering", birdFile, serial, build, true);
    } catch (const std::runtime_error&) {
        _bird_load_failed();
        return false;
    }
    if (file.hasSerialNumberBlock) {
        display.message(Level::ERROR, "Updater does not support offline recovery");
        return false;
    }
    bool recovered = false;
    switch (chipFamily) {
    // The chip is erased only for an image that can be written whole.
    case CHIP_IMX1050:
        recovered = _usable(display, file, BirdUse::RECOVERY_IMX) &&
                    _recover_firmware_imx(display, file, serial, useUEIBytes);
        break;
    case CHIP_LPC17XX:
        recovered = _usable(display, file, BirdUse::RECOVERY_LPC) && file.DecodeFirmwareBlocks(fingerprint) &&
                    _recover_firmware_lpc(display, file, port, baud);
        break;
    default:
        display.message(Level::ERROR, "Unknown device");
        break;
    }
    // Shown whatever the outcome, timed from after the locks; 12345 ms shows as "12.3450 sec".
    display.message(Level::INFO, "Update time: %.4f sec",
                    static_cast<double>(aTime_GetMSTicks() - start) / 1000);
    return recovered;
}

// The recovery loader shows the default serial number until the device has been given its own.
bool Updater::_recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& file, uint32_t serial,
                                    bool useUEIBytes) {
    Module module(uint8_t{0}, uint8_t{0});
    if (_disableEther(module, display) == aErrNone) {
        const std::vector<uint32_t> serials = _recovery_loader_serials(serial);
        // The connection is tried up to CONNECT_ATTEMPTS times, RECONNECT_DELAY_MS apart, against
        // every serial the loader may answer to. Success is judged by isConnected, and err
        // supplies the failure text.
        const aErr err = aPause_Retry(CONNECT_ATTEMPTS, RECONNECT_DELAY_MS,
                                      [&](unsigned) { return _connect_to_any(module, USB, serials); });
        if (!module.isConnected()) {
            display.failure(err, "Could not connect to device", aCause_TextFor(err));
            return false;
        }
        if (_transfer_firmware(display, module, file, false, useUEIBytes) == aErrNone)
            return true;
    }
    display.message(Level::ERROR, "Failed to transfer firmware");
    return false;
}
