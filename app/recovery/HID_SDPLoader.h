#ifndef UPDATER_HID_SDPLOADER_H
#define UPDATER_HID_SDPLOADER_H

#include "SDPLoader_Interface.h"

#include <cstdint>

typedef struct hid_device_ hid_device;

// The boot ROM's USB HID interface through hidapi: commands as report 1, data as report 2; an answer
// comes as report 3 (the security configuration) and report 4 (the status or data word).
class HID_SDPLoader : public SDPLoader_Interface {
public:
    // Report 3 kept with its identifier, then report 4 whole.
    static constexpr size_t SECURITY_REPORT_BYTES = 5;
    static constexpr size_t ANSWER_BYTES = SECURITY_REPORT_BYTES + 65;

    HID_SDPLoader(uint16_t vendorId, uint16_t productId);
    ~HID_SDPLoader() override;
    HID_SDPLoader(const HID_SDPLoader&) = delete;
    HID_SDPLoader& operator=(const HID_SDPLoader&) = delete;

    bool Init() override;
    ssize_t WriteData(const std::vector<uint8_t>& buffer) override;
    ssize_t ReadData(std::vector<uint8_t>& buffer, int timeoutMs) override;
    bool GetDataFromBuffer(const std::vector<uint8_t>& buffer, uint32_t& value) const override;

private:
    hid_device* handle_ = nullptr;
    bool initialised_ = false;
    uint16_t vendorId_;
    uint16_t productId_;
};

#endif
