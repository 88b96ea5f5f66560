/*
 * Drives the boot ROM's HID interface through hidapi: Init starts hidapi and opens the first
 * device with the given identifiers, WriteData and ReadData pass reports through that handle, and
 * GetDataFromBuffer takes the answer word from what ReadData gathered. The destructor ends hidapi
 * only if this object started it.
 */
#include "HID_SDPLoader.h"

#include "Log.h"
#include "SDPLoader.h"
#include "SDPTransportHelpers.h"

#include <chrono>
#include <hidapi.h>

namespace {

constexpr uint8_t SECURITY_REPORT = 3;
// The status or data word follows report 3 and report 4's identifier.
constexpr size_t ANSWER_WORD_AT = HID_SDPLoader::SECURITY_REPORT_BYTES + 1;

} // namespace

HID_SDPLoader::HID_SDPLoader(uint16_t vendorId, uint16_t productId)
    : vendorId_(vendorId), productId_(productId) {}

HID_SDPLoader::~HID_SDPLoader() {
    if (handle_ != nullptr) {
        hid_close(handle_);
    }
    if (initialised_) {
        hid_exit();
    }
}

// A later call retries whichever step has not yet succeeded; hid_open is tried even when hid_init
// failed.
bool HID_SDPLoader::Init() {
    if (!initialised_) {
        initialised_ = hid_init() == 0;
    }
    if (handle_ == nullptr) {
        handle_ = hid_open(vendorId_, productId_, nullptr);
    }
    Log::log(DEBUG_iMXSerial, "handle: %p\n", static_cast<void*>(handle_));
    return handle_ != nullptr;
}

ssize_t HID_SDPLoader::WriteData(const std::vector<uint8_t>& buffer) {
    if (handle_ == nullptr) {
        return -1;
    }
    return hid_write(handle_, buffer.data(), buffer.size());
}

// Gathers reports until ANSWER_BYTES (70) are appended or the deadline passes. Report 3 is trimmed
// to 5 bytes so report 4's word lands at offset 6; an error after some data returns what was
// appended.
ssize_t HID_SDPLoader::ReadData(std::vector<uint8_t>& buffer, int timeoutMs) {
    if (handle_ == nullptr) {
        return -1;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    ssize_t appended = 0;
    do {
        uint8_t report[SDPLoader::MAX_READ_BYTES] = {};
        int got = hid_read_timeout(handle_, report, sizeof report, sdp_detail::_remaining_ms(deadline));
        if (got < 0) {
            return appended > 0 ? appended : -1;
        }
        if (got > 0) {
            size_t keep = report[0] == SECURITY_REPORT ? SECURITY_REPORT_BYTES : static_cast<size_t>(got);
            buffer.insert(buffer.end(), report, report + keep);
            appended += static_cast<ssize_t>(keep);
        }
    } while (static_cast<size_t>(appended) < ANSWER_BYTES && sdp_detail::_remaining_ms(deadline) > 0);
    return appended;
}

// Only an answer of exactly 70 bytes yields a value; any other length leaves value untouched.
bool HID_SDPLoader::GetDataFromBuffer(const std::vector<uint8_t>& buffer, uint32_t& value) const {
    if (buffer.size() != ANSWER_BYTES) {
        return false;
    }
    value = sdp_detail::_little_endian_word(buffer, ANSWER_WORD_AT);
    return true;
}
