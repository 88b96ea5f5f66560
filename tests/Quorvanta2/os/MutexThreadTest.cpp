/*
 * Checks the aMutex and aThread wrappers through their C-style calls. Names up to aMUTEX_NAME_MAX
 * are kept and a longer one refuses creation. Relocking by the owner, unlocking or try-locking
 * from another thread, and destroying a held mutex all come back as error codes with no hang, and
 * null handles give aErrParam or EINVAL. aThread_Destroy acts as a join, so each test reads what a
 * worker wrote only after it returns 0. Three counting threads then show that the lock keeps
 * read-modify-write steps apart.
 */
#include "aMutex.h"
#include "aThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace {

TEST(Mutex, Names) {
    const std::string longest(aMUTEX_NAME_MAX, 'n');
    // One character past the bound, so aMutex_Create must return null for it.
    const std::string tooLong = longest + "n";
    // made says whether a handle comes back; identifier is what aMutex_Identifier must then
    // report, an empty string for a null name.
    struct Case {
        const char* name;
        bool made;
        const char* identifier;
    } cases[] = {
        {nullptr, true, ""},
        {"link table", true, "link table"},
        {longest.c_str(), true, longest.c_str()},
        {tooLong.c_str(), false, nullptr},
    };
    for (const Case& c : cases) {
        aMutex* mutex = aMutex_Create(c.name);
        ASSERT_EQ(mutex != nullptr, c.made);
        if (!mutex)
            continue;
        EXPECT_STREQ(aMutex_Identifier(mutex), c.identifier);
        EXPECT_EQ(aMutex_Destroy(&mutex), aErrNone);
        // A successful destroy also clears the caller's pointer.
        EXPECT_EQ(mutex, nullptr);
    }
}

struct Shared {
    aMutex* mutex;
    // Starts at aErrUnknown, so a worker that never wrote leaves a value no check expects.
    aErr result = aErrUnknown;
};

TEST(Mutex, OwnershipRules) {
    Shared shared{aMutex_Create("m")};
    ASSERT_NE(shared.mutex, nullptr);
    EXPECT_EQ(aMutex_Unlock(shared.mutex), aErrPermission); // not locked at all
    EXPECT_EQ(aMutex_Lock(shared.mutex), aErrNone);
    EXPECT_EQ(aMutex_Lock(shared.mutex), aErrDuplicate); // owner relocks: reported, no hang
    EXPECT_EQ(aMutex_TryLock(shared.mutex), aErrBusy);

    // This thread is not the owner, so its unlock is refused and the mutex stays held.
    aThread* other = aThread_Create(
        [](void* ref) {
            Shared* s = static_cast<Shared*>(ref);
            s->result = aMutex_Unlock(s->mutex);
        },
        &shared);
    ASSERT_NE(other, nullptr);
    // Returns 0 once the worker has finished, which is what makes reading shared.result afterwards
    // meaningful.
    EXPECT_EQ(aThread_Destroy(&other), 0);
    EXPECT_EQ(shared.result, aErrPermission);

    other = aThread_Create(
        [](void* ref) {
            Shared* s = static_cast<Shared*>(ref);
            s->result = aMutex_TryLock(s->mutex);
        },
        &shared);
    EXPECT_EQ(aThread_Destroy(&other), 0);
    EXPECT_EQ(shared.result, aErrBusy);

    // A locked mutex is not torn down under its owner.
    EXPECT_EQ(aMutex_Destroy(&shared.mutex), aErrBusy);
    // A refused destroy leaves the pointer set, so the owner can still unlock and destroy it.
    ASSERT_NE(shared.mutex, nullptr);
    EXPECT_EQ(aMutex_Unlock(shared.mutex), aErrNone);
    EXPECT_EQ(aMutex_TryLock(shared.mutex), aErrNone);
    EXPECT_EQ(aMutex_Unlock(shared.mutex), aErrNone);
    EXPECT_EQ(aMutex_Destroy(&shared.mutex), aErrNone);
}

TEST(Mutex, MissingHandles) {
    EXPECT_EQ(aMutex_Lock(nullptr), aErrParam);
    EXPECT_EQ(aMutex_TryLock(nullptr), aErrParam);
    EXPECT_EQ(aMutex_Unlock(nullptr), aErrParam);
    EXPECT_EQ(aMutex_Identifier(nullptr), nullptr);
    aMutex* none = nullptr;
    EXPECT_EQ(aMutex_Destroy(&none), aErrParam);
    EXPECT_EQ(aMutex_Destroy(nullptr), aErrParam);
}

TEST(Mutex, GuardHoldsForItsScopeOnly) {
    aMutex* mutex = aMutex_Create("guarded");
    ASSERT_NE(mutex, nullptr);
    {
        aMutexGuard guard(mutex);
        // aErrDuplicate shows the guard's lock is held by this same thread.
        EXPECT_EQ(aMutex_Lock(mutex), aErrDuplicate);
        EXPECT_EQ(aMutex_Destroy(&mutex), aErrBusy);
    }
    EXPECT_EQ(aMutex_TryLock(mutex), aErrNone);
    EXPECT_EQ(aMutex_Unlock(mutex), aErrNone);
    EXPECT_EQ(aMutex_Destroy(&mutex), aErrNone);
    // A guard over a null handle is built and torn down as well.
    aMutexGuard nobody(nullptr);
}

struct Counter {
    aMutex* mutex;
    long value = 0;
};

// Each thread adds 100000 one at a time. It reads the value, sometimes yields while still holding
// the lock, and only then writes seen + 1, so without exclusion another thread's increments would
// be lost in that gap.
void _count(void* ref) {
    Counter* counter = static_cast<Counter*>(ref);
    for (int i = 0; i < 100000; i++) {
        aMutex_Lock(counter->mutex);
        const long seen = counter->value;
        if (i % 1000 == 0)
            aThread_Yield();
        counter->value = seen + 1;
        aMutex_Unlock(counter->mutex);
    }
}

TEST(Thread, ThreadsRunAndLocksExclude) {
    Counter counter{aMutex_Create("counter")};
    aThread* threads[3];
    for (aThread*& thread : threads) {
        thread = aThread_Create(_count, &counter);
        ASSERT_NE(thread, nullptr);
    }
    for (aThread*& thread : threads) {
        EXPECT_EQ(aThread_Destroy(&thread), 0);
        EXPECT_EQ(thread, nullptr);
    }
    // 3 threads × 100000 increments each.
    EXPECT_EQ(counter.value, 300000);
    aMutex_Destroy(&counter.mutex);
}

TEST(Thread, MissingHandles) {
    EXPECT_EQ(aThread_Create(nullptr, nullptr), nullptr);
    aThread* none = nullptr;
    // Thread errors are errno values here, unlike the aErr codes of the mutex calls.
    EXPECT_EQ(aThread_Destroy(&none), EINVAL);
    EXPECT_EQ(aThread_Destroy(nullptr), EINVAL);
}

} // namespace
