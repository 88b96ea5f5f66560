#ifndef UPDATER_SDPLOADER_INTERFACE_H
#define UPDATER_SDPLOADER_INTERFACE_H

#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <vector>

// A way to an i.MX boot ROM. Buffers are built as the HID transport sends them: a report identifier
// first, then the bytes; a transport without reports leaves the identifier off.
class SDPLoader_Interface {
public:
    virtual ~SDPLoader_Interface() = default;

    virtual bool Init() = 0;
    // The bytes written, or -1 when the transport failed.
    virtual ssize_t WriteData(const std::vector<uint8_t>& buffer) = 0;
    // Appends what the boot ROM sends until one whole answer came or timeoutMs passed; with 0 only what
    // is there already. The bytes appended, or -1 when the transport failed before any came.
    virtual ssize_t ReadData(std::vector<uint8_t>& buffer, int timeoutMs) = 0;
    // The status or data word of a complete answer; false when the buffer holds none.
    virtual bool GetDataFromBuffer(const std::vector<uint8_t>& buffer, uint32_t& value) const = 0;
    // How long the line may still be carrying count bytes written before, which an answer's wait adds
    // to its own: none where a write returns only once its report has gone.
    virtual int LineTimeMs([[maybe_unused]] size_t count) const { return 0; }
};

#endif
