#ifndef UPDATER_PARAMETERS_H
#define UPDATER_PARAMETERS_H

#include "CommandsClass.h"
#include "DefaultServer.h"

#include <cstdint>
#include <string>
#include <vector>

enum TRANSPORT : int32_t {
    TRANSPORT_INVALID = 0,
    TRANSPORT_USB = 1,
    TRANSPORT_TCPIP = 2,
    TRANSPORT_RECOVER = 255,
};

constexpr uint32_t DEFAULT_BAUD_RATE = 115200;

// Everything the command line asks for; filled once by _get_params and read by the dispatch.
struct Parameters {
    CommandsClass commands;
    uint32_t serialNumber = 0;
    uint32_t routerSerialNumber = 0;
    int32_t transport = TRANSPORT_USB;
    bool transportGiven = false;
    std::string serialPort;
    uint32_t baudRate = DEFAULT_BAUD_RATE;
    std::string birdFile;
    // Decimal build number; empty asks for the server's current build.
    std::string build;
    std::string serverUrl = DEFAULT_SERVER_URL;
    std::string storeDirectory;
    std::string applicationName;
    bool override = false;
    bool useUEIBytes = true;
    uint32_t logMask = 0;
    bool logMaskGiven = false;
    bool helpRequested = false;
    // --json: the results as one JSON document on standard output, everything else on standard error.
    bool jsonOutput = false;
    // Every serial number -d named (it takes a comma-separated list); serialNumber is the one when it
    // named only one, else 0.
    std::vector<uint32_t> serialNumbers;
    // --all: every device discovery finds; --model NAME: only devices of that model.
    bool allDevices = false;
    std::string modelName;
    // --progress=json: progress events as JSON lines on standard error.
    bool progressJson = false;
    // -l: the note that the history records of this run's updates and recoveries carry.
    std::string historyNote;

    // -U and -G work on several devices at once: a list, every device, a model, or progress for programs.
    bool Fleet() const {
        return serialNumbers.size() > 1 || allDevices || !modelName.empty() || progressJson;
    }
};

#endif
