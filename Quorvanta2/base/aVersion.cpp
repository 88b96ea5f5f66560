/*
 * Packs and unpacks device version words in two layouts and reports the library's own version and
 * features. A word counts as legacy when its top nibble, read as major, and the next nibble, read
 * as minor, test below 2.15. The current layout's 0x2F mark reads as 2.15 and so always tests
 * current. Features come from a constant table, and the listing is a heap copy that the caller
 * frees.
 */
#include "aVersion.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr uint8_t LIBRARY_MAJOR = 2;
constexpr uint8_t LIBRARY_MINOR = 11;
constexpr uint8_t LIBRARY_PATCH = 4;

// Top byte of every version word in the current layout.
constexpr uint32_t CURRENT_LAYOUT_MARK = 0x2F000000;

// The first version packed in the current layout.
constexpr uint8_t CURRENT_LAYOUT_MAJOR = 2;
constexpr uint8_t CURRENT_LAYOUT_MINOR = 15;

struct Feature {
    const char* name;
    const char* description;
};

constexpr Feature FEATS[] = {
    {"VERSION", "Version Query API"},
};
constexpr size_t NUM_FEATS = sizeof(FEATS) / sizeof(FEATS[0]);

constexpr const char* FEATURE_SEPARATOR = " - ";

bool _isCurrentVersion(uint32_t major, uint32_t minor) {
    return major > CURRENT_LAYOUT_MAJOR || (major == CURRENT_LAYOUT_MAJOR && minor >= CURRENT_LAYOUT_MINOR);
}

} // namespace

uint32_t aVersion_Pack(uint8_t major, uint8_t minor, uint8_t patch) {
    // For example 2.15.4 packs to 0x2F020F04.
    if (_isCurrentVersion(major, minor))
        return CURRENT_LAYOUT_MARK | static_cast<uint32_t>(major) << 16 | static_cast<uint32_t>(minor) << 8 |
               patch;
    // Legacy layout: major in the top nibble, minor cut to one nibble, patch in the low byte; for
    // example 2.3.7 packs to 0x23000007.
    return static_cast<uint32_t>(major) << 28 | static_cast<uint32_t>(minor & 0xF) << 24 | patch;
}

bool aVersion_IsLegacyFormat(uint32_t packed) {
    return !_isCurrentVersion(packed >> 28, (packed >> 24) & 0xF);
}

uint32_t aVersion_ParseMajor(uint32_t packed) {
    return aVersion_IsLegacyFormat(packed) ? packed >> 28 : (packed >> 16) & 0xFF;
}

uint32_t aVersion_ParseMinor(uint32_t packed) {
    return aVersion_IsLegacyFormat(packed) ? (packed >> 24) & 0xF : (packed >> 8) & 0xFF;
}

uint32_t aVersion_ParsePatch(uint32_t packed) {
    // A legacy word's patch is read from all of its low 24 bits.
    return aVersion_IsLegacyFormat(packed) ? packed & 0xFFFFFF : packed & 0xFF;
}

int aVersion_ParseString(uint32_t packed, char* buffer, size_t size) {
    // A null buffer forces a size of 0, so snprintf only measures the text.
    return snprintf(buffer, buffer ? size : 0, "%u.%u.%u", aVersion_ParseMajor(packed) & 0xFF,
                    aVersion_ParseMinor(packed) & 0xFF, aVersion_ParsePatch(packed));
}

uint8_t aVersion_GetMajor() {
    return LIBRARY_MAJOR;
}

uint8_t aVersion_GetMinor() {
    return LIBRARY_MINOR;
}

uint8_t aVersion_GetPatch() {
    return LIBRARY_PATCH;
}

const char* aVersion_GetString() {
    // Built once, on first request; the static initialisation is thread-safe.
    static char text[15];
    static const bool built = [] {
        snprintf(text, sizeof(text), "%d.%d%s%d", LIBRARY_MAJOR, LIBRARY_MINOR, aVERSION_PHASE,
                 LIBRARY_PATCH);
        return true;
    }();
    (void)built;
    return text;
}

bool aVersion_IsAtLeastCompare(uint8_t refMajor, uint8_t refMinor, uint8_t refPatch, uint8_t major,
                               uint8_t minor, uint8_t patch) {
    // The first part that differs decides, so 3.0.0 is at least 2.99.99.
    if (refMajor != major)
        return refMajor > major;
    if (refMinor != minor)
        return refMinor > minor;
    return refPatch >= patch;
}

bool aVersion_IsAtLeast(uint8_t major, uint8_t minor, uint8_t patch) {
    return aVersion_IsAtLeastCompare(LIBRARY_MAJOR, LIBRARY_MINOR, LIBRARY_PATCH, major, minor, patch);
}

bool aVersion_HasFeature(const char* name) {
    if (!name)
        return false;
    for (const Feature& feature : FEATS)
        if (strcmp(feature.name, name) == 0)
            return true;
    return false;
}

char* aVersion_GetFeatureList() {
    std::string list;
    for (size_t i = 0; i < NUM_FEATS; i++) {
        if (i > 0)
            list += '\n';
        // With the one feature this gives "VERSION - Version Query API"; later entries would each
        // be preceded by a newline, with none at the end.
        list = list + FEATS[i].name + FEATURE_SEPARATOR + FEATS[i].description;
    }
    // Copied with its terminator into malloc memory so that aVersion_DestroyFeatureList can free
    // it; null when allocation fails.
    char* text = static_cast<char*>(malloc(list.size() + 1));
    if (text)
        memcpy(text, list.c_str(), list.size() + 1);
    return text;
}

aErr aVersion_DestroyFeatureList(char** list) {
    if (!list || !*list)
        return aErrParam;
    free(*list);
    *list = nullptr;
    return aErrNone;
}
