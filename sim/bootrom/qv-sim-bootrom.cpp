// Serves the simulated LPC17xx boot ROM on a pseudo-terminal until SIGTERM or SIGINT.

#include "LpcBootRomPty.h"
#include "LpcIsp.h"
#include "SimArguments.h"
#include "SimIo.h"
#include "SimProgram.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/signalfd.h>
#include <vector>

namespace {

// This is a printf format. _usage fills the four %08X with the default serial words and the two %g
// with the default timings, in that order.
const char* const USAGE =
    "usage: qv-sim-bootrom [--path-file FILE] [--serial W0,W1,W2,W3] [--baud N] [--erase-ms T]\n"
    "                      [--program-ms T] [--flash-out FILE]\n"
    "  --path-file FILE   write the terminal's path to FILE once it serves\n"
    "  --serial W0,...    the chip's unique identifier, four words in hex\n"
    "                     (default %08X,%08X,%08X,%08X)\n"
    "  --baud N           go no faster than a UART at N bits per second (default 0: unpaced)\n"
    "  --erase-ms T       milliseconds an erase takes per sector, fractions allowed (default %g)\n"
    "  --program-ms T     milliseconds a copy to flash takes per 256 bytes, fractions allowed\n"
    "                     (default %g)\n"
    "  --flash-out FILE   write the flash (0x80000 bytes) to FILE when \"G\" starts code and at exit\n"
    "Prints \"pty PATH\" once it serves and \"started at 0xADDRESS\" when \"G\" starts code.\n";

// More than a minute per sector or per 256 bytes is no chip's timing but a typing error.
constexpr double MOST_MS = 60'000;

// Converts to fractional milliseconds for %g; for example, 1500 µs gives 1.5.
double _milliseconds(std::chrono::microseconds time) {
    return std::chrono::duration<double, std::milli>(time).count();
}

std::string _usage() {
    const std::array<uint32_t, 4>& serial = qvsim::LpcIdentity{}.serial;
    const qvsim::LpcFlashTiming timing;
    // snprintf truncates the text if it would overflow this buffer.
    char text[1536];
    std::snprintf(text, sizeof text, USAGE, serial[0], serial[1], serial[2], serial[3],
                  _milliseconds(timing.erasePerSector), _milliseconds(timing.programPer256Bytes));
    return text;
}

struct Options {
    qvsim::LpcIdentity identity;
    qvsim::LpcFlashTiming timing;
    uint32_t baud = 0;
    std::string pathFile;
    std::string flashOut;
    bool help = false;
};

// Appending a comma makes every word end in one, so four getline calls read exactly four words.
// For example, "1,2,3" fails on the fourth getline. "1,2,3,4,5" and "1,2,3,4," both leave
// characters behind, so peek is not at eof and they are refused.
std::array<uint32_t, 4> _serial(const std::string& text) {
    std::array<uint32_t, 4> words{};
    std::istringstream parts(text + ",");
    std::string part;
    for (uint32_t& word : words) {
        if (!std::getline(parts, part, ',')) {
            throw std::invalid_argument(text);
        }
        // Each word is parsed in base 16 with a bound of 0xFFFFFFFF.
        word = static_cast<uint32_t>(qvsim::SimArguments_Number(part, 16, 0xFFFFFFFF));
    }
    if (parts.peek() != std::char_traits<char>::eof()) {
        throw std::invalid_argument(text);
    }
    return words;
}

// A time in milliseconds, to the microsecond.
std::chrono::microseconds _time(const std::string& text) {
    // stod throws when no number starts the text. used catches trailing characters, and the
    // negated range test also rejects NaN. For example, "2.5" gives 2500 µs, while "7x" and "1e9"
    // are refused.
    size_t used = 0;
    const double milliseconds = std::stod(text, &used);
    if (used != text.size() || !(milliseconds >= 0 && milliseconds <= MOST_MS)) {
        throw std::invalid_argument(text);
    }
    return std::chrono::round<std::chrono::microseconds>(
        std::chrono::duration<double, std::milli>(milliseconds));
}

// Every option except --help takes the next argument. A missing value or an unknown option throws
// invalid_argument with the option's text. A repeated option overrides the earlier one.
Options _parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help") {
            options.help = true;
            continue;
        }
        if (i + 1 >= argc) {
            throw std::invalid_argument(option);
        }
        const std::string value = argv[++i];
        if (option == "--path-file") {
            options.pathFile = value;
        } else if (option == "--serial") {
            options.identity.serial = _serial(value);
        } else if (option == "--baud") {
            options.baud = static_cast<uint32_t>(qvsim::SimArguments_Number(value, 10, 0xFFFFFFFF));
        } else if (option == "--erase-ms") {
            options.timing.erasePerSector = _time(value);
        } else if (option == "--program-ms") {
            options.timing.programPer256Bytes = _time(value);
        } else if (option == "--flash-out") {
            options.flashOut = value;
        } else {
            throw std::invalid_argument(option);
        }
    }
    return options;
}

