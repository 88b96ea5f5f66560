#include "Updater.h"

#include "BirdFile.h"
#include "BirdImageCheck.h"
#include "DeviceLock.h"
#include "Interruption.h"
#include "Log.h"
#include "Module.h"
#include "SerialText.h"
#include "SystemClass.h"
#include "UpdateServerRequest.h"
#include "UpdaterDisplayInterface.h"
#include "UpdaterStore.h"
#include "aCause.h"
#include "aDefs.h"
#include "aError.h"
#include "aPause.h"
#include "aTime.h"
#include "libusb_context.h"

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>

using Korvalen::Quorvanta::Module;
using Korvalen::Quorvanta::SystemClass;

namespace {

using Level = UpdaterDisplayInterface::Level;

// The pause between searches for a device that restarted into its loader, taken through the pause seam.
constexpr uint32_t RECONNECT_DELAY_MS = 1000;
// Searches over USB between two fresh starts of the USB context.
constexpr unsigned USB_REFRESH_ATTEMPTS = 3;
// The longest of the messages formatted here: "Connected device model and Bird file model do not match
// [NAME] (CODE)" with the longest model name, and the loader's "did not come back".
constexpr size_t MESSAGE_SIZE = 128;
const char* const LEFT_STARTING_LOADER =
    "the device may still be starting its loader; run the same command again to finish";

std::string _stored_name(uint32_t build) {
    return std::to_string(build) + Updater::BIRD_FILE_EXTENSION;
}

// The settings name builds as "<build>.bird"; the number ends where the digits do.
uint32_t _setting_build(UpdaterStoreItem& device, const char* key) {
    int32_t build = device.settings.GetInt(key, 0);
    return build > 0 ? static_cast<uint32_t>(build) : 0;
}

bool _holds_build(UpdaterStoreItem& device, uint32_t build) {
    if (!device.IsValid())
        return false;
    try {
        device.ReadBirdFile(_stored_name(build));
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

// Over USB, and over TCP/IP when USB does not know the device; the transport that answered, or INVALID
// with the failure's code and cause. A device that USB found but could not open may be another one on
// the network; when the network does not know it either, USB's refusal is the reason.
linkType _connect_direct(Module& module, uint32_t serial, aErr& err, std::string& cause) {
    err = module.connect(USB, serial);
    if (err == aErrNone)
        return USB;
    cause = aCause_TextFor(err);
    if (err != aErrNotFound && err != aErrPermission)
        return INVALID;
    const aErr overUsb = err;
    err = module.connect(TCPIP, serial);
    if (err == aErrNone)
        return TCPIP;
    if (err == aErrNotFound && overUsb == aErrPermission)
        err = overUsb;
    else
        cause = aCause_TextFor(err);
    return INVALID;
}

// "FORMAT (CAUSE)" for a device's serial number, with the cause the library left for the code.
void _connect_failure(UpdaterDisplayInterface& display, aErr err, const char* format, uint32_t serial,
                      const std::string& cause) {
    char shown[MESSAGE_SIZE];
    std::snprintf(shown, sizeof shown, format, serial);
    display.failure(err, shown, cause);
}

// The I2C address of the last module behind the router that reports the serial number; 0 when none does.
uint16_t _network_address(const std::vector<DeviceInfo>& devices, uint32_t serial) {
    uint16_t address = 0;
    for (const DeviceInfo& device : devices)
        if (device.serialNumber == serial)
            address = device.i2cAddress;
    return address;
}

} // namespace

uint32_t Updater::_select_build(UpdaterStoreItem& device, uint32_t serial) {
    std::string serverBuild;
    std::string firmware;
    UpdateServerRequest::QueryBuild(serial, serverBuild, firmware, serverUrl);
    uint32_t build = _number_or_zero(serverBuild);
    if (build != 0 && !_holds_build(device, build)) {
        display.message(
            Level::INFO,
            "New firmware is available.  Updater will proceed if valid firmware is found locally.");
        build = 0;
    }
    if (build == 0) {
        build = _setting_build(device, KEY_LATEST_DOWNLOAD);
        if (build != 0)
            display.message(Level::INFO, "Updating with the Latest Download");
    }
    if (build == 0) {
        build = _setting_build(device, KEY_LATEST_TRANSFER);
        if (build != 0)
            display.message(Level::INFO, "Updating with the Latest Transfer");
    }
    return build;
}

uint32_t Updater::Choose_Build(uint32_t serial) {
    std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, storeDirectory, "Choose_Build");
    if (!store)
        return 0;
    UpdaterStoreItem device;
    store->FindDevice(serial, &device);
    return _select_build(device, serial);
}

bool Updater::Update_Firmware(uint32_t serial, uint32_t build, const std::string& birdFile,
                              uint8_t moduleAddress, uint32_t router, bool override) {
    return _recorded("update", serial, "", [&] {
        return _update_firmware(serial, build, birdFile, moduleAddress, router, override);
    });
}

bool Updater::_update_firmware(uint32_t serial, uint32_t build, const std::string& birdFile,
                               uint8_t moduleAddress, uint32_t router, bool override) {
    lastFirmwareFile = {};
    if (serial == 0) {
        display.message(Level::ERROR, "Update command must specify the specific device");
        return false;
    }
    FailureStep step("lock", serial);
    DeviceLock lock;
    if (!_lock_device(lock, serial))
        return false;
    std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, storeDirectory, "Update_Firmware");
    if (!store)
        return false;
    UpdaterStoreItem device;
    if (!store->FindDevice(serial, &device) && !birdFile.empty()) {
        // The installation is recorded in the device's own settings, so a device updated from a file it
        // has never been stored with gets its entry now.
        try {
            device = store->AddDevice(serial);
        } catch (const std::runtime_error& error) {
            display.message(Level::ERROR, "Failed to create the store entry of device %08X: %s", serial,
                            error.what());
            return false;
        }
    }
    uint64_t start = aTime_GetMSTicks();
    step.Enter("validate");

