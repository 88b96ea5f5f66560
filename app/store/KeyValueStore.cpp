/*
 * Keeps settings as an ordered map that is read from, and written back to, "key=value" lines. Load
 * parses each line and skips comments and lines without a key. Saving goes through ReplaceFile, so
 * the file is swapped whole. It leaves out entries that would not read back unchanged, and it
 * stamps UPDATED_TIME only when something changed. The modified flag is set by each Add that
 * changes a value, and cleared by a successful save or by loading a file that exists.
 */
#include "KeyValueStore.h"

#include "AtomicFile.h"
#include "Log.h"
#include "ScopedFile.h"
#include "aFile.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string_view>

const char* const KeyValueStore::DEFAULT_FILENAME = ".settings";
const char* const KeyValueStore::KEY_CREATED_TIME = "CREATED_TIME";
const char* const KeyValueStore::KEY_UPDATED_TIME = "UPDATED_TIME";

namespace {

constexpr size_t LINE_BUFFER_SIZE = 2048;
// Lines shorter than this (newline counted) cannot hold a key, "=" and a newline.
constexpr size_t SHORTEST_LINE = 3;
const char COMMENT_MARK = '#';
constexpr std::string_view WHITESPACE = " \t\n\v\f\r";
// The explicit length keeps the embedded NUL in the set, since a key holding one would be cut
// short when printed with %s.
constexpr std::string_view KEY_BREAKERS{"=\n\0", 3};

std::string_view _trim_start(std::string_view text) {
    size_t start = text.find_first_not_of(WHITESPACE);
    return start == std::string_view::npos ? std::string_view() : text.substr(start);
}

std::string_view _trim_end(std::string_view text) {
    size_t end = text.find_last_not_of(WHITESPACE);
    return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

// Lines without "=" or with an empty key say nothing and are skipped.
bool _parse_line(std::string_view line, std::string& key, std::string& value) {
    // Only a "#" in the very first column marks a comment. After the leading space is trimmed, "
    // #a=1" reads as key "#a". The shortest entry line, "a=\n", is 3 bytes long.
    if (line.size() < SHORTEST_LINE || line.front() == COMMENT_MARK)
        return false;
    line = _trim_start(line);
    size_t equals = line.find('=');
    if (equals == std::string_view::npos)
        return false;
    // The key is trimmed at its end and the value at both ends, so "  name = Bob  \n" gives key
    // "name" and value "Bob".
    std::string_view keyText = _trim_end(line.substr(0, equals));
    if (keyText.empty())
        return false;
    key.assign(keyText);
    value.assign(_trim_end(_trim_start(line.substr(equals + 1))));
    return true;
}

// True when the entry, written as one line, reads back as that one entry: a key with "=" would split
// elsewhere, a key with white space around it would read back without it (as a comment when "#" follows
// the space), a key starting with "#" would read as a comment, a value with a newline would inject
// further lines, and a line too long for the reader would end the reading there.
bool _is_storable(const std::string& key, const std::string& value) {
    // The size test counts the "=" and the newline, so the written line stays shorter than the
    // reader's buffer. A key of 10 bytes allows a value of at most 2035.
    return !key.empty() && _trim_end(_trim_start(key)) == key && key.front() != COMMENT_MARK &&
           key.find_first_of(KEY_BREAKERS) == std::string::npos && value.find('\n') == std::string::npos &&
           key.size() + value.size() + 2 < LINE_BUFFER_SIZE;
}

bool _write_entries(aFile* file, const std::map<std::string, std::string>& entries) {
    for (const auto& [key, value] : entries) {
        // An unstorable entry is only skipped: the save still succeeds, and the entry stays in
        // memory.
        if (!_is_storable(key, value)) {
            Log::log(DEBUG_Attributes, "Attibutes: Error - entry cannot be stored, left out: '%s'\n",
                     key.c_str());
            continue;
        }
        // A failed print makes ReplaceFile drop the temporary file, so the stored file stays as it
        // was.
        if (aFile_Printf(file, "%s=%s\n", key.c_str(), value.c_str()) != aErrNone)
            return false;
    }
    return true;
}

} // namespace

KeyValueStore::KeyValueStore(const std::string& path) {
    Load(path);
}

std::optional<std::string> KeyValueStore::operator[](const std::string& key) const {
    auto found = entries.find(key);
    if (found == entries.end())
        return std::nullopt;
    return found->second;
}

int32_t KeyValueStore::GetInt(const std::string& key, int32_t defaultValue) {
    // operator[] on the map inserts an absent key with an empty value, which gives the default.
    const std::string& value = entries[key];
    if (value.empty())
        return defaultValue;
    // strtol stops at the first non-digit, so "12abc" gives 12 and "abc" gives 0. An out-of-range
    // number is clamped, e.g. "5000000000" gives INT32_MAX.
    long number = strtol(value.c_str(), nullptr, 10);
    return static_cast<int32_t>(number < INT32_MIN ? INT32_MIN : number > INT32_MAX ? INT32_MAX : number);
}

uint32_t KeyValueStore::GetHex(const std::string& key, uint32_t defaultValue) {
    const std::string& value = entries[key];
    if (value.empty())
        return defaultValue;
    // Base 16 accepts the "0x" prefix that AddHex writes, so "0x0000002A" reads back as 42. The
    // cast keeps only the low 32 bits.
    return static_cast<uint32_t>(strtoul(value.c_str(), nullptr, 16));
}

bool KeyValueStore::GetBOOL(const std::string& key, bool defaultValue) {
    // Any non-zero number is true, while text such as "yes" parses as 0 and so gives false, not
    // the default.
    return GetInt(key, defaultValue ? 1 : 0) != 0;
}

double KeyValueStore::GetDouble(const std::string& key, double defaultValue) {
    const std::string& value = entries[key];
    if (value.empty())
        return defaultValue;
    return strtod(value.c_str(), nullptr);
}

std::string KeyValueStore::GetString(const std::string& key, const char* defaultValue) const {
    auto found = entries.find(key);
    if (found != entries.end())
        return found->second;
    return defaultValue != nullptr ? defaultValue : "";
}

bool KeyValueStore::Add(const std::string& key, int32_t number) {
    return Add(key, std::to_string(number));
}

bool KeyValueStore::Add(const std::string& key, double number) {
    char text[400];
    // "%f" writes six decimals, e.g. 2.5 becomes "2.500000". 400 bytes hold even the largest
    // double written this way.
    snprintf(text, sizeof(text), "%f", number);
    return Add(key, std::string(text));
}

bool KeyValueStore::Add(const std::string& key, const char* text) {
    return Add(key, std::string(text != nullptr ? text : ""));
}

bool KeyValueStore::Add(const std::string& key, const std::string& text) {
    std::string& value = entries[key];
    // Only a changed value marks the store modified. Adding an empty value under an absent key
    // inserts the key but leaves the flag unchanged.
    if (value != text) {
        value = text;
        modified = true;
    }
    return true;
}

bool KeyValueStore::AddHex(const std::string& key, uint32_t number) {
    char text[16];
    // 42 becomes "0x0000002A", ten characters plus the terminator.
    snprintf(text, sizeof(text), "0x%08X", number);
    return Add(key, std::string(text));
}

bool KeyValueStore::Add(const KeyValueStore& other) {
    for (const auto& [key, value] : other.entries) {
        // This marks the store modified for every copied entry, even when the value was already
        // equal.
        entries[key] = value;
        modified = true;
    }
    return true;
}

bool KeyValueStore::Clear() {
    entries.clear();
    modified = true;
    return true;
}

void KeyValueStore::Load(const std::string& newPath) {
    errno = 0;
    ScopedFile file(newPath, aFileOpenRead);
    // A missing or unreadable file is created at once, holding the earlier entries plus a creation
    // stamp. The path is set before the save so that the file lands at newPath.
    if (!file) {
        if (file.NotRegular())
            Log::log(DEBUG_Attributes, "Attibutes: skipping '%s': not a regular file\n", newPath.c_str());
        else
            Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file: '%s' (%d)\n",
                     newPath.c_str(), errno);
        // Both stamps carry the same time, so a new file reads as never changed since its creation.
        std::string stamp = CurrentTimeText();
        Add(KEY_CREATED_TIME, stamp);
        path = newPath;
        _save_stamped(stamp);
        return;
    }
    // Entries already in memory are kept; values read from the file replace those of equal keys.
    // The store counts as unchanged afterwards.
    path = newPath;
    modified = false;

