#include "aZmq.h"

#include <atomic>
#include <cstdio>
#include <mutex>

void aZmq_Init() {
    static std::once_flag once;
    std::call_once(once, [] { zsys_handler_set(nullptr); });
}

bool aZmq_Pipe(int hwm, zsock_t** bound, zsock_t** connected) {
    static std::atomic<unsigned> pipes{0};
    aZmq_Init();
    char endpoint[64];
    snprintf(endpoint, sizeof endpoint, "inproc://quorvanta-pipe-%u", pipes++);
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
