#ifndef QUORVANTA_LIBUSB_CONTEXT_H
#define QUORVANTA_LIBUSB_CONTEXT_H

struct libusb_context;

// The one libusb context of the process, shared by the USB transport, enumeration and the updater.
// It is made on first use; none when libusb cannot start.
libusb_context* Quorvanta_libusb_context();
libusb_context* Quorvanta_libusb_init();

// Ends the shared context, so that the next use makes a fresh one with a fresh view of the bus: the
// updater calls it when a device is slow to show up again after restarting.
void Quorvanta_libusb_exit();

#endif
