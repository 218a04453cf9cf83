// Reader/writer lock with shared and exclusive scoped guards. Never taken recursively.
#pragma once

#include <shared_mutex>

namespace zbLib
{
// Wraps std::shared_mutex: many shared holders or one exclusive holder. Each Lock call needs its
// matching Unlock from the same thread, which the guards below see to.
class CRWLock
{
public:
    CRWLock() = default;
    CRWLock(const CRWLock&) = delete;
    CRWLock& operator=(const CRWLock&) = delete;

    void LockShared() { m_mutex.lock_shared(); }
    void UnlockShared() { m_mutex.unlock_shared(); }
    void LockExclusive() { m_mutex.lock(); }
    void UnlockExclusive() { m_mutex.unlock(); }

private:
    std::shared_mutex m_mutex;
};

// Holds the lock shared for its scope, for code that only reads. The lock must outlive the guard,
// which keeps a reference.
class CSharedLock
{
public:
    explicit CSharedLock(CRWLock& lock) : m_lock(lock) { m_lock.LockShared(); }
    ~CSharedLock() { m_lock.UnlockShared(); }
    CSharedLock(const CSharedLock&) = delete;
    CSharedLock& operator=(const CSharedLock&) = delete;

private:
    CRWLock& m_lock;
};

// Waits until no other holder remains, then keeps readers and writers out until scope end.
class CExclusiveLock
{
public:
    explicit CExclusiveLock(CRWLock& lock) : m_lock(lock) { m_lock.LockExclusive(); }
    ~CExclusiveLock() { m_lock.UnlockExclusive(); }
    CExclusiveLock(const CExclusiveLock&) = delete;
    CExclusiveLock& operator=(const CExclusiveLock&) = delete;

private:
    CRWLock& m_lock;
};
} // namespace zbLib