    if (birdFile.empty()) {
        if (build == 0)
            build = _select_build(device, serial);
        if (build == 0) {
            display.message(Level::ERROR, "Could not find valid build for this device.");
            return false;
        }
    }
    BirdFile file;
    try {
        file = load_bird("Updating", birdFile, serial, build, false);
    } catch (const std::runtime_error&) {
        _bird_load_failed();
        return false;
    }
    if (!_usable(display, file, BirdUse::UPDATE))
        return false;
    if (file.hasSerialNumberBlock) {
        Log::log(DEBUG_Updater, "Setting serial number into firmware... ");
        if (!file.ReplaceSerialNumber(serial)) {
            Log::log(DEBUG_Updater, "Error: Unable to modify serial number in bird.\n");
            display.failure(aErrParam, "Birdfile failed validation",
                            "the serial number could not be written into the generic image");
            return false;
        }
        Log::log(DEBUG_Updater, " Serial Number inserted into firmware.\n");
    }

    Module module(moduleAddress, uint8_t{0});
    linkType transport = INVALID;
    step.Enter("connect");
    std::optional<aErr> connected = _connect_for_update(module, serial, router, transport);
    if (!connected)
        return false;
    aErr err = *connected;
    std::string mismatch;
    step.Enter("validate");
    if (err == aErrNone && !override && !_validate_birdfile(display, file, module, serial, mismatch)) {
        display.failure(aErrParam, "Birdfile failed validation", mismatch);
        return false;
    }
    // From the loader on, the device runs no firmware until the update ends.
    InterruptNotice notice("installing firmware on " + SerialText(serial),
                           "the device waits in its loader; run the same command again to finish");
    step.Enter("loader");
    if (err == aErrNone)
        err = _transfer_loader(display, module, file);
    if (err == aErrNone && !module.isConnected()) {
        err = _reconnect_after_loader(module, transport, {serial});
        if (err != aErrNone) {
            char shown[MESSAGE_SIZE];
            std::snprintf(shown, sizeof shown,
                          "Module [%08X] did not come back from its loader after %u attempts [%d, %s]",
                          serial, CONNECT_ATTEMPTS, err, aError_GetErrorText(err));
            display.failure(err, shown, LEFT_STARTING_LOADER);
        }
    }
    step.Enter("firmware");
    if (err == aErrNone)
        err = _transfer_firmware(display, module, file, router != 0, useUEIBytes);

