#ifndef QUORVANTA_ASERVERFRAME_H
#define QUORVANTA_ASERVERFRAME_H

#include "aPacket.h"

#include <cstddef>
#include <cstdint>

// How the sharing server reads what a client sends. Every frame from a client is untrusted: the
// server's broker passes it through aServerFrame_Parse before anything else looks at it, so a fuzz
// target can drive this function with arbitrary bytes.

// What the server does with one client frame.
typedef enum aServerFrameVerdict {
    // A request for the device: a packet to a device address (even, not 0), or the address probe.
    aSERVER_FRAME_REQUEST = 0,
    // A force-route packet: it would switch the link's routing under every other client.
    aSERVER_FRAME_BLOCKED = 1,
    // Not a packet (fewer than 2 or more than 30 bytes, or a length byte that disagrees with the size),
    // or addressed to nothing a client may reach (address 0, an odd address, a probe with data).
    aSERVER_FRAME_REFUSED = 2,
} aServerFrameVerdict;

// Reads one frame of a client (a packet in wire form: address, length, data) into *packet, which is
// written only for aSERVER_FRAME_REQUEST and aSERVER_FRAME_BLOCKED. A null frame or packet is refused.
aServerFrameVerdict aServerFrame_Parse(const uint8_t* frame, size_t size, aPacket* packet);

// False for a request the device does not answer: a full, continuing piece of a UEI byte string.
bool aServerFrame_ExpectsReply(const aPacket* packet);

// True for the stream entity's subscribe request (command 93, option 1 set, a 4-byte key): the client
// wants stream samples from now on.
bool aServerFrame_EnablesStreams(const aPacket* packet);

// A full, continuing piece of a UEI byte string.
bool aServerFrame_IsContinuingPiece(const aPacket* packet);

#endif
