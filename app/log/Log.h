#ifndef UPDATER_LOG_H
#define UPDATER_LOG_H

#include <atomic>
#include <cstdint>
#include <cstdio>

// Diagnostic log packages; the user switches them on with -X <BIT_MASK>.
enum : uint32_t {
    DEBUG_Updater = 0x00000001,
    DEBUG_History = 0x00000002,
    DEBUG_Attributes = 0x00000004,
    DEBUG_BirdFile = 0x00000008,
    DEBUG_Network_Legacy = 0x00000010,
    DEBUG_ServerComm = 0x00000020,
    DEBUG_Network = 0x00000100,
    DEBUG_Network_SR = 0x00000200,
    DEBUG_Network_FIRM = 0x00000400,
    DEBUG_NXPSerial = 0x00001000,
    DEBUG_NXPSerial_E = 0x00002000,
    DEBUG_NXPSerial_SR = 0x00004000,
    DEBUG_APP = 0x00010000,
    // The device library's own diagnostics (links, discovery, sharing, USB).
    DEBUG_Library = 0x00020000,
    DEBUG_iMXSerial = 0x10000000,
};

// Process-wide diagnostic trace. A line is written only when its package is switched on; package 0
// lines are always written. Devices worked on side by side log from their own threads.
class Log {
public:
    static uint32_t package_bitmask;
    static FILE* fh;
    static std::atomic<bool> timestamped;
    static const char* const TIMESTAMP_FORMAT;
    static const char* const SEPARATOR;

    static void log(uint32_t package, const char* format, ...) __attribute__((format(printf, 2, 3)));
    static void SetOutput(FILE* stream);
    static void ActivatePackage(uint32_t mask);
    static void DeactivatePackage(uint32_t mask);
};

#endif
