#ifndef QUORVANTA_LIBUSB_CONTEXT_H
#define QUORVANTA_LIBUSB_CONTEXT_H

struct libusb_context;

// The libusb context of the process, shared by the USB transport, enumeration and the updater. Whoever
// works in it holds a reference for as long as it does (an open device until it is closed) and gives it
// back with Quorvanta_libusb_release. It is made on first use; none, and nothing to give back, when
// libusb cannot start.
libusb_context* Quorvanta_libusb_context();
libusb_context* Quorvanta_libusb_init();

void Quorvanta_libusb_release(libusb_context* context);

// Refreshes the shared context, so that later uses get a fresh one with a fresh view of the bus: the
// updater does this when a device is slow to show up again after restarting. The earlier context ends
// when its last reference goes, so the devices open in it, and their transfers, go on until they close.
void Quorvanta_libusb_exit();

#endif
