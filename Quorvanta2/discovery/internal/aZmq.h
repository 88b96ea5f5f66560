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

// A socket on which the events of the socket's connections (a mask of ZMQ_EVENT_ values) arrive, every
// one of them however many queue up, so that a reader can keep count; none when it cannot be made. Made
// before the socket binds or connects, on the thread that owns the socket.
zsock_t* aZmq_Monitor(zsock_t* socket, int events);
// The next event on a monitor, waiting up to timeoutMs (0: not at all), and its value (for a
// connection's events, its descriptor); false when none came.
bool aZmq_NextEvent(zsock_t* monitor, int timeoutMs, int* event, int* value);

// An actor of the library's own, made and ended as czmq's actors are. czmq tells the owner that an actor
// has returned through ZeroMQ, whose synchronisation an instrumented build cannot follow; these also
// pass the end through an atomic, so that everything the actor did is seen to happen before what its
// owner does once aZmq_DestroyActor returns (freeing what the actor used, say).
zactor_t* aZmq_NewActor(zactor_fn* actor, void* argument);
void aZmq_DestroyActor(zactor_t** actor);

#endif
