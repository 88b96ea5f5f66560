#ifndef QUORVANTA_ASTREAMCLIENT_H
#define QUORVANTA_ASTREAMCLIENT_H

#include "aStream.h"

#include <cstdint>

// The stream of a client of a sharing server at the IPv4 address (network byte order) and port: what
// a link writes goes to the server one packet per frame, and what the server sends (replies, batches
// of stream packets) is read byte by byte. Writing single bytes is not supported (aErrUnimplemented);
// the link engine writes whole packets. aErrParam without an out argument, aErrMemory when a part
// cannot be made, aErrConnection when the address cannot be connected to, aErrResource when the stream
// cannot be made.
aErr aStream_CreateClient(uint32_t address, uint16_t port, aStream** stream);

#endif
