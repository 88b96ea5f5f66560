#ifndef QUORVANTA_UNIX_STREAMUSB_H
#define QUORVANTA_UNIX_STREAMUSB_H

#include "aStream.h"

#include <cstdint>

// An open stream on the family device with the serial number: through the kernel driver's node when it
// exists, through libusb otherwise. aErrParam for serial number 0 or no stream argument; aErrNotFound
// when no such device is attached; the open's code (aErrBusy, aErrPermission, aErrConfiguration, ...)
// when it cannot be opened.
aErr aStream_CreateUSB(uint32_t serialNumber, aStream** stream);

#endif
