/*
 * Implements the named mutex on an error-checking pthread mutex, kept in a tagged record with the
 * name beside it. Each lock call hands its pthread result to _lockResult along with the one
 * failure it expects. A relock by the owner gives aErrDuplicate, a try on a held mutex gives
 * aErrBusy, and an unlock by a thread not holding it gives aErrPermission.
 */
#include "aMutex.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <pthread.h>

#define aMUTEX_CHECK 0xA11C

struct aMutex {
    pthread_mutex_t mutex;
    // Room for the longest name plus its terminator.
    char name[aMUTEX_NAME_MAX + 1];
    uint32_t check;
};

namespace {

bool _validMutex(const aMutex* mutex) {
    return mutex && mutex->check == aMUTEX_CHECK;
}

// Error checking turns a relock by the owner into EDEADLK and an unlock by another thread into EPERM
// instead of a hang or a silently broken lock.
bool _initialise(pthread_mutex_t* mutex) {
    pthread_mutexattr_t attributes;
    if (pthread_mutexattr_init(&attributes) != 0)
        return false;
    const bool done = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK) == 0 &&
                      pthread_mutex_init(mutex, &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
    return done;
}

// The result of a lock operation: its one expected failure, an invalid mutex, or anything else.
aErr _lockResult(int error, int expected, aErr expectedCode) {
    if (error == 0)
        return aErrNone;
    if (error == expected)
        return expectedCode;
    if (error == EINVAL)
        return aErrParam;
    return aErrUnknown;
}

} // namespace

aMutex* aMutex_Create(const char* name) {
    // A null name is stored as empty. The length is checked before anything is allocated, and the
    // copy takes the terminator too.
    if (!name)
        name = "";
    const size_t length = strlen(name);
    if (length > aMUTEX_NAME_MAX)
        return nullptr;
    aMutex* mutex = new (std::nothrow) aMutex;
    if (!mutex)
        return nullptr;
    if (!_initialise(&mutex->mutex)) {
        delete mutex;
        return nullptr;
    }
    memcpy(mutex->name, name, length + 1);
    // Tagged last, so a record whose setup failed never passes _validMutex.
    mutex->check = aMUTEX_CHECK;
    return mutex;
}

const char* aMutex_Identifier(const aMutex* mutex) {
    return _validMutex(mutex) ? mutex->name : nullptr;
}

aErr aMutex_Destroy(aMutex** mutex) {
    if (!mutex || !_validMutex(*mutex))
        return aErrParam;
    // Only a successful destroy clears the tag, frees the record and nulls the variable; on any
    // error the mutex stays usable.
    switch (pthread_mutex_destroy(&(*mutex)->mutex)) {
    case 0:
        break;
    case EAGAIN:
        return aErrResource;
    case EBUSY:
        return aErrBusy;
    case EINVAL:
        return aErrParam;
    default:
        return aErrUnknown;
    }
    (*mutex)->check = 0;
    delete *mutex;
    *mutex = nullptr;
    return aErrNone;
}

aErr aMutex_Lock(aMutex* mutex) {
    if (!_validMutex(mutex))
        return aErrParam;
    return _lockResult(pthread_mutex_lock(&mutex->mutex), EDEADLK, aErrDuplicate);
}

aErr aMutex_TryLock(aMutex* mutex) {
    if (!_validMutex(mutex))
        return aErrParam;
    return _lockResult(pthread_mutex_trylock(&mutex->mutex), EBUSY, aErrBusy);
}

aErr aMutex_Unlock(aMutex* mutex) {
    if (!_validMutex(mutex))
        return aErrParam;
    return _lockResult(pthread_mutex_unlock(&mutex->mutex), EPERM, aErrPermission);
}
