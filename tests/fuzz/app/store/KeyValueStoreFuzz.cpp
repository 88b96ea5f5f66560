// A settings file as found in a device folder of the store: any bytes. What the store then writes must
// read back as itself.
#include "FuzzSupport.h"
#include "KeyValueStore.h"
#include "TempDirectory.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

const char* const KEYS[] = {KeyValueStore::KEY_CREATED_TIME, KeyValueStore::KEY_UPDATED_TIME,
                            "LATEST_TRANSFER", "LATEST_DOWNLOAD"};

// The key of the input's first line, so that the getters also meet keys the file made.
std::string _first_key(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string line = text.substr(0, text.find('\n'));
    std::string key = line.substr(0, line.find('='));
    size_t start = key.find_first_not_of(" \t");
    size_t end = key.find_last_not_of(" \t\r");
    return start == std::string::npos ? key : key.substr(start, end - start + 1);
}

void _read_everything(KeyValueStore& store, const std::string& key) {
    store.GetInt(key, 7);
    store.GetHex(key, 7);
    store.GetBOOL(key, true);
    store.GetDouble(key, 0.5);
    store.GetString(key, "none");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string loaded = FuzzScratchPath("settings");
    static const std::string saved = FuzzScratchPath("settings.saved");
    static const std::string again = FuzzScratchPath("settings.again");
    FuzzWriteFile(loaded, data, size);

    KeyValueStore store(loaded);
    for (const char* key : KEYS)
        _read_everything(store, key);
    _read_everything(store, _first_key(data, size));
    store.Save(saved);

    KeyValueStore reread(saved);
    reread.Save(again);
    FuzzCheck(ReadWholeFile(saved) == ReadWholeFile(again), "saved settings read back as themselves");
    return 0;
}
