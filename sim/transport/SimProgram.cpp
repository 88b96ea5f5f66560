/*
 * Blocks the stop signals so the caller can wait for them, and writes each file whole by writing a
 * temporary file and renaming it over the target.
 */
#include "SimProgram.h"

#include <pthread.h>
#include <stdexcept>

namespace qvsim {

sigset_t SimProgram_BlockStopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signals;
}

void SimProgram_WriteFile(const std::string& path, std::string_view content) {
    const std::string temporary = path + ".tmp";
    FILE* file = std::fopen(temporary.c_str(), "wb");
    if (file == nullptr) {
        throw std::runtime_error("cannot write " + path);
    }
    const bool written = std::fwrite(content.data(), 1, content.size(), file) == content.size();
    // A failed close, a short write or a failed rename all leave the temporary file behind, so it
    // is removed before throwing.
    if (std::fclose(file) != 0 || !written || std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        throw std::runtime_error("cannot write " + path);
    }
}

} // namespace qvsim
