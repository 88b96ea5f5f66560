#ifndef UPDATER_BIRDFILEREPORT_H
#define UPDATER_BIRDFILEREPORT_H

#include "aError.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// What a BIRD file holds and what it can be used for, as -C shows it.
struct BirdFileReport {
    std::string path;
    // Why the file could not be read as a BIRD file at all; empty when it was, and the rest is filled in.
    std::string unreadable;
    aErr unreadableCode = aErrNone;
    // Generic: the serial number is written into the image for each device; otherwise the image is made
    // for the one device whose serial number it names.
    bool generic = false;
    uint32_t serial = 0;
    std::string model;
    uint32_t build = 0;
    std::string version;
    // Each block type present, as a person reads it, with how many blocks of it there are.
    std::vector<std::pair<std::string, size_t>> blocks;
    // Each use ("update", "recovery (i.MX)", "recovery (LPC17xx)") and why the file cannot serve it, empty
    // when it can.
    std::vector<std::pair<std::string, std::string>> uses;

    // True when the file can serve at least one use.
    bool Usable() const {
        if (!unreadable.empty())
            return false;
        for (const auto& use : uses)
            if (use.second.empty())
                return true;
        return false;
    }
};

#endif
