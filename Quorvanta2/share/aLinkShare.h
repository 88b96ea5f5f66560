#ifndef QUORVANTA_ALINKSHARE_H
#define QUORVANTA_ALINKSHARE_H

#include <cstdint>

// Links through a sharing server; like the other creations, the id of a started link or 0.
// A client link to the sharing server at the IPv4 address (network byte order) and port; every one made
// is a link of its own. With an existing id: one more user of that link, or 0 for an unknown id.
uint32_t aLink_CreateClient(uint32_t address, uint16_t port, uint32_t existingId);
// Opens the USB device, serves it with a sharing server on the interface (network byte order, 0 for
// 127.0.0.1; a local-only server serves on 127.0.0.1), and returns a client link to that server, which
// takes the USB link and the server with it when it goes. The server's port and interface are written
// back. A device this process serves already gets one more user of its client link.
uint32_t aLink_CreateServer(uint32_t serialNumber, uint16_t* port, uint32_t* interfaceAddress,
                            bool localOnly);

#endif
