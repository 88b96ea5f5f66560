#ifndef UPDATER_UPDATER_H
#define UPDATER_UPDATER_H

#include "BuildList.h"
#include "DeviceInfo.h"
#include "Fingerprint.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

// Only the operations' files know the store, the server client, BIRD files and the display; a change in
// one of them rebuilds the operations that use it and not every user of the Updater.
class BirdFile;
enum class BirdUse;
class DeviceLock;
struct StoredDevice;
class UpdateAttempt;
class UpdaterDisplayInterface;
class UpdaterStore;
class UpdaterStoreItem;
namespace Korvalen::Quorvanta {
class Module;
}

// The operations behind the commands. An Updater keeps the server URL, the store directory, the display
// and what the last operation found out (the chip, the file); every operation opens what it needs (store,
// BIRD files, devices) for its own duration and reports failures through the display.
class Updater {
public:
    using BuildList = ::BuildList;

    // A stored build is the file "<build>.bird" in the device's directory; its settings name the latest.
    static constexpr const char* BIRD_FILE_EXTENSION = ".bird";
    static constexpr const char* KEY_LATEST_DOWNLOAD = "LATEST_DOWNLOAD";
    static constexpr const char* KEY_LAST_DOWNLOAD_DATE = "LAST_DOWNLOAD_DATE";
    static constexpr const char* KEY_LATEST_TRANSFER = "LATEST_TRANSFER";
    static constexpr const char* KEY_LAST_TRANSFER_DATE = "LAST_TRANSFER_DATE";
    // What discovery read of a device, and when.
    static constexpr const char* KEY_DISCOVERED_MODEL = "DISCOVERED_MODEL";
    static constexpr const char* KEY_DISCOVERED_VERSION = "DISCOVERED_VERSION";
    static constexpr const char* KEY_DISCOVERED_BUILD = "DISCOVERED_BUILD";
    static constexpr const char* KEY_DISCOVERED_NAME = "DISCOVERED_NAME";
    static constexpr const char* KEY_DISCOVERED_TRANSPORT = "DISCOVERED_TRANSPORT";
    static constexpr const char* KEY_LAST_DISCOVERY_DATE = "LAST_DISCOVERY_DATE";
    // Searches for a device that restarted into its loader, one second apart.
    static constexpr unsigned CONNECT_ATTEMPTS = 15;
    // Attempts per firmware block.
    static constexpr unsigned BLOCK_RETRIES = 5;
    // The serial number a device running the i.MX recovery loader shows until it is given its own.
    static constexpr uint32_t DEFAULT_SERIAL_NUMBER = 0xFCECEDCB;
    // The boot ROM the last fingerprint reached.
    enum ChipFamily : uint8_t { CHIP_NONE = 0, CHIP_IMX1050 = 1, CHIP_LPC17XX = 2 };
    // A BIRD file an operation worked with: its build (0 for a file given by path) and its path.
    struct FirmwareFile {
        uint32_t build = 0;
        std::string path;
    };

    Updater(const std::string& serverUrl, const std::string& storeDirectory,
            UpdaterDisplayInterface& display);

    // Whether firmware goes to the device as UEI byte strings (faster) rather than packet by packet.
    void Set_UEIBytes_Load(bool flag);
    // The note that the history records of the updates and recoveries from now on carry (empty: none).
    void Set_History_Note(const std::string& note);

    // The devices reachable over the transport (INVALID: USB, then TCP/IP), each read for its version,
    // build and name; a device that could not be read carries the error of the failed step. With wanted
    // serial numbers the search ends as soon as all of them have answered, rather than when the network
    // has been quiet for the whole search window.
    std::vector<DeviceInfo> Discover_Devices(linkType type, const std::set<uint32_t>& wanted = {});
    // The modules on the I2C network behind a router (type INVALID: wherever the router is seen).
    // Empty when the router cannot be found, connected or asked to route to this host.
    std::vector<DeviceInfo> Discover_QVNetwork_Devices(uint32_t router, linkType type);
    // Records what discovery read of each device that was read without error in that device's settings:
    // model, version, build, name, transport and when. A store that cannot be written is warned of once.
    void Record_Discovery(const std::vector<DeviceInfo>& devices);
    // The device's settings and update history as the store holds them; none, with the reason shown, when
    // the store has no such device. Lines of the history that are no whole record are skipped with a
    // warning.
    std::optional<StoredDevice> Stored_Device(uint32_t serial);

