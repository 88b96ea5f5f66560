#pragma once

#include "BenchLauncher.h"
#include "BirdWriter.h"
#include "TempDirectory.h"
#include "UpdateServer.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// A local update server with its files, and the updater's stores, in one temporary directory.
class BenchServer {
public:
    BenchServer();

    // Offers the file as the device's current build; with inStore the default store holds it already.
    void Offer(uint32_t serial, uint32_t build, const BirdWriter& file, bool inStore);
    std::string Url() const { return server_->Url(); }
    std::vector<std::string> Requests() const { return server_->Requests(); }
    // Removes a store directory (by name; the default one is "store") with what it holds.
    void ClearStore(const std::string& name) const;

    // updater ARGUMENTS -u URL -i STORE, with the protocol's own pauses whatever this environment says.
    LaunchResult RunUpdater(const BenchLauncher& launcher, std::vector<std::string> arguments,
                            const std::string& store = "store") const;

private:
    TempDirectory temp_;
    std::unique_ptr<UpdateServer> server_;
};

// A serial number as the command line takes it.
std::string BenchServer_Hex(uint32_t serial);
