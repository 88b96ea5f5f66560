#ifndef QUORVANTA_AERROR_H
#define QUORVANTA_AERROR_H

#include <cstdint>

// Result code of every device-library operation; devices report the same numbers in UEI error replies,
// so the values are a wire contract.
typedef uint8_t aErr;

enum : aErr {
    aErrNone = 0,
    aErrMemory = 1,
    aErrParam = 2,
    aErrNotFound = 3,
    aErrFileNameLength = 4,
    aErrBusy = 5,
    aErrIO = 6,
    aErrMode = 7,
    aErrWrite = 8,
    aErrRead = 9,
    aErrEOF = 10,
    aErrNotReady = 11,
    aErrPermission = 12,
    aErrRange = 13,
    aErrSize = 14,
    aErrOverrun = 15,
    aErrParse = 16,
    aErrConfiguration = 17,
    aErrTimeout = 18,
    aErrInitialization = 19,
    aErrVersion = 20,
    aErrUnimplemented = 21,
    aErrDuplicate = 22,
    aErrCancel = 23,
    aErrPacket = 24,
    aErrConnection = 25,
    aErrIndexRange = 26,
    aErrShortCommand = 27,
    aErrInvalidEntity = 28,
    aErrInvalidOption = 29,
    aErrResource = 30,
    aErrMedia = 31,
    aErrAsyncReturn = 32,
    aErrStreamStale = 33,
    aErrUnknown = 34,
};

// The code's name, for example "aErrTimeout"; codes above aErrUnknown give the entry of aErrUnknown.
const char* aError_GetErrorText(aErr code);

// The code's description, for example "Timeout occurred".
const char* aError_GetErrorDescription(aErr code);

// The code for a system error number (errno): a missing file aErrNotFound, a refused access
// aErrPermission, a busy device aErrBusy, a connection refused or reset aErrConnection, a time-out
// aErrTimeout, and aErrIO for the rest.
aErr aError_FromSystem(int error);

#endif
