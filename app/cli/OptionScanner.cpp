/*
 * Defines the updater's option table and the scanner that walks argv against it. Next resolves
 * each word by exact name or unique prefix, then takes its argument from an '=' suffix or the
 * following word. Every word it cannot use goes into skipped, which the caller reads after the
 * scan. The scanner keeps a position into argv, so each call to Next continues where the last one
 * stopped.
 */
#include "OptionScanner.h"

#include <cstring>

// Entry order does not decide matches: an exact name wins wherever it stands, and a prefix counts
// only when one entry alone begins with it.
const OptionEntry g_rgOptions[35] = {
    {OPTION_COMMAND, "-B", ARGUMENT_NONE},
    {OPTION_COMMAND, "-L", ARGUMENT_NONE},
    {OPTION_COMMAND, "-D", ARGUMENT_NONE},
    {OPTION_COMMAND, "-G", ARGUMENT_NONE},
    {OPTION_COMMAND, "-I", ARGUMENT_NONE},
    {OPTION_COMMAND, "-U", ARGUMENT_NONE},
    {OPTION_COMMAND, "-OVERRIDE", ARGUMENT_NONE},
    {OPTION_COMMAND, "-N", ARGUMENT_NONE},
    {OPTION_COMMAND, "-Y", ARGUMENT_NONE},
    {OPTION_COMMAND, "-C", ARGUMENT_NONE},
    {OPTION_COMMAND, "-J", ARGUMENT_NONE},
    {OPTION_HELP, "-h", ARGUMENT_NONE},
    {OPTION_HELP, "-H", ARGUMENT_NONE},
    {OPTION_PARAMETER, "-n", ARGUMENT_NONE},
    {OPTION_PARAMETER, "-X", ARGUMENT_REQUIRED},
    {OPTION_PARAMETER, "-Z", ARGUMENT_REQUIRED},
    {OPTION_PARAMETER, "-m", ARGUMENT_REQUIRED},
    {OPTION_PARAMETER, "-i", ARGUMENT_REQUIRED},
    {OPTION_PARAMETER, "-b", ARGUMENT_REQUIRED},
    {OPTION_PARAMETER, "-d", ARGUMENT_REQUIRED},
    {OPTION_PARAMETER, "-t", ARGUMENT_REQUIRED},
    {OPTION_PARAMETER, "-f", ARGUMENT_REQUIRED},
    {OPTION_PARAMETER, "-r", ARGUMENT_REQUIRED},
    {OPTION_PARAMETER, "-s", ARGUMENT_REQUIRED},
    {OPTION_PARAMETER, "-o", ARGUMENT_REQUIRED},
    {OPTION_PARAMETER, "-e", ARGUMENT_NONE},
    {OPTION_PARAMETER, "-l", ARGUMENT_REQUIRED},
    {OPTION_PARAMETER, "-k", ARGUMENT_REQUIRED},
    {OPTION_PARAMETER, "-u", ARGUMENT_REQUIRED},
    {OPTION_HELP, "--help", ARGUMENT_NONE},
    {OPTION_PARAMETER, "--json", ARGUMENT_NONE},
    {OPTION_PARAMETER, "--all", ARGUMENT_NONE},
    {OPTION_PARAMETER, "--model", ARGUMENT_REQUIRED},
    {OPTION_PARAMETER, "--progress", ARGUMENT_REQUIRED},
    {OPTION_END, nullptr, ARGUMENT_NONE},
};

OptionScanner::OptionScanner(int argc, char* const* argv, const OptionEntry* table)
    : argc(argc), argv(argv), table(table) {}

bool OptionScanner::Next(ScannedOption& option) {
    // index starts at 1, so argv[0] is never scanned. It persists across calls, so each call
    // resumes after the last word consumed.
    while (index < argc) {
        const char* word = argv[index++];
        // An empty word fails this test too and is skipped.
        if (word[0] != '-') {
            skipped.push_back({word, "no option before it takes a value"});
            continue;
        }
        const char* equals = strchr(word, '=');
        const OptionEntry* entry = _lookup(_name(word));
        if (entry == nullptr) {
            skipped.push_back({word, "no option is named so, nor only one begins so"});
            continue;
        }
        // Assigning the whole struct also resets argumentMissing, which a reused ScannedOption may
        // carry from the previous call. text is the table's full name, so --prog is handed out as
        // --progress.
        option = {entry->id, entry->text, nullptr};
        if (entry->argument == ARGUMENT_NONE) {
            // -e=1 is skipped rather than handed out as -e.
            if (equals) {
                skipped.push_back({word, "the option takes no value"});
                continue;
            }
            return true;
        }
        // -b=12 gives the argument 12. -b= gives an empty argument, not a missing one.
        if (equals) {
            option.argument = equals + 1;
            return true;
        }
        // A missing argument fails only this option; a following option word still counts.
        if (index < argc && argv[index][0] != '-') {
            option.argument = argv[index++];
            return true;
        }
        // The caller may want to name what stood in the argument's place: a word that is no option.
        option.argumentMissing = true;
        // In -b -5, -5 matches no entry, so it is consumed and reported as what stood in the
        // argument's place. In -b -d, -d is an option, so it stays for the next call.
        if (index < argc && _lookup(_name(argv[index])) == nullptr)
            option.argument = argv[index++];
        return true;
    }
    return false;
}

// -u=host:80 gives -u.
std::string_view OptionScanner::_name(const char* word) {
    const char* equals = strchr(word, '=');
    return equals ? std::string_view(word, equals - word) : std::string_view(word);
}

const OptionEntry* OptionScanner::_lookup(std::string_view name) const {
    // Dashes alone name nothing, although "--" begins "--help".
    if (name.find_first_not_of('-') == std::string_view::npos)
        return nullptr;
    // --p begins only --progress and -O begins only -OVERRIDE, so each is taken as that option.
    const OptionEntry* prefixMatch = nullptr;
    int prefixMatches = 0;
    for (const OptionEntry* entry = table; entry->id != OPTION_END; ++entry) {
        std::string_view text(entry->text);
        // An exact name returns at once, even when it also begins a longer name.
        if (text == name)
            return entry;
        if (text.starts_with(name)) {
            prefixMatch = entry;
            ++prefixMatches;
        }
    }
    // Zero or several prefix matches both give nullptr, which Next records as a skipped word.
    return prefixMatches == 1 ? prefixMatch : nullptr;
}
