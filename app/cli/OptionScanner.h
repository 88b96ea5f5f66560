#ifndef UPDATER_OPTIONSCANNER_H
#define UPDATER_OPTIONSCANNER_H

#include <cstdint>
#include <string_view>
#include <vector>

enum OPTION_ID : int32_t {
    OPTION_END = -1,
    OPTION_HELP = 0,
    OPTION_COMMAND = 1,
    OPTION_PARAMETER = 2,
};

enum OPTION_ARGUMENT : int32_t {
    ARGUMENT_NONE = 0,
    ARGUMENT_REQUIRED = 1,
};

struct OptionEntry {
    int32_t id;
    const char* text;
    int32_t argument;
};

// The updater's options; the last entry ({OPTION_END, nullptr, ARGUMENT_NONE}) ends the table.
extern const OptionEntry g_rgOptions[35];

// One option: its table entry's identifier and text (whatever abbreviation was typed) and its argument,
// or nullptr for an option that takes none. An option whose argument is missing comes flagged, with the
// word that stood in its place when that word names no option (else nullptr).
struct ScannedOption {
    int32_t id;
    const char* text;
    const char* argument;
    bool argumentMissing = false;
};

// A word the scan passed over, and why.
struct SkippedWord {
    const char* word;
    const char* reason;
};

// Walks argv[1..] and hands out the words that name an option of the table. A word may abbreviate
// an option to any unambiguous prefix and may carry its argument as "-x=value". Words that are not
// options, unknown, ambiguous, or carry an unexpected argument are skipped and kept for the caller to
// name; an option that lacks its argument is handed out flagged, for the caller to skip or to refuse.
class OptionScanner {
public:
    OptionScanner(int argc, char* const* argv, const OptionEntry* table);

    // The next accepted option, or false when the words are used up.
    bool Next(ScannedOption& option);
    // The words skipped so far, in their order.
    const std::vector<SkippedWord>& Skipped() const { return skipped; }

private:
    const OptionEntry* _lookup(std::string_view name) const;
    // The option part of a word: before its first "=".
    static std::string_view _name(const char* word);

    int argc;
    char* const* argv;
    const OptionEntry* table;
    int index = 1;
    std::vector<SkippedWord> skipped;
};

#endif
