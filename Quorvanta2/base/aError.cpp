/*
 * Turns result codes into names and descriptions through two parallel tables indexed by the code,
 * and maps system errno values to codes. Both lookups first pass the code through a clamp, so any
 * value above aErrUnknown reads the last entry instead of running past the table end. Static
 * asserts tie each table's length to the enum, so adding a code without giving it a name and a
 * description fails the build.
 */
#include "aError.h"

#include <cerrno>

namespace {

const char* const ERROR_TEXT[] = {
    "aErrNone",           "aErrMemory",        "aErrParam",      "aErrNotFound",
    "aErrFileNameLength", "aErrBusy",          "aErrIO",         "aErrMode",
    "aErrWrite",          "aErrRead",          "aErrEOF",        "aErrNotReady",
    "aErrPermission",     "aErrRange",         "aErrSize",       "aErrOverrun",
    "aErrParse",          "aErrConfiguration", "aErrTimeout",    "aErrInitialization",
    "aErrVersion",        "aErrUnimplemented", "aErrDuplicate",  "aErrCancel",
    "aErrPacket",         "aErrConnection",    "aErrIndexRange", "aErrShortCommand",
    "aErrInvalidEntity",  "aErrInvalidOption", "aErrResource",   "aErrMedia",
    "aErrAsyncReturn",    "aErrStreamStale",   "aErrUnknown",
};

const char* const ERROR_DESCRIPTION[] = {
    "Success, no error",
    "Memory allocation",
    "Invalid parameter",
    "Not found",
    "File name too long",
    "Resource busy",
    "Input/Output error",
    "Invalid Mode",
    "Write error",
    "Read error",
    "End of file",
    "Not ready, no bytes available",
    "Insufficient permissions",
    "Value out of range",
    "Invalid Size",
    "Buffer/queue overrun",
    "Parse error",
    "Configuration error",
    "Timeout occurred",
    "Initialization error",
    "Invalid version",
    "Functionality unimplemented",
    "Duplicate request",
    "Cancellation occurred, or did not complete",
    "Packet byte invalid",
    "Connection error",
    "Index out of range",
    "Quorvanta command to short",
    "Invalid entity error",
    "Invalid option code",
    "Resource unavailable",
    "Media error",
    "Asynchronous return error",
    "Stream value is stale",
    "Unknown error",
};

// Entries match codes by position alone: an entry inserted out of order keeps the count right but
// shifts every later name.
static_assert(sizeof(ERROR_TEXT) / sizeof(ERROR_TEXT[0]) == aErrUnknown + 1);
static_assert(sizeof(ERROR_DESCRIPTION) / sizeof(ERROR_DESCRIPTION[0]) == aErrUnknown + 1);

// For example 200 becomes 34, which gives "aErrUnknown" and "Unknown error".
aErr _clampToKnown(aErr code) {
    return code > aErrUnknown ? static_cast<aErr>(aErrUnknown) : code;
}

} // namespace

const char* aError_GetErrorText(aErr code) {
    return ERROR_TEXT[_clampToKnown(code)];
}

const char* aError_GetErrorDescription(aErr code) {
    return ERROR_DESCRIPTION[_clampToKnown(code)];
}

// Several errno values share one code. For example ENODEV and ENXIO both give aErrNotFound, and
// values not listed, such as EINVAL, give aErrIO.
aErr aError_FromSystem(int error) {
    switch (error) {
    case 0:
        return aErrNone;
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return aErrNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
        return aErrPermission;
    case EBUSY:
        return aErrBusy;
    case ECONNREFUSED:
    case ECONNRESET:
    case EPIPE:
    case ENOTCONN:
        return aErrConnection;
    case ETIMEDOUT:
        return aErrTimeout;
    case ENOMEM:
        return aErrMemory;
    default:
        return aErrIO;
    }
}
