// Serialisable objects: objects that write themselves into an archive and that the
// factory registry can rebuild from their class identifier.
#pragma once

#include "platform/zblib/archive.h"
#include "platform/zblib/critical_section.h"

namespace zbLib
{
class CSerializable;

struct ISerializable : IBrxBase
{
    static constexpr GUID IID = win::MakeGuid("E53AF6AF-D199-4FB5-BD18-4D072CD35694");
    using Base = IBrxBase;

    // Slots 3 to 7 are the base's own (CSerializable); classes forward them with
    // ZB_SERIALIZABLE_FORWARDS().
    virtual bool SaveObject(CArchive& archive) = 0; // slot 3
    virtual bool LoadObject(CArchive& archive) = 0; // slot 4
    virtual void LockObject() = 0;                  // slot 5
    virtual void UnlockObject() = 0;                // slot 6
    virtual CSerializable* GetSerializable() = 0;   // slot 7
    // The identifier the factory registry knows the class by.
    virtual bool GetClassID(GUID* out) = 0; // slot 8
};

// The base of serialisable classes: they override Save and Load. The base's lock guards
// what the class wants guarded while it serialises (GetClassID, for one).
class CSerializable
{
public:
    CSerializable() = default;
    virtual ~CSerializable() = default;
    CSerializable(const CSerializable&) = delete;
    CSerializable& operator=(const CSerializable&) = delete;

    virtual bool Save(CArchive& archive) = 0;
    virtual bool Load(CArchive& archive) = 0;
    virtual CCriticalSection& GetLock() { return m_lock; }

    // What ISerializable's slots 3 to 7 do. No exception leaves them: an archive or
    // allocation failure inside Save or Load gives false.
    bool SaveObject(CArchive& archive);
    bool LoadObject(CArchive& archive);
    void LockObject() { GetLock().Enter(); }
    void UnlockObject() { GetLock().Leave(); }

private:
    CCriticalSection m_lock;
};
} // namespace zbLib

// Inside a class that derives from ISerializable and CSerializable: the forwarding slots.
#define ZB_SERIALIZABLE_FORWARDS()                                                                           \
    bool SaveObject(::zbLib::CArchive& archive) override                                                     \
    {                                                                                                        \
        return ::zbLib::CSerializable::SaveObject(archive);                                                  \
    }                                                                                                        \
    bool LoadObject(::zbLib::CArchive& archive) override                                                     \
    {                                                                                                        \
        return ::zbLib::CSerializable::LoadObject(archive);                                                  \
    }                                                                                                        \
    void LockObject() override                                                                               \
    {                                                                                                        \
        ::zbLib::CSerializable::LockObject();                                                                \
    }                                                                                                        \
    void UnlockObject() override                                                                             \
    {                                                                                                        \
        ::zbLib::CSerializable::UnlockObject();                                                              \
    }                                                                                                        \
    ::zbLib::CSerializable* GetSerializable() override                                                       \
    {                                                                                                        \
        return this;                                                                                         \
    }