    if (err != aErrNone) {
        Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", err);
        return false;
    }
    step.Enter("confirm");
    if (!_confirm_running(module, serial, router != 0, transport, file.GetBuild()))
        return false;
    device.settings.Add(KEY_LATEST_TRANSFER, birdFile.empty() ? _stored_name(build) : birdFile);
    device.settings.Add(KEY_LAST_TRANSFER_DATE, KeyValueStore::CurrentTimeText());
    device.settings.Save();
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    display.message(Level::INFO, "Update time: %.4f sec",
                    static_cast<double>(aTime_GetMSTicks() - start) / 1000);
    return true;
}

bool Updater::_lock_device(DeviceLock& lock, uint32_t serial) {
    std::string cause;
    const aErr err = lock.Take(serial, cause);
    if (err == aErrNone)
        return true;
    _connect_failure(display, err,
                     err == aErrBusy
                         ? "Device busy: module [%08X] is being updated or recovered by another run"
                         : "Could not take the lock of module [%08X]",
                     serial, cause);
    return false;
}

// The connection errors of a direct or routed device go on to the end of the update, which logs them;
// not finding the device on the router's network, or the router itself, ends the update at once (none).
std::optional<aErr> Updater::_connect_for_update(Module& module, uint32_t serial, uint32_t router,
                                                 linkType& transport) {
    aErr err = _disableEther(module, display);
    if (err != aErrNone)
        return err;
    std::string cause;
    if (router == 0) {
        transport = _connect_direct(module, serial, err, cause);
        if (err != aErrNone)
            _connect_failure(display, err, "Failed to connect to module [%08X]", serial, cause);
        else
            _note_connection(module, transport, router);
        return err;
    }
    if (module.getModuleAddress() == 0) {
        std::vector<DeviceInfo> devices = Discover_QVNetwork_Devices(router, INVALID);
        if (devices.empty()) {
            display.message(Level::ERROR, "Unable to find modules on Network");
            return std::nullopt;
        }
        uint16_t address = _network_address(devices, serial);
        if (address == 0) {
            display.message(
                Level::ERROR,
                "Module address required for indirect firmware update, could not find serial number "
                "[0x%08X] on network",
                serial);
            return std::nullopt;
        }
        module.setModuleAddress(static_cast<uint8_t>(address));
    }
    // The device keeps the router's connection; the router object itself is not needed after this.
    Module routerModule(uint8_t{0}, uint8_t{0});
    err = _disableEther(routerModule, display);
    if (err != aErrNone)
        return err;
    transport = _connect_direct(routerModule, router, err, cause);
    if (err != aErrNone) {
        _connect_failure(display, err, "Failed to connect to link module [%08X]", router, cause);
        return std::nullopt;
    }
    err = module.connectThroughLinkModule(&routerModule);
    if (err != aErrNone)
        _connect_failure(display, err, "Failed to connect to module [%08X]", serial, aCause_TextFor(err));
    else
        _note_connection(module, transport, router);
    return err;
}

// The device restarted into its loader and comes back as a new device: it is searched for again over the
// transport it was first reached through. A USB context can keep a stale view of a bus that a device
// left and re-joined, so every third attempt starts from a fresh one; what the connection before and
// the attempts so far left open is closed first, so no link of this update stays on the stale context.
aErr Updater::_reconnect_after_loader(Module& module, linkType transport,
                                      const std::vector<uint32_t>& serials) {
    module.disconnect();
    return aPause_Retry(CONNECT_ATTEMPTS, RECONNECT_DELAY_MS,
                        [&](unsigned attempt) { return _search_round(module, transport, serials, attempt); });
}

aErr Updater::_search_round(Module& module, linkType transport, const std::vector<uint32_t>& serials,
                            unsigned attempt) {
    if (transport == USB && attempt % USB_REFRESH_ATTEMPTS == 0) {
        Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
        Quorvanta_libusb_exit();
    }
    return _connect_to_any(module, transport, serials);
}

