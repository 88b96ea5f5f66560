#ifndef QUORVANTA_USB_DISCOVERY_H
#define QUORVANTA_USB_DISCOVERY_H

#include "aLinkTarget.h"

#include <cstddef>
#include <cstdint>

// Offers every family device attached over USB to the callback until it asks to stop; the result is the
// number of devices taken. A device that cannot be opened is left out.
uint8_t aDiscoveryUSB_Enumerate(aDiscoveryCallback callback, void* reference);

// The number of family devices the last USB search of this process saw but could not open, so that a
// program can tell its user why none were listed (device permissions, most often).
uint32_t aDiscoveryUSB_UnopenedCount();

// The serial number a serial-number string names: exactly eight hexadecimal digits; false otherwise.
bool aDiscoveryUSB_ParseSerial(const char* text, size_t length, uint32_t* serialNumber);

#endif
