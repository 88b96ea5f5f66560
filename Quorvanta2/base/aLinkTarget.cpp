/*
 * Allocates, copies and frees link specifiers on the heap without throwing. Creation zeroes all
 * 128 bytes, so unused union bytes are zero as the wire layout expects.
 */
#include "aLinkTarget.h"

#include <cstring>
#include <new>

linkSpec* aLinkSpec_Create(linkType type) {
    linkSpec* spec = new (std::nothrow) linkSpec;
    if (spec == nullptr) {
        return nullptr;
    }
    std::memset(spec, 0, sizeof(*spec));
    spec->type = type;
    return spec;
}

linkSpec* aLinkSpec_Copy(const linkSpec* spec) {
    if (spec == nullptr) {
        return nullptr;
    }
    linkSpec* copy = new (std::nothrow) linkSpec;
    if (copy != nullptr) {
        // A plain byte copy of all 128 bytes, since the record holds no pointers.
        std::memcpy(copy, spec, sizeof(*copy));
    }
    return copy;
}

aErr aLinkSpec_Destroy(linkSpec** spec) {
    if (spec == nullptr || *spec == nullptr) {
        return aErrParam;
    }
    delete *spec;
    *spec = nullptr;
    return aErrNone;
}
