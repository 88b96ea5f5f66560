// The command line: the input's NUL-separated words follow the program name.
#include "FuzzSupport.h"
#include "Log.h"
#include "ParameterScan.h"
#include "Parameters.h"
#include "RecordingDisplay.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> words{"updater"};
    std::string text(reinterpret_cast<const char*>(data), size);
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find('\0', start);
        if (end == std::string::npos)
            end = text.size();
        words.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    RecordingDisplay display;
    Parameters parameters;
    updater_detail::_get_params(display, static_cast<int>(words.size()), argv.data(), parameters);
    updater_detail::_validate_params(parameters);
    // A log option switches packages off as well as on; the next input starts from everything.
    Log::ActivatePackage(FUZZ_LOG_EVERYTHING);
    return 0;
}