// The device runs its new firmware only once it says so. It is found again as it was reached (the link
// its reboot ended is made again; through a router the link stays and the module answers once it has
// restarted) and asked for its build; a device that is slow to come back, or still answers as the old
// firmware, is asked again within the reconnection rounds before the update is called failed.
bool Updater::_confirm_running(Module& module, uint32_t serial, bool routed, linkType transport,
                               uint32_t installed) {
    const uint64_t rebooted = aTime_GetMSTicks();
    uint32_t running = 0;
    unsigned rounds = 0;
    unsigned unanswered = 0;
    const aErr err = aPause_Retry(CONNECT_ATTEMPTS, RECONNECT_DELAY_MS, [&](unsigned attempt) {
        rounds = attempt;
        if (!module.isConnected()) {
            if (routed)
                return aErr(aErrConnection);
            module.disconnect();
            if (const aErr connected = _search_round(module, transport, {serial}, attempt);
                connected != aErrNone)
                return connected;
        }
        running = _get_build_number(module);
        const bool confirmed = running != 0 && (installed == 0 || running == installed);
        unanswered += confirmed ? 0 : 1;
        return confirmed ? aErr(aErrNone) : running == 0 ? aErr(aErrNotReady) : aErr(aErrVersion);
    });
    char shown[MESSAGE_SIZE];
    if (err == aErrNone) {
        // A device on its way back is not there for a round or two (USB enumerates it anew); one that was
        // there and did not answer as the new firmware, or took longer, is worth a note.
        if (unanswered > 0 || rounds > USB_REFRESH_ATTEMPTS)
            display.message(Level::INFO, "Module [%08X] came back after %.1f sec, running build %u", serial,
                            static_cast<double>(aTime_GetMSTicks() - rebooted) / 1000, running);
        return true;
    }
    if (running != 0) {
        std::snprintf(shown, sizeof shown, "Module [%08X] runs build %u after its update, not build %u",
                      serial, running, installed);
        display.failure(
            aErrVersion, shown,
            "the firmware was written, but the device did not start it; run the same command again");
        return false;
    }
    std::snprintf(shown, sizeof shown, "Module [%08X] did not come back after its reboot [%d, %s]", serial,
                  err, aError_GetErrorText(err));
    display.failure(err, shown,
                    "the firmware was written, but the device was not seen running it; run the same command "
                    "again to finish");
    return false;
}

aErr Updater::_connect_to_any(Module& module, linkType transport, const std::vector<uint32_t>& serials) {
    aErr err = aErrNotFound;
    for (uint32_t serial : serials) {
        if ((err = module.discoverAndConnect(transport, serial)) == aErrNone)
            break;
        // A failed attempt can leave the link holding its id, which would refuse the next one.
        module.disconnect();
    }
    return err;
}

std::vector<uint32_t> Updater::_recovery_loader_serials(uint32_t serial) {
    if (serial == 0 || serial == DEFAULT_SERIAL_NUMBER)
        return {DEFAULT_SERIAL_NUMBER};
    return {DEFAULT_SERIAL_NUMBER, serial};
}

bool Updater::_validate_birdfile(UpdaterDisplayInterface& display, const BirdFile& file, Module& module,
                                 uint32_t serial, std::string& cause) {
    if (file.blocks.empty()) {
        cause = "the file holds no blocks";
        return false;
    }
    if (!file.hasSerialNumberBlock && !file.ValidateSerialNumber(serial)) {
        cause = "the file is for serial number " + SerialText(file.GetSerialNumber()) + ", the device is " +
                SerialText(serial);
        return false;
    }
    Log::log(DEBUG_Updater, "UpdateFirmware() Connecting to device\n");
    SystemClass system;
    system.init(&module, 0);
    uint32_t deviceSerial = 0;
    aErr err = system.getSerialNumber(&deviceSerial);
    if (deviceSerial != serial) {
        Log::log(DEBUG_Updater, "Bird serial number and connected device don't match (%d).\n", err);
        cause = err != aErrNone
                    ? std::string("the device's serial number could not be read: ") + aError_GetErrorText(err)
                    : "the device connected answers as serial number " + SerialText(deviceSerial) + ", not " +
                          SerialText(serial);
        return false;
    }
    uint8_t model = 0;
    err = system.getModel(&model);
    const char* modelName = aDefs_GetModelName(model);
    if (!file.ValidateModel(modelName)) {
        const std::string fileModel = file.GetModel().empty() ? "no model" : file.GetModel();
        char shown[MESSAGE_SIZE];
        std::snprintf(shown, sizeof shown,
                      "Connected device model and Bird file model do not match [%s] (%d)", modelName, err);
        display.failure(aErrParam, shown, "the file is for " + fileModel);
        cause = "the device is a " + std::string(modelName) + ", the file is for " + fileModel;
        return false;
    }
    return true;
}
