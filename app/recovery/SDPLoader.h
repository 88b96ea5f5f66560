#ifndef UPDATER_SDPLOADER_H
#define UPDATER_SDPLOADER_H

#include "SDPLoader_Interface.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Places a recovery loader in an i.MX boot ROM's RAM and starts it, over whichever transport it is
// given. Commands and answers are the boot ROM's serial download protocol; one thread at a time.
class SDPLoader {
public:
    using Bytes = std::vector<uint8_t>;

    enum Result : int {
        SDP_OK = 0,
        SDP_NO_TRANSPORT = 1,
        SDP_NOT_ANSWERING = 2,
        SDP_TRANSFER_ABORTED = 3,
        SDP_NOT_CONFIRMED = 4,
        SDP_TRANSPORT_FAILED = 6,
        SDP_NO_REGISTER_WORD = 7,
    };

    static constexpr size_t MAX_COMMAND_BYTES = 17;
    static constexpr size_t MAX_READ_BYTES = 65;
    static constexpr size_t MAX_WRITE_BYTES = 1024;
    static constexpr uint8_t COMMAND_REPORT = 1;
    static constexpr uint8_t DATA_REPORT = 2;
    static constexpr uint32_t WRITE_COMPLETE = 0x88888888;
    static constexpr uint32_t STATUS_OK = 0xF0F0F0F0;
    static constexpr int ANSWER_TIMEOUT_MS = 100;
    static constexpr unsigned STATUS_PROBES = 5;

    SDPLoader() = default;

    // Takes the transport; false when there is none or one is set already.
    bool SetLoader(std::unique_ptr<SDPLoader_Interface> transport);
    Result Init();
    Result WriteLoader(Bytes data, uint32_t address);
    // The boot ROM leaves for the loader and answers no more; SDP_NOT_CONFIRMED when it answered a
    // status instead, having refused to start it.
    Result StartLoader(uint32_t address);
    // The fuse words of the unique identifier: CFG0 in the low half, CFG1 in the high.
    Result GetFingerprint(uint64_t& value);
    // Why the last operation that failed did, naming the boot ROM's command and its answer or how long
    // it went unanswered.
    const std::string& Failure() const { return failure_; }

private:
    // An answer's wait: ANSWER_TIMEOUT_MS once the line carried what was sent and the longest answer.
    int AnswerWaitMs(size_t sentBytes) const;
    bool IsConnectionAlive();
    Result ReadRegister(uint32_t address, uint32_t& word);

    std::unique_ptr<SDPLoader_Interface> transport_;
    std::string failure_;
};

#endif
