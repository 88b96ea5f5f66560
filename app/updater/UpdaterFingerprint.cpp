/*
 * Finds which NXP boot ROM answers on a port and reads the chip's unique identifier from it. It
 * tries an LPC17xx over serial first, then places a recovery loader into an i.MX RT1050 and asks
 * that loader for the identifier. Get_Fingerprint sets chipFamily to the family it tried last, so
 * after a success it names the chip that answered. Each attempt fills its own cause text, and
 * those texts are shown only when both attempts fail. The i.MX path takes its loader blocks from
 * the BIRD image chosen by _recovery_image, writes them through the SDP loader, starts the loader,
 * then reconnects as a module and reads the identifier word by word.
 */
#include "Updater.h"

#include "BirdFile.h"
#include "BirdImageCheck.h"
#include "HID_SDPLoader.h"
#include "IMX1050.h"
#include "Log.h"
#include "Module.h"
#include "NXPSerial.h"
#include "SDPLoader.h"
#include "Serial_SDPLoader_unix.h"
#include "SystemClass.h"
#include "UpdaterDisplayInterface.h"
#include "UpdaterStore.h"
#include "aCause.h"

#include <cstdio>
#include <stdexcept>

using Korvalen::Quorvanta::Module;
using Korvalen::Quorvanta::SystemClass;

namespace {

using Level = UpdaterDisplayInterface::Level;

// The port text that selects the i.MX boot ROM's USB HID interface instead of a serial device.
constexpr const char* USB_PORT = "USB";
// The system entity's option holding the chip's unique identifier, one word per subindex.
constexpr uint8_t SYSTEM_UNIQUE_IDENTIFIER = 39;

// Prints the boot ROM's USB vendor and product ids as four uppercase hex digits each, joined by a
// colon, for the failure text when no HID device is found.
std::string _usb_id() {
    char text[16];
    std::snprintf(text, sizeof text, "%04X:%04X", IMX1050::VID, IMX1050::PID);
    return text;
}

// The first BLOCK_LOADER_START block of at least 4 bytes gives the start address, read by GetInt
// from its first 4 bytes; shorter blocks are skipped, and without any the chip's default loader
// IVT address is used.
uint32_t _loader_start(const BirdFile& file) {
    for (const BirdBlock& block : file.FindBlocks(BirdFile::BLOCK_LOADER_START))
        if (block.length >= 4)
            return GetInt(block.data);
    return IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS;
}

} // namespace

bool Updater::Get_Fingerprint(Fingerprint& fingerprint, const std::string& port, uint32_t serial,
                              const std::string& birdFile, uint32_t baud, bool resetAfter) {
    std::string lpcCause;
    if (_get_fingerprint_lpc(port, baud, fingerprint, lpcCause)) {
        chipFamily = CHIP_LPC17XX;
        return true;
    }
    chipFamily = CHIP_IMX1050;
    std::string imxCause;
    if (_get_fingerprint_imx(port, serial, birdFile, fingerprint, resetAfter, imxCause))
        return true;
    // Neither boot ROM served: the user learns what each was asked, and its answer or how long it was
    // waited for. The LPC17xx is sought on a serial port only.
    if (!imxCause.empty()) {
        // For a serial port the detail reads "as an LPC17xx, <lpcCause>; as an i.MX RT1050,
        // <imxCause>"; for "USB" the LPC part is left out, though the LPC attempt was still made.
        const std::string asLpc = port == USB_PORT ? "" : "as an LPC17xx, " + lpcCause + "; ";
        display.failure(aErrNotFound, "No boot ROM on " + port + " could be used",
                        asLpc + "as an i.MX RT1050, " + imxCause);
    }
    return false;
}

bool Updater::_get_fingerprint_lpc(const std::string& port, uint32_t baud, Fingerprint& fingerprint,
                                   std::string& cause) {
    NXPSerialClass chip;
    aErr err = chip.Connect(port.c_str(), baud);
    if (err != aErrNone) {
        Log::log(DEBUG_APP, "ERROR %d ==> Could not open serial port\n", err);
        cause = std::string("the port could not be opened (") + aError_GetErrorText(err) + ")";
        return false;
    }
    Log::log(DEBUG_APP, "\n\tSync to Device:\n");
    err = chip.Sync();
    // A failed Sync still counts as connected when Resume succeeds; the port is given up only when
    // both fail, with the chip's own failure text as the cause.
    if (err != aErrNone && chip.Resume() == aErrNone)
        err = aErrNone;
    if (err != aErrNone) {
        Log::log(DEBUG_APP, "ERROR %d ==> Could not communicate with device over serial port\n", err);
        cause = chip.Failure();
        return false;
    }
    Log::log(DEBUG_APP, "\n\tGet Info from Device:\n");
    if (chip.GetDeviceID() != aErrNone) {
        Log::log(DEBUG_APP, "\tERROR ==> Got no response from chip\n");
        cause = chip.Failure();
        return false;
    }
    // Copies as many deviceId words as the fingerprint holds.
    for (size_t i = 0; i < fingerprint.size(); ++i)
        fingerprint[i] = chip.deviceId[i];
    return true;
}

