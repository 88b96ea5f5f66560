#ifndef UPDATER_SERIAL_SDPLOADER_UNIX_H
#define UPDATER_SERIAL_SDPLOADER_UNIX_H

#include "SDPLoader_Interface.h"

#include <string>

// The boot ROM on a serial port at 115200 baud, raw: commands and data go without report
// identifiers, an answer is the security configuration word and then the status or data word.
class Serial_SDPLoader : public SDPLoader_Interface {
public:
    static constexpr size_t ANSWER_BYTES = 8;
    static constexpr uint32_t BAUD = 115200;
    // The port settles this long after its settings change, before stale bytes are thrown away.
    static constexpr uint32_t SETTLE_MS = 1000;
    // A port that takes no byte for this long is not going to.
    static constexpr int WRITE_STALL_MS = 1000;

    explicit Serial_SDPLoader(std::string path);
    ~Serial_SDPLoader() override;
    Serial_SDPLoader(const Serial_SDPLoader&) = delete;
    Serial_SDPLoader& operator=(const Serial_SDPLoader&) = delete;

    bool Init() override;
    // Fails on a port error or a port stalled for WRITE_STALL_MS; never retries for ever.
    ssize_t WriteData(const std::vector<uint8_t>& buffer) override;
    ssize_t ReadData(std::vector<uint8_t>& buffer, int timeoutMs) override;
    bool GetDataFromBuffer(const std::vector<uint8_t>& buffer, uint32_t& value) const override;
    // Writes return once the port's buffer took the bytes, well before the line has carried them.
    int LineTimeMs(size_t count) const override;

private:
    std::string path_;
    int fd_ = -1;
};

#endif