    // Downloads a build (decimal text; empty for the server's current build) into the device's store
    // directory and records it as the latest download. Returns the build stored, or 0 on failure.
    uint32_t Download_Firmware(uint32_t serial, const std::string& build, bool override, bool noCalibration);
    // The same for a device known only by its chip identifier; the server names the device.
    uint32_t Download_Firmware(const Fingerprint& fingerprint, const std::string& build, bool override);

    // The builds the server offers for the device (build text to version text); none when the server
    // could not be asked.
    std::optional<BuildList> Get_BuildList(uint32_t serial);
    // The BIRD files the store holds for the device, by build, with the version each file names.
    BuildList Get_BuildListLocal(uint32_t serial);
    // The device's feature token; none when the server could not give one.
    std::optional<std::string> Get_JWT(uint32_t serial);

    // Installs a BIRD file on a running device: the file at birdFile, or else the stored build (0: the
    // server's current build when stored, else the latest download, else the latest installation). The
    // device is reached directly, or through the router with that serial number (moduleAddress 0: found
    // on the router's network). Records the installation in the device's settings, and the attempt in its
    // history whatever its result; false on failure.
    bool Update_Firmware(uint32_t serial, uint32_t build, const std::string& birdFile, uint8_t moduleAddress,
                         uint32_t router, bool override);

    // Reads the chip's unique identifier through its boot ROM: an LPC17xx on the serial port, else an
    // i.MX RT1050 (port "USB": its HID interface) whose recovery loader is placed and asked; resetAfter
    // restarts the device afterwards. Remembers which chip answered.
    bool Get_Fingerprint(Fingerprint& fingerprint, const std::string& port, uint32_t serial,
                         const std::string& birdFile, uint32_t baud, bool resetAfter);
    // Installs firmware on a device whose firmware is damaged, through its boot ROM: the file at birdFile,
    // or the build the server names for the chip (build 0) or the build given. The attempt goes into the
    // device's history once the device is known. False on failure.
    bool Recover_Firmware(const std::string& port, uint32_t build, uint32_t baud, uint32_t serial,
                          const std::string& birdFile);

    // The BIRD file at birdFile, or else the stored file of the build, downloaded first when it is
    // missing and downloadMissing is set. Throws std::runtime_error when no file can be read.
    BirdFile load_bird(const std::string& action, const std::string& birdFile, uint32_t serial,
                       uint32_t build, bool downloadMissing);

    // The build Update_Firmware installs on the device when none is named: the server's current build
    // when stored, else the latest download, else the latest installation; 0 when there is none.
    uint32_t Choose_Build(uint32_t serial);

    // The file the last download stored, or the one the last update or recovery loaded or tried to load;
    // empty when the update or recovery failed before it chose one.
    const FirmwareFile& Last_Firmware_File() const { return lastFirmwareFile; }

private:
    // A search for devices: those found, and those wanted that have not answered yet (none: all).
    struct DeviceSearch {
        std::vector<DeviceInfo> found;
        std::set<uint32_t> wanted;
    };
    // Discovery callbacks: take every device into a DeviceSearch; stop at a wanted serial number.
    static uint8_t _discovered_device(const linkSpec* spec, bool* take, void* search);
    static uint8_t _discovered_link(const linkSpec* spec, bool* take, void* search);
    // The transport through which the device is seen (USB first), INVALID when it is not seen.
    static linkType _discover_link_type(uint32_t serial);
    // Reading a connected device: 0 for a build number that could not be read.
    static uint32_t _get_build_number(Korvalen::Quorvanta::Module& module);
    static aErr _get_version(Korvalen::Quorvanta::Module& module, DeviceInfo& info);
    static aErr _get_device_name(Korvalen::Quorvanta::Module& module, DeviceInfo& info);
    void _read_device_details(DeviceInfo& device);
    // Every device is opened directly, never through a sharing server.
    static aErr _disableEther(Korvalen::Quorvanta::Module& module, UpdaterDisplayInterface& display);

