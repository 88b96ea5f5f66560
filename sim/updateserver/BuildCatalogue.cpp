/*
 * Answers questions about the builds on offer by reading the disk afresh on each call. A device's
 * directory under root is named by its serial in hex, and its builds are the regular files named
 * <decimal number>.bird. Builds attaches versions through the shared VersionCache, CurrentBuild
 * falls back on Builds, and FindRecovery falls back on CurrentBuild. The map files go through
 * _read_entries and _entry_number, so an unreadable file or a bad number surfaces as Error naming
 * the file.
 */
#include "BuildCatalogue.h"

#include "UpdateServerRequest.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

namespace fs = std::filesystem;

namespace {

const char* const BIRD_EXTENSION = ".bird";
const char* const CURRENT_FILE = "current";

// The whitespace-separated words of each meaningful line of a map file.
std::vector<std::vector<std::string>> _read_entries(const std::string& path) {
    std::ifstream in(path);
    if (!in)
        throw BuildCatalogue::Error("cannot read " + path);
    std::vector<std::vector<std::string>> entries;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::vector<std::string> entry;
        for (std::string word; words >> word;)
            entry.push_back(word);
        // Only the first word is checked, so "  # note" is skipped while "a #b" keeps both words;
        // a blank or whitespace-only line gives no words and is skipped too.
        if (!entry.empty() && entry[0][0] != '#')
            entries.push_back(entry);
    }
    return entries;
}

// Turns a ParseNumber failure into Error naming the file and the word, so callers need no check of
// their own.
uint32_t _entry_number(const std::string& path, const std::string& word, int base) {
    std::optional<uint32_t> value = BuildCatalogue::ParseNumber(word, base);
    if (!value)
        throw BuildCatalogue::Error(path + ": '" + word + "' is not a " + (base == 16 ? "hex" : "decimal") +
                                    " number");
    return *value;
}

} // namespace

BuildCatalogue::BuildCatalogue(std::string root, std::string fingerprintFile, std::string tokenFile)
    : root(std::move(root)), fingerprintFile(std::move(fingerprintFile)), tokenFile(std::move(tokenFile)),
      versions(std::make_shared<VersionCache>()) {}

std::string BuildCatalogue::_device_directory(uint32_t serial) const {
    char name[9];
    // Serial 0x1A2B gives "00001A2B"; the buffer holds eight digits and the terminator.
    snprintf(name, sizeof(name), "%08X", serial);
    return (fs::path(root) / name).string();
}

std::vector<BuildCatalogue::Build> BuildCatalogue::Builds(uint32_t serial) const {
    std::vector<Build> builds;
    std::error_code error;
    // With the error_code overload a missing directory yields no entries instead of throwing,
    // which is how an unknown device gets an empty list.
    for (const fs::directory_entry& entry : fs::directory_iterator(_device_directory(serial), error)) {
        const fs::path& path = entry.path();
        // The stem must be a whole decimal number: "12.bird" gives 12, while "12a.bird" or
        // "x.bird" are left out.
        std::optional<uint32_t> number = BuildCatalogue::ParseNumber(path.stem().string(), 10);
        if (entry.is_regular_file() && path.extension() == BIRD_EXTENSION && number)
            builds.push_back({*number, versions->Version(path.string()), path.string()});
    }
    std::sort(builds.begin(), builds.end(),
              [](const Build& a, const Build& b) { return a.number < b.number; });
    return builds;
}

std::optional<uint32_t> BuildCatalogue::CurrentBuild(uint32_t serial) const {
    fs::path current = fs::path(_device_directory(serial)) / CURRENT_FILE;
    // An existing current file wins outright: the first word of its first meaningful line is
    // returned without looking at the .bird files.
    if (fs::exists(current)) {
        std::vector<std::vector<std::string>> entries = _read_entries(current.string());
        if (entries.empty())
            throw Error(current.string() + " names no build");
        return _entry_number(current.string(), entries[0][0], 10);
    }
    std::vector<Build> builds = Builds(serial);
    if (builds.empty())
        return std::nullopt;
    // Keys that run from the highest number down, so the stable sort by version leaves the highest
    // number first among equals.
    UpdateServerRequest::BuildList byVersion;
    for (const Build& build : builds) {
        char key[16];
        // Zero-padding to ten digits makes the keys sort as numbers; builds 7 and 12 give
        // "4294967288" and "4294967283", so 12 comes first.
        snprintf(key, sizeof(key), "%010u", std::numeric_limits<uint32_t>::max() - build.number);
        byVersion.emplace(key, build.version);
    }
    std::string top = UpdateServerRequest::SortBuildsByVersion(byVersion).front().first;
    // Undoes the key: the maximum minus 4294967283 gives 12 again.
    return std::numeric_limits<uint32_t>::max() - static_cast<uint32_t>(std::stoul(top));
}

std::optional<std::string> BuildCatalogue::BuildPath(uint32_t serial, uint32_t build) const {
    fs::path path = fs::path(_device_directory(serial)) / (std::to_string(build) + BIRD_EXTENSION);
    if (!fs::is_regular_file(path))
        return std::nullopt;
    return path.string();
}

// from_chars takes no sign, whitespace or "0x" prefix and reports overflow as an error, so "ff" in
// base 16 is 255 while "0xff", "-1", "4294967296" and trailing text all give none.
std::optional<uint32_t> BuildCatalogue::ParseNumber(const std::string& text, int base) {
    uint32_t value = 0;
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, value, base);
    if (text.empty() || error != std::errc() || stop != end)
        return std::nullopt;
    return value;
}

std::optional<BuildCatalogue::Recovery> BuildCatalogue::FindRecovery(const Fingerprint& fingerprint) const {
    if (fingerprintFile.empty())
        return std::nullopt;
    // Lines are checked in order and the first matching fingerprint wins, so a malformed line
    // before the match throws while lines after it are never looked at.
    for (const std::vector<std::string>& entry : _read_entries(fingerprintFile)) {
        if (entry.size() != 5 && entry.size() != 6)
            throw Error(fingerprintFile +
                        ": an entry is four fingerprint words, a serial and an optional build");
        Fingerprint words;
        for (size_t i = 0; i < words.size(); i++)
            words[i] = _entry_number(fingerprintFile, entry[i], 16);
        if (words != fingerprint)
            continue;
        uint32_t serial = _entry_number(fingerprintFile, entry[4], 16);
        // A sixth word is the decimal build; without it the device's CurrentBuild is used, and a
        // device with no builds there is an Error.
        std::optional<uint32_t> build =
            entry.size() == 6 ? _entry_number(fingerprintFile, entry[5], 10) : CurrentBuild(serial);
        if (!build)
            throw Error(fingerprintFile + ": no build given and device " + entry[4] + " has none");
        return Recovery{serial, *build};
    }
    return std::nullopt;
}

std::optional<std::string> BuildCatalogue::FindToken(uint32_t serial) const {
    if (tokenFile.empty())
        return std::nullopt;
    // Tokens are single words, and the first line for the serial wins.
    for (const std::vector<std::string>& entry : _read_entries(tokenFile)) {
        if (entry.size() != 2)
            throw Error(tokenFile + ": an entry is a serial and a token");
        if (_entry_number(tokenFile, entry[0], 16) == serial)
            return entry[1];
    }
    return std::nullopt;
}