bool Updater::_get_fingerprint_imx(const std::string& port, uint32_t serial, const std::string& birdFile,
                                   Fingerprint& fingerprint, bool resetAfter, std::string& cause) {
    // A serial of 0 means none was given, so the image is chosen for the default serial number the
    // recovery loader answers to.
    std::optional<BirdFile> image =
        _recovery_image(birdFile, serial == 0 ? DEFAULT_SERIAL_NUMBER : serial, cause);
    if (!image || !_usable(display, *image, BirdUse::RECOVERY_LOADER))
        return false;
    if (_transfer_recovery_loader(*image, port, cause) != aErrNone) {
        Log::log(DEBUG_APP, "Error loading liveloader.\n");
        return false;
    }
    Module module(uint8_t{0}, uint8_t{0});
    if (_disableEther(module, display) != aErrNone)
        return false;
    // A loader that knows the device comes up under its own serial number.
    if (aErr err = _reconnect_after_loader(module, USB, _recovery_loader_serials(serial)); err != aErrNone) {
        Log::log(DEBUG_APP, "Could not connect to device.\n");
        cause = std::string("its loader was not reached over USB [") + aError_GetErrorText(err) + "]";
        if (const char* why = aCause_TextFor(err); why[0] != '\0')
            cause += std::string(": ") + why;
        return false;
    }
    SystemClass system;
    system.init(&module, 0);
    // The loader gives the identifier's last word first.
    for (uint8_t i = 0; i < fingerprint.size(); ++i) {
        // With a four-word fingerprint, i = 0 fills fingerprint[3] and i = 3 fills fingerprint[0],
        // so the array ends up in the identifier's own order; any failed read gives up the whole
        // fingerprint.
        if (system.getUEI32(SYSTEM_UNIQUE_IDENTIFIER, i, &fingerprint[fingerprint.size() - 1 - i]) !=
            aErrNone) {
            Log::log(DEBUG_APP, "Error getting Identifier %d.\n", i);
            return false;
        }
    }
    // The reset's result is not checked. Recovery passes false, which leaves the loader running
    // for the firmware transfer that follows.
    if (resetAfter)
        system.reset();
    return true;
}

// The image whose loader blocks hold the recovery loader: the file given for a device named by its own
// serial number, else the device's latest download, fetched first when the store does not know it.
std::optional<BirdFile> Updater::_recovery_image(const std::string& birdFile, uint32_t serial,
                                                 std::string& cause) {
    // When no store can be made the result is empty with no cause, so Get_Fingerprint shows no
    // combined failure for this case.
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(display, storeDirectory, "_get_fingerprint_imx");
    if (!store)
        return std::nullopt;
    // A serial of 0 was already turned into the default here, so a file given without a serial
    // number is refused as well.
    if (!birdFile.empty() && serial == DEFAULT_SERIAL_NUMBER) {
        display.message(Level::ERROR,
                        "Add serial number or remove the bird filename to use a default recovery image.");
        return std::nullopt;
    }
    try {
        if (!birdFile.empty())
            return BirdFile(birdFile);
        UpdaterStoreItem device;
        std::string fileName;
        if (store->FindDevice(serial, &device)) {
            fileName = device.settings.GetString(KEY_LATEST_DOWNLOAD, "");
        } else {
            display.mute_messages(true);
            Log::log(DEBUG_APP, "Existing loader device not found. Downloading.\n");
            // Messages are muted during the download. A build of 0 means it failed and is thrown,
            // so the catch below turns it into a cause. Otherwise build 1234 names the file "1234"
            // followed by BIRD_FILE_EXTENSION, and the second FindDevice, whose result is not
            // checked, fills device for the read.
            uint32_t build = Download_Firmware(serial, "", false, false);
            display.mute_messages(false);
            if (build == 0)
                throw std::runtime_error("No recovery image could be downloaded");
            fileName = std::to_string(build) + BIRD_FILE_EXTENSION;
            store->FindDevice(serial, &device);
        }
        return device.ReadBirdFile(fileName);
    } catch (const std::runtime_error& error) {
        Log::log(DEBUG_APP, "%s\n", error.what());
        cause = std::string("no recovery loader to place: ") + error.what();
        return std::nullopt;
    }
}

aErr Updater::_transfer_recovery_loader(const BirdFile& file, const std::string& port, std::string& cause) {
    Log::log(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
    SDPLoader loader;
    // The text "USB" selects the HID interface with the chip's ids; any other port text is opened
    // as a serial device.
    if (port == USB_PORT)
        loader.SetLoader(std::make_unique<HID_SDPLoader>(IMX1050::VID, IMX1050::PID));
    else
        loader.SetLoader(std::make_unique<Serial_SDPLoader>(port));
    if (loader.Init() != SDPLoader::SDP_OK) {
        cause = port == USB_PORT ? "no HID device " + _usb_id() + " on USB" : loader.Failure();
        return aErrNotReady;
    }
    std::vector<BirdBlock> blocks = file.FindBlocks(BirdFile::BLOCK_LOADER);
    // Loader blocks are written in file order, each at its own load address, and the first failed
    // write stops the transfer with the loader's failure as the cause.
    for (size_t k = 0; k < blocks.size(); ++k) {
        const BirdBlock& block = blocks[k];
        // A block too short to name its load address would land its bytes at address 0.
        if (!block.HasImage()) {
            Log::log(DEBUG_Updater, "Loader block %zu holds no load address.\n", k);
            return aErrConnection;
        }
        Log::log(DEBUG_Updater, "Writting Block: %d, size %zu, address: %d\b", static_cast<int>(k),
                 static_cast<size_t>(block.ImageLength()), static_cast<int>(block.address));
        SDPLoader::Bytes payload(block.Image(), block.Image() + block.ImageLength());
        if (loader.WriteLoader(std::move(payload), block.address) != SDPLoader::SDP_OK) {
            cause = loader.Failure();
            return aErrConnection;
        }
    }
    // The loader is started only after every block has been written.
    if (loader.StartLoader(_loader_start(file)) != SDPLoader::SDP_OK) {
        cause = loader.Failure();
        return aErrConnection;
    }
    return aErrNone;
}