void _write_flash(const Options& options, const qvsim::LpcIsp& isp) {
    if (options.flashOut.empty()) {
        return;
    }
    // The whole flash from address 0 is written out, not just the programmed sectors.
    const std::vector<uint8_t> flash = isp.Memory(0, qvsim::LpcMemory::FLASH_SIZE);
    qvsim::SimProgram_WriteFile(options.flashOut,
                                std::string_view(reinterpret_cast<const char*>(flash.data()), flash.size()));
}

// True when "G" started code before a signal came.
bool _await_start(int signals, const qvsim::SimEvent& started) {
    // The wait covers both descriptors with no timeout, and it restarts when a signal interrupts
    // it.
    pollfd targets[2] = {{signals, POLLIN, 0}, {started.Fd(), POLLIN, 0}};
    while (::poll(targets, 2, -1) < 0) {
        if (errno != EINTR) {
            throw std::runtime_error("poll failed");
        }
    }
    // If a signal and the start are both ready, the start counts.
    return targets[1].revents != 0;
}

} // namespace

int main(int argc, char** argv) {
    const Options options =
        qvsim::SimProgram_Options("qv-sim-bootrom", _usage(), [&] { return _parse(argc, argv); });
    if (options.help) {
        std::fputs(_usage().c_str(), stdout);
        return 0;
    }
    // Blocked before the server's thread starts, so the signals only ever reach the descriptor below.
    const sigset_t signals = qvsim::SimProgram_BlockStopSignals();

    try {
        qvsim::SimFd signalFd(::signalfd(-1, &signals, SFD_CLOEXEC));
        if (signalFd.Get() < 0) {
            throw std::runtime_error("signalfd failed");
        }
        qvsim::LpcIsp isp(options.identity, options.timing);
        qvsim::SimEvent started;
        // The callback only signals the event, so the main thread does the waiting and the output.
        isp.OnStarted([&started](uint32_t) { started.Signal(); });
        qvsim::LpcBootRomPty pty(isp, options.baud);
        if (!options.pathFile.empty()) {
            qvsim::SimProgram_WriteFile(options.pathFile, pty.SlavePath() + "\n");
        }
        std::printf("pty %s\n", pty.SlavePath().c_str());
        std::fflush(stdout);
        // "G" leaves the boot ROM running code for good, so it starts at most once.
        if (_await_start(signalFd.Get(), started)) {
            _write_flash(options, isp);
            // The start has already been signalled, so a zero wait is enough to fetch its address.
            std::printf("started at 0x%08X\n", *isp.AwaitStarted(std::chrono::milliseconds(0)));
            std::fflush(stdout);
            int received = 0;
            // The signal is still pending because the signalfd is never read, so sigwait takes it
            // and the program keeps serving until one comes.
            sigwait(&signals, &received);
        }
        // Reached after a start as well, so after a start the flash file is written twice: once at
        // the start and once at exit.
        _write_flash(options, isp);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "qv-sim-bootrom: %s\n", error.what());
        return 1;
    }
    return 0;
}