    char line[LINE_BUFFER_SIZE];
    size_t length = 0;
    std::string key;
    std::string value;
    // The loop ends at the first read that does not return aErrNone.
    while (aFile_ReadLine(file.Get(), line, sizeof(line), &length) == aErrNone) {
        if (_parse_line(std::string_view(line, length), key, value))
            entries[key] = value;
    }
}

void KeyValueStore::Save(const std::string& newPath) {
    // An empty path keeps the store's current path.
    if (!newPath.empty())
        path = newPath;
    _save_stamped(CurrentTimeText());
}

void KeyValueStore::Save() {
    Save(std::string());
}

void KeyValueStore::_save_stamped(const std::string& stamp) {
    if (path.empty()) {
        path = DEFAULT_FILENAME;
        Log::log(DEBUG_Attributes, "Attibutes: no filename given for attributes, using default:[%s]\n",
                 path.c_str());
    }
    // An unchanged store keeps its earlier UPDATED_TIME, even though the file is rewritten.
    if (modified)
        entries[KEY_UPDATED_TIME] = stamp;

    ReplaceFileResult result =
        ReplaceFile(path, [this](aFile* file) { return _write_entries(file, entries); });
    // Each save sets saveError, so a success resets it to 0.
    saveError = result.error;
    if (!result.opened) {
        Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file for writting: '%s' (%d)\n",
                 path.c_str(), result.error);
        return;
    }
    if (result.error != 0) {
        Log::log(DEBUG_Attributes, "Attibutes: Error - cannot write attributes file: '%s' (%d)\n",
                 path.c_str(), result.error);
        return;
    }
    // After a failed save the flag stays set, so the next save stamps the change again.
    modified = false;
}

std::string KeyValueStore::CurrentTimeText() {
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char text[64];
    // "%e" pads a one-digit day with a space, e.g. "Tue Dec  9 08:05:01 2025".
    strftime(text, sizeof(text), "%a %b %e %H:%M:%S %Y", &local);
    return text;
}