    // Runs an update or a recovery (kind "update" or "recover") as one attempt of the device's history:
    // recorded as started, then finished with its result and the first failure shown meanwhile. A
    // recovery names the port it reaches the boot ROM through.
    bool _recorded(const char* kind, uint32_t serial, const std::string& recoveryPort,
                   const std::function<bool()>& run);
    bool _update_firmware(uint32_t serial, uint32_t build, const std::string& birdFile, uint8_t moduleAddress,
                          uint32_t router, bool override);
    bool _recover_firmware(const std::string& port, uint32_t build, uint32_t baud, uint32_t serial,
                           const std::string& birdFile);
    // Tells the attempt under way how the device was reached and which build it ran.
    void _note_connection(Korvalen::Quorvanta::Module& module, linkType transport, uint32_t router);
    // Takes the device's lock for this run; shows why not (another run holds it, or no lock file).
    bool _lock_device(DeviceLock& lock, uint32_t serial);
    // Firmware update: the build to install when none was named, and the stages of the installation.
    uint32_t _select_build(UpdaterStoreItem& device, uint32_t serial);
    std::optional<aErr> _connect_for_update(Korvalen::Quorvanta::Module& module, uint32_t serial,
                                            uint32_t router, linkType& transport);
    // "Failed to load bird file" for the file load_bird last tried, and why it could not be loaded.
    void _bird_load_failed();
    // Displays why the file cannot serve the use; true when it can.
    static bool _usable(UpdaterDisplayInterface& display, const BirdFile& file, BirdUse use);
    // Whether the file is for this device, by serial number and model; false with why in cause.
    static bool _validate_birdfile(UpdaterDisplayInterface& display, const BirdFile& file,
                                   Korvalen::Quorvanta::Module& module, uint32_t serial, std::string& cause);
    static aErr _transfer_loader(UpdaterDisplayInterface& display, Korvalen::Quorvanta::Module& module,
                                 BirdFile& file);
    // Waits for the device to come back under any of the serial numbers, within the reconnection rounds;
    // the last round's error when it did not.
    static aErr _reconnect_after_loader(Korvalen::Quorvanta::Module& module, linkType transport,
                                        const std::vector<uint32_t>& serials);
    // After its reboot: whether the device is found running the installed build (0: any build), within
    // the reconnection rounds; shows why not.
    bool _confirm_running(Korvalen::Quorvanta::Module& module, uint32_t serial, bool routed,
                          linkType transport, uint32_t installed);
    // One round of looking for a device that restarted: a fresh USB context every third round (a context
    // can keep a stale view of a bus the device left and re-joined), then _connect_to_any.
    static aErr _search_round(Korvalen::Quorvanta::Module& module, linkType transport,
                              const std::vector<uint32_t>& serials, unsigned attempt);
    // One round: the first of the serial numbers a connection can be made to.
    static aErr _connect_to_any(Korvalen::Quorvanta::Module& module, linkType transport,
                                const std::vector<uint32_t>& serials);
    // The serial numbers a recovery loader may come up under: the default one, then the device's own.
    static std::vector<uint32_t> _recovery_loader_serials(uint32_t serial);
    static aErr _transfer_firmware(UpdaterDisplayInterface& display, Korvalen::Quorvanta::Module& module,
                                   BirdFile& file, bool routed, bool useUEIBytes);
    // The leading decimal number of a build text; 0 (logged) when there is none.
    static uint32_t _number_or_zero(const std::string& text);
    bool _valid_build(uint32_t serial, uint32_t build, const std::string& url);
    // Recovery through the boot ROMs.
    // Each sets cause to why its boot ROM did not answer, when it did not.
    static bool _get_fingerprint_lpc(const std::string& port, uint32_t baud, Fingerprint& fingerprint,
                                     std::string& cause);
    bool _get_fingerprint_imx(const std::string& port, uint32_t serial, const std::string& birdFile,
                              Fingerprint& fingerprint, bool resetAfter, std::string& cause);
    std::optional<BirdFile> _recovery_image(const std::string& birdFile, uint32_t serial, std::string& cause);
    static aErr _transfer_recovery_loader(const BirdFile& file, const std::string& port, std::string& cause);
    static bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& file, uint32_t serial,
                                      bool useUEIBytes);
    static bool _recover_firmware_lpc(UpdaterDisplayInterface& display, const BirdFile& file,
                                      const std::string& port, uint32_t baud);
    static std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display,
                                                             const std::string& storeDirectory,
                                                             const char* caller);

    std::string serverUrl;
    std::string storeDirectory;
    UpdaterDisplayInterface& display;
    bool useUEIBytes = false;
    ChipFamily chipFamily = CHIP_NONE;
    FirmwareFile lastFirmwareFile;
    std::string historyNote;
    // The update or recovery under way, for the stages that learn what its history record tells.
    UpdateAttempt* attempt = nullptr;
};

#endif
