#include "Link.h"

#include "LinkImpl.h"
#include "aFile.h"
#include "aPacketDebug.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace Korvalen {
namespace Quorvanta {

namespace {

// The largest record a log holds, so that none can stay stuck in the ring for want of room here.
constexpr size_t LOG_RECORD_MAX = UINT8_MAX;
const char LOG_START[] = "START";

// Called over and over on the logger's thread: writes the oldest record of the link's packet log as
// one line, "count marker bytes", the marker ">" for a packet sent and "<" otherwise. False when there
// was none, also when the link has gone, so that the logger waits.
bool _writeLogLine(aFile* file, uint32_t linkId) {
    uint8_t type = 0;
    uint8_t record[LOG_RECORD_MAX];
    size_t length = sizeof record;
    if (aLink_PacketDebug_Read(linkId, &type, &length, record) != aErrNone) {
        return false;
    }
    char piece[16];
    std::snprintf(piece, sizeof piece, "%d %s ", static_cast<int>(length),
                  type == aPACKETLOG_SENT ? ">" : "<");
    std::string line = piece;
    for (size_t i = 0; i < length; ++i) {
        if (type == aPACKETLOG_TEXT) {
            line.push_back(static_cast<char>(record[i]));
        } else {
            std::snprintf(piece, sizeof piece, "0x%X ", record[i]);
            line += piece;
        }
    }
    line += "\r\n";
    aFile_Write(file, line.data(), line.size(), nullptr);
    return true;
}

} // namespace

aErr Link::enablePacketLog(const char* path) {
    if (impl->linkId == 0) {
        return aErrConfiguration;
    }
    if (path == nullptr) {
        return aErrParam;
    }
    aErr result = aLink_PacketDebug_Enable(impl->linkId);
    if (result != aErrNone) {
        return result;
    }
    if (impl->packetLogger == nullptr) {
        impl->packetLogger = aLogger_Create(impl->linkId, _writeLogLine, path);
        if (impl->packetLogger == nullptr) {
            aLink_PacketDebug_Disable(impl->linkId);
            return aErrIO;
        }
    }
    result = aLogger_Enable(impl->packetLogger);
    if (result == aErrNone) {
        aLink_PacketDebug_Write(impl->linkId, aPACKETLOG_TEXT, sizeof LOG_START,
                                reinterpret_cast<const uint8_t*>(LOG_START));
    }
    return result;
}

aErr Link::disablePacketLog() {
    if (impl->linkId == 0) {
        return aErrConfiguration;
    }
    aLink_PacketDebug_Disable(impl->linkId);
    return aLogger_Disable(impl->packetLogger);
}

} // namespace Quorvanta
} // namespace Korvalen
