/*
 * Keeps the local store on disk: a root directory holding one directory per device, each with its
 * files and a settings file. The store's constructor makes sure the root exists and sweeps
 * leftover temporary files from the root and from each directory directly below it. Lookups list a
 * directory through aDirectory_List, passing a captureless callback and a context pointer, and go
 * to the file system each time. Items keep only base and name and build every path from them with
 * BuildPath.
 */
#include "UpdaterStore.h"

#include "AtomicFile.h"
#include "Log.h"
#include "SerialText.h"
#include "TemporaryFiles.h"
#include "aDirectory.h"

#include <cstring>
#include <stdexcept>
#include <sys/stat.h>

namespace {

constexpr uint16_t DIRECTORY_MODE = 0755;

void _ensure_directory(const std::string& path) {
    struct stat status;
    // A failed stat means nothing is there, so the directory is made; anything already there must
    // be a directory, or construction cannot go on.
    if (stat(path.c_str(), &status) != 0) {
        aErr e = aDirectory_Ensure(path.c_str(), DIRECTORY_MODE);
        if (e != aErrNone)
            throw std::runtime_error("UpdaterStore: Could not create directory " + path + " error " +
                                     std::to_string(e));
        Log::log(DEBUG_Updater, "UpdaterStore: Created directory [%s].\n", path.c_str());
    } else if (S_ISDIR(status.st_mode)) {
        Log::log(DEBUG_Updater, "UpdaterStore: [%s] already exists.\n", path.c_str());
    } else {
        throw std::runtime_error("UpdaterStore: " + path + " exists and is a file");
    }
}

// An entry's full path split at its last separator.
struct _entry_name {
    explicit _entry_name(const char* fullPath) : full(fullPath) {
        // For example, with '/' as separator, "/s/0000ABCD" gives directory "/s" and own
        // "0000ABCD"; a path without a separator is all own, with an empty directory.
        size_t separator = full.rfind(aDIR_PATH_SEP);
        own = separator == std::string::npos ? full : full.substr(separator + 1);
        directory = separator == std::string::npos ? std::string() : full.substr(0, separator);
    }
    bool IsDotEntry() const { return own == "." || own == ".."; }

    std::string full;
    std::string directory;
    std::string own;
};

store_item_t _kind(const aDirectoryListData* entry) {
    return entry->isDirectory ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE;
}

// The first entry of directory whose own name contains sought, other than "." and "..", fills item.
bool _find_item(const std::string& directory, const std::string& sought, UpdaterStoreItem* item) {
    // The callback cannot capture, so the sought text, the item to fill and the result reach it
    // through the void pointer.
    struct Search {
        const std::string& sought;
        UpdaterStoreItem* item;
        bool found;
    } search{sought, item, false};
    aDirectory_List(
        directory.c_str(),
        [](const aDirectoryListData* entry, void* ref) {
            Search& s = *static_cast<Search*>(ref);
            Log::log(DEBUG_Updater, "%s([%s], %d, %d) searching for %s\n", "_find_item", entry->path,
                     entry->isDirectory ? 1 : 0, static_cast<int>(entry->size), s.sought.c_str());
            _entry_name name(entry->path);
            // The match is on a part of the name: sought "ABCD" also matches "0000ABCD".
            if (name.IsDotEntry() || name.own.find(s.sought) == std::string::npos)
                return true;
            s.found = true;
            if (s.item != nullptr)
                *s.item = UpdaterStoreItem(name.directory, name.own, _kind(entry));
            // False after the first match ends the search there, so a later match never overwrites
            // item.
            return false;
        },
        &search);
    Log::log(DEBUG_Updater, "UpdaterStore: FindDevice %s %s.\n", search.found ? "Found" : "Not Found",
             sought.c_str());
    return search.found;
}

} // namespace

std::string BuildPath(std::initializer_list<const char*> pieces) {
    std::string path;
    bool first = true;
    for (const char* piece : pieces) {
        // A null piece ends the list: {"a", "b", nullptr, "c"} gives "a" and "b" joined by one
        // separator, and "c" is dropped.
        if (piece == nullptr)
            break;
        if (!first)
            path += aDIR_PATH_SEP;
        path += piece;
        first = false;
    }
    return path;
}

