// ThreadSanitizer builds only: Qt is not instrumented, so the checker cannot
// see QMutex and QWaitCondition order the threads. These definitions take the
// place of Qt's, hand each call on to Qt's own function and, for the calls
// made by this program's code, tell the checker about each lock and unlock.
// Qt's libraries' own calls stay unannotated, like the rest of Qt.

#include <QDeadlineTimer>
#include <QMutex>
#include <QWaitCondition>

#include <sanitizer/tsan_interface.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace {

template <class Function>
Function qtFunction(const char* symbol)
{
    void* found = dlsym(RTLD_NEXT, symbol);
    if (found == nullptr) {
        std::fprintf(stderr, "Qt lock annotations: %s not found\n", symbol);
        std::abort();
    }
    return reinterpret_cast<Function>(found);
}

const void* moduleOf(const void* address)
{
    Dl_info info;
    return dladdr(address, &info) != 0 ? info.dli_fbase : nullptr;
}

bool fromProgram(const void* caller)
{
    static const void* const program = moduleOf(reinterpret_cast<const void*>(&fromProgram));
    return moduleOf(caller) == program;
}

unsigned creationFlags(const QMutex* mutex)
{
    return mutex->isRecursive() ? __tsan_mutex_write_reentrant : 0;
}

void annotateLocked(QMutex* mutex, unsigned flags, bool acquired)
{
    __tsan_mutex_post_lock(mutex, flags | (acquired ? 0 : __tsan_mutex_try_lock_failed), 0);
}

// A wait gives the mutex up and takes it again before it returns.
template <class Deadline>
bool waitAnnotated(const char* symbol, const void* caller, QWaitCondition* condition, QMutex* mutex,
                   Deadline deadline)
{
    using Wait = bool (*)(QWaitCondition*, QMutex*, Deadline);
    static const Wait wait = qtFunction<Wait>(symbol);
    if (!fromProgram(caller))
        return wait(condition, mutex, deadline);
    __tsan_mutex_pre_unlock(mutex, 0);
    __tsan_mutex_post_unlock(mutex, 0);
    const bool woken = wait(condition, mutex, deadline);
    __tsan_mutex_pre_lock(mutex, 0);
    annotateLocked(mutex, 0, true);
    return woken;
}

}  // namespace

void QMutex::lock() QT_MUTEX_LOCK_NOEXCEPT
{
    static const auto lock = qtFunction<void (*)(QMutex*)>("_ZN6QMutex4lockEv");
    if (!fromProgram(__builtin_return_address(0)))
        return lock(this);
    const unsigned flags = creationFlags(this);
    __tsan_mutex_pre_lock(this, flags);
    lock(this);
    annotateLocked(this, flags, true);
}

bool QMutex::tryLock(int timeout) QT_MUTEX_LOCK_NOEXCEPT
{
    static const auto tryLock = qtFunction<bool (*)(QMutex*, int)>("_ZN6QMutex7tryLockEi");
    if (!fromProgram(__builtin_return_address(0)))
        return tryLock(this, timeout);
    const unsigned flags = creationFlags(this) | __tsan_mutex_try_lock;
    __tsan_mutex_pre_lock(this, flags);
    const bool acquired = tryLock(this, timeout);
    annotateLocked(this, flags, acquired);
    return acquired;
}

void QMutex::unlock() noexcept
{
    static const auto unlock = qtFunction<void (*)(QMutex*)>("_ZN6QMutex6unlockEv");
    if (!fromProgram(__builtin_return_address(0)))
        return unlock(this);
    __tsan_mutex_pre_unlock(this, 0);
    unlock(this);
    __tsan_mutex_post_unlock(this, 0);
}

bool QWaitCondition::wait(QMutex* mutex, QDeadlineTimer deadline)
{
    return waitAnnotated("_ZN14QWaitCondition4waitEP6QMutex14QDeadlineTimer", __builtin_return_address(0),
                         this, mutex, deadline);
}

bool QWaitCondition::wait(QMutex* mutex, unsigned long time)
{
    return waitAnnotated("_ZN14QWaitCondition4waitEP6QMutexm", __builtin_return_address(0), this, mutex, time);
}
