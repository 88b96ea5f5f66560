#include "aZmq.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

namespace {

// The first frame of a monitor's event: the event (16 bits) and its value (32 bits), in host order.
constexpr size_t EVENT_FRAME_SIZE = 6;

// Every end of an actor of the library's, counted with release order and read with acquire order.
std::atomic<uint64_t> _actorsEnded{0};

struct ActorStart {
    zactor_fn* actor;
    void* argument;
};

void _runActor(zsock_t* pipe, void* start) {
    const ActorStart run = *static_cast<ActorStart*>(start);
    delete static_cast<ActorStart*>(start);
    run.actor(pipe, run.argument);
    _actorsEnded.fetch_add(1, std::memory_order_release);
}

// An inproc endpoint no other socket of the process has.
void _endpoint(char* text, size_t size, const char* kind) {
    static std::atomic<unsigned> made{0};
    snprintf(text, size, "inproc://quorvanta-%s-%u", kind, made++);
}

} // namespace

void aZmq_Init() {
    static std::once_flag once;
    std::call_once(once, [] { zsys_handler_set(nullptr); });
}

bool aZmq_Pipe(int hwm, zsock_t** bound, zsock_t** connected) {
    aZmq_Init();
    char endpoint[64];
    _endpoint(endpoint, sizeof endpoint, "pipe");
    *bound = zsock_new(ZMQ_PAIR);
    *connected = zsock_new(ZMQ_PAIR);
    if (*bound != nullptr && *connected != nullptr) {
        for (zsock_t* socket : {*bound, *connected}) {
            zsock_set_sndhwm(socket, hwm);
            zsock_set_rcvhwm(socket, hwm);
        }
        if (zsock_bind(*bound, "%s", endpoint) == 0 && zsock_connect(*connected, "%s", endpoint) == 0)
            return true;
    }
    zsock_destroy(bound);
    zsock_destroy(connected);
    return false;
}

bool aZmq_SendNow(zsock_t* socket, const void* data, size_t size, bool more) {
    return zmq_send(zsock_resolve(socket), data, size, ZMQ_DONTWAIT | (more ? ZMQ_SNDMORE : 0)) >= 0;
}

// ZeroMQ drops events its monitor cannot queue; without a receive limit on this end it queues them all.
zsock_t* aZmq_Monitor(zsock_t* socket, int events) {
    aZmq_Init();
    char endpoint[64];
    _endpoint(endpoint, sizeof endpoint, "monitor");
    void* watched = zsock_resolve(socket);
    if (zmq_socket_monitor(watched, endpoint, events) != 0)
        return nullptr;
    zsock_t* monitor = zsock_new(ZMQ_PAIR);
    if (monitor != nullptr) {
        zsock_set_rcvhwm(monitor, 0);
        if (zsock_connect(monitor, "%s", endpoint) == 0)
            return monitor;
    }
    zsock_destroy(&monitor);
    zmq_socket_monitor(watched, nullptr, 0);
    return nullptr;
}

bool aZmq_NextEvent(zsock_t* monitor, int timeoutMs, int* event, int* value) {
    void* socket = zsock_resolve(monitor);
    zmq_pollitem_t waiting = {socket, 0, ZMQ_POLLIN, 0};
    if (timeoutMs > 0 && zmq_poll(&waiting, 1, timeoutMs) <= 0)
        return false;
    uint8_t head[EVENT_FRAME_SIZE] = {};
    const int size = zmq_recv(socket, head, sizeof head, ZMQ_DONTWAIT);
    if (size < 0)
        return false;
    // The rest names the endpoint, which the descriptor already tells apart.
    int more = 0;
    size_t moreSize = sizeof more;
    char skipped[1];
    while (zmq_getsockopt(socket, ZMQ_RCVMORE, &more, &moreSize) == 0 && more != 0)
        zmq_recv(socket, skipped, sizeof skipped, 0);
    uint16_t kind = 0;
    uint32_t descriptor = 0;
    std::memcpy(&kind, head, sizeof kind);
    std::memcpy(&descriptor, head + sizeof kind, sizeof descriptor);
    *event = size == static_cast<int>(EVENT_FRAME_SIZE) ? kind : 0;
    *value = static_cast<int>(descriptor);
    return true;
}

// zactor_new fails only before the actor's thread starts; the start is still the caller's to free then.
zactor_t* aZmq_NewActor(zactor_fn* actor, void* argument) {
    auto* start = new (std::nothrow) ActorStart{actor, argument};
    if (start == nullptr)
        return nullptr;
    zactor_t* made = zactor_new(_runActor, start);
    if (made == nullptr)
        delete start;
    return made;
}

void aZmq_DestroyActor(zactor_t** actor) {
    zactor_destroy(actor);
    _actorsEnded.load(std::memory_order_acquire);
}