UpdaterStoreItem::UpdaterStoreItem() : kind(STORE_ITEM_NONE) {}

// settings is built from base and name, so it relies on those two members being declared before
// it.
UpdaterStoreItem::UpdaterStoreItem(const std::string& itemBase, const std::string& itemName,
                                   store_item_t itemKind)
    : base(itemBase), name(itemName), kind(itemKind),
      settings(BuildPath({base.c_str(), name.c_str(), KeyValueStore::DEFAULT_FILENAME})) {}

bool UpdaterStoreItem::IsValid() const {
    return !base.empty() && !name.empty();
}

std::string UpdaterStoreItem::PathOf(const std::string& file) const {
    return BuildPath({base.c_str(), name.c_str(), file.c_str()});
}

aErr UpdaterStoreItem::WriteFile(const std::string& file, const uint8_t* data, uint64_t length,
                                 int* systemError) {
    // Zeroed first, so a caller sees 0 on every early return as well.
    if (systemError != nullptr)
        *systemError = 0;
    if (data == nullptr)
        return aErrNotFound;
    return WriteFileAtomically(PathOf(file), data, length, systemError);
}

BirdFile UpdaterStoreItem::ReadBirdFile(const std::string& file) {
    std::string path = PathOf(file);
    // The file is checked before loading, so an unusable file fails with its path in the message.
    if (!BirdFile::VerifyFile(path))
        throw std::runtime_error("Invalid bird " + path);
    return BirdFile(path);
}

bool UpdaterStoreItem::FileExists(const std::string& file) {
    // Uses the same partial-name match as FindDevice, within this item's own directory.
    return _find_item(BuildPath({base.c_str(), name.c_str()}), file, nullptr);
}

UpdaterStore::UpdaterStore(const std::string& storeRoot) : root(storeRoot) {
    _ensure_directory(root);
    // Only the root and the directories directly below it are swept; the dot entries are skipped
    // so the sweep does not walk up or repeat the root.
    RemoveStaleTemporaryFiles(root);
    aDirectory_List(
        root.c_str(),
        [](const aDirectoryListData* entry, void*) {
            if (entry->isDirectory && !_entry_name(entry->path).IsDotEntry())
                RemoveStaleTemporaryFiles(entry->path);
            return true;
        },
        nullptr);
}

UpdaterStoreItem UpdaterStore::AddDevice(uint32_t serial) {
    // SerialText gives eight upper-case hexadecimal digits, so 0x1A2B becomes "00001A2B".
    return AddDevice(SerialText(serial));
}

UpdaterStoreItem UpdaterStore::AddDevice(const std::string& name) {
    _ensure_directory(BuildPath({root.c_str(), name.c_str()}));
    return UpdaterStoreItem(root, name, STORE_ITEM_DIRECTORY);
}

bool UpdaterStore::FindDevice(uint32_t serial, UpdaterStoreItem* item) {
    return FindDevice(SerialText(serial), item);
}

bool UpdaterStore::FindDevice(const std::string& name, UpdaterStoreItem* item) {
    return _find_item(root, name, item);
}

bool UpdaterStore::FindLocalBuilds(uint32_t serial, std::vector<UpdaterStoreItem>& items) {
    UpdaterStoreItem device;
    // A device with no directory adds nothing and still returns true; this method never returns
    // false.
    if (!FindDevice(serial, &device))
        return true;
    std::string directory = BuildPath({device.base.c_str(), device.name.c_str()});
    aDirectory_List(
        directory.c_str(),
        [](const aDirectoryListData* entry, void* ref) {
            Log::log(DEBUG_Updater, "%s([%s], %d, %d)\n", "_find_items", entry->path,
                     entry->isDirectory ? 1 : 0, static_cast<int>(entry->size));
            _entry_name name(entry->path);
            // Every name that begins with '.', including "." and "..", is left out.
            if (name.own.empty() || name.own[0] != '.')
                static_cast<std::vector<UpdaterStoreItem>*>(ref)->emplace_back(name.directory, name.own,
                                                                               _kind(entry));
            return true;
        },
        &items);
    return true;
}
