#ifndef QUORVANTA_AZMQ_H
#define QUORVANTA_AZMQ_H

// Private to the device library: programs reach devices through Link, Module and the entities.
#ifndef QV_LIBRARY_INTERNAL
#error "aZmq.h is private to the device library"
#endif

#include <czmq.h>

#include <cstddef>

// What every part of the library that uses czmq shares.

// Prepares czmq before the library's first socket or actor: czmq would otherwise take SIGINT and SIGTERM
// over, and a program built on the library would no longer stop on Ctrl+C. Idempotent.
void aZmq_Init();

// Two PAIR sockets joined over inproc, each for one thread, holding up to hwm messages each way; false
// (both none) when they cannot be made.
bool aZmq_Pipe(int hwm, zsock_t** bound, zsock_t** connected);

// Sends one frame without waiting; false when it cannot go now (the peer's queue is full).
bool aZmq_SendNow(zsock_t* socket, const void* data, size_t size, bool more = false);

#endif
