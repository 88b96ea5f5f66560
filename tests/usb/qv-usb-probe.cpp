// Lists the family devices a host finds on USB, one line each: ADDRESS VENDOR:PRODUCT SERIAL. Through
// libusb alone, like the tool; run under the USB rig it shows the emulated bus.

#include "UsbHost.h"

#include <cstdio>
#include <stdexcept>

int main() {
    try {
        qvtest::UsbHost host;
        for (const auto& found : host.Devices()) {
            std::printf("%03u %04x:%04x %s\n", found.address, qvtest::FAMILY_VENDOR_ID, found.productId,
                        found.serial.c_str());
        }
    } catch (const std::runtime_error& error) {
        std::fprintf(stderr, "qv-usb-probe: %s\n", error.what());
        return 1;
    }
    return 0;
}
