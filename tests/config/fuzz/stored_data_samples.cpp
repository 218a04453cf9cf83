#include "tests/config/fuzz/stored_data_samples.h"

#include "config/entry_factories.h"
#include "cred/store_interfaces.h"
#include "platform/win/data_protection.h"
#include "platform/zblib/archive.h"
#include "platform/zblib/data_blob.h"
#include "platform/zblib/factory_registry.h"
#include "qlmod/smart_ptr.h"

#include <cstring>
#include <cwchar>
#include <fcntl.h>
#include <unistd.h>

namespace datafuzz
{
namespace
{
using rv::SmartPtr;
using rv::ql::cred::IAuthTrustEntry;
using rv::ql::cred::ISessionCacheEntry;

SmartPtr<zbLib::KVC> NewKvc()
{
    SmartPtr<zbLib::KVC> kvc;
    zbLib::CreateKVC(kvc.GetAddressOf());
    return kvc;
}

SmartPtr<zbLib::IVC> NewIvc()
{
    SmartPtr<zbLib::IVC> ivc;
    zbLib::CreateIVC(ivc.GetAddressOf());
    return ivc;
}

SmartPtr<zbLib::IMemory> Memory(std::vector<BYTE> bytes)
{
    SmartPtr<zbLib::IMemory> memory;
    zbLib::CreateMemory(bytes.data(), static_cast<DWORD>(bytes.size()), memory.GetAddressOf());
    return memory;
}

std::vector<BYTE> Pattern(size_t size, BYTE seed)
{
    std::vector<BYTE> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<BYTE>(seed + i * 37);
    return bytes;
}

template <class T> SmartPtr<T> Entry(IBrxBase* (*factory)())
{
    SmartPtr<IBrxBase> made;
    made.Attach(factory());
    SmartPtr<T> entry;
    entry.QueryFrom(made.Get());
    return entry;
}

SmartPtr<IBrxBase> TrustEntry(QWORD mac, BYTE seed)
{
    auto entry = Entry<IAuthTrustEntry>(&rv::ql::AuthTrustEntryFactory);
    entry->SetMAC(mac);
    entry->SetID(Memory(Pattern(16, seed)).Get());
    entry->SetCertHash(Memory(Pattern(20, static_cast<BYTE>(seed + 1))).Get());
    SmartPtr<IBrxBase> base;
    base.QueryFrom(entry.Get());
    return base;
}

SmartPtr<IBrxBase> SessionEntry(const wchar_t* ip, DWORD port, BYTE server, BYTE seed)
{
    auto entry = Entry<ISessionCacheEntry>(&rv::ql::SessionCacheEntryFactory);
    SmartPtr<zbLib::IString> text;
    zbLib::CreateString(ip, text.GetAddressOf());
    entry->SetIP(text.Get());
    entry->SetPortW(port);
    entry->SetSession(Memory(Pattern(96, seed)).Get());
    entry->SetServer(server);
    SmartPtr<IBrxBase> base;
    base.QueryFrom(entry.Get());
    return base;
}

std::vector<BYTE> Saved(zbLib::KVC* kvc)
{
    std::vector<BYTE> bytes;
    zbLib::SaveToBytes(kvc, bytes);
    return bytes;
}

bool SameString(zbLib::IString* a, zbLib::IString* b)
{
    const DWORD length = a->GetLength();
    if (a->GetType() != b->GetType() || length != b->GetLength())
        return false;
    if (a->GetType() == zbLib::IString::kNarrow)
        return std::memcmp(a->GetStringA(), b->GetStringA(), length) == 0;
    return std::wmemcmp(a->GetStringW(), b->GetStringW(), length) == 0;
}

bool SameMemory(zbLib::IMemory* a, zbLib::IMemory* b)
{
    return a != nullptr && b != nullptr && zbLib::MemoryEquals(a, b);
}

bool SameObject(IBrxBase* a, IBrxBase* b);

bool SameSessionEntry(ISessionCacheEntry* a, ISessionCacheEntry* b)
{
    SmartPtr<zbLib::IString> ipA, ipB;
    SmartPtr<zbLib::IMemory> sessionA, sessionB;
    DWORD portA = 0, portB = 0;
    BYTE serverA = 0, serverB = 0;
    return SUCCEEDED(a->GetIP(ipA.GetAddressOf())) && SUCCEEDED(b->GetIP(ipB.GetAddressOf())) &&
           SameString(ipA.Get(), ipB.Get()) && SUCCEEDED(a->GetPort(&portA)) &&
           SUCCEEDED(b->GetPort(&portB)) && portA == portB &&
           SUCCEEDED(a->GetSession(sessionA.GetAddressOf())) &&
           SUCCEEDED(b->GetSession(sessionB.GetAddressOf())) && SameMemory(sessionA.Get(), sessionB.Get()) &&
           SUCCEEDED(a->GetServer(&serverA)) && SUCCEEDED(b->GetServer(&serverB)) && serverA == serverB;
}

bool SameTrustEntry(IAuthTrustEntry* a, IAuthTrustEntry* b)
{
    QWORD macA = 0, macB = 0;
    SmartPtr<zbLib::IMemory> idA, idB, hashA, hashB;
    return SUCCEEDED(a->GetMAC(&macA)) && SUCCEEDED(b->GetMAC(&macB)) && macA == macB &&
           SUCCEEDED(a->GetID(idA.GetAddressOf())) && SUCCEEDED(b->GetID(idB.GetAddressOf())) &&
           SameMemory(idA.Get(), idB.Get()) && SUCCEEDED(a->GetCertHash(hashA.GetAddressOf())) &&
           SUCCEEDED(b->GetCertHash(hashB.GetAddressOf())) && SameMemory(hashA.Get(), hashB.Get());
}

template <class T> bool Both(IBrxBase* a, IBrxBase* b, SmartPtr<T>& x, SmartPtr<T>& y)
{
    return BRX_SUCCEEDED(x.QueryFrom(a)) && BRX_SUCCEEDED(y.QueryFrom(b));
}

bool SameObject(IBrxBase* a, IBrxBase* b)
{
    SmartPtr<ISessionCacheEntry> sessionA, sessionB;
    SmartPtr<IAuthTrustEntry> trustA, trustB;
    SmartPtr<zbLib::KVC> kvcA, kvcB;
    SmartPtr<zbLib::IVC> ivcA, ivcB;
    SmartPtr<zbLib::IMemory> memoryA, memoryB;
    SmartPtr<zbLib::IString> stringA, stringB;
    if (Both(a, b, sessionA, sessionB))
        return SameSessionEntry(sessionA.Get(), sessionB.Get());
    if (Both(a, b, trustA, trustB))
        return SameTrustEntry(trustA.Get(), trustB.Get());
    if (Both(a, b, kvcA, kvcB))
        return SameCollection(kvcA.Get(), kvcB.Get());
    if (Both(a, b, ivcA, ivcB))
    {
        const DWORD count = ivcA->GetCount();
        if (count != ivcB->GetCount())
            return false;
        for (DWORD i = 0; i < count; ++i)
        {
            SmartPtr<IBrxBase> itemA, itemB;
            if (!ivcA->GetObject(i, itemA.GetAddressOf()) || !ivcB->GetObject(i, itemB.GetAddressOf()) ||
                !SameObject(itemA.Get(), itemB.Get()))
                return false;
        }
        return true;
    }
    if (Both(a, b, memoryA, memoryB))
        return SameMemory(memoryA.Get(), memoryB.Get());
    if (Both(a, b, stringA, stringB))
        return SameString(stringA.Get(), stringB.Get());
    return false;
}

template <class T>
bool SameScalar(zbLib::KVC* a, zbLib::KVC* b, DWORD key, bool (zbLib::KVC::*get)(DWORD, T*))
{
    T x{}, y{};
    return (a->*get)(key, &x) && (b->*get)(key, &y) && std::memcmp(&x, &y, sizeof(T)) == 0;
}

bool SameValue(zbLib::KVC* a, zbLib::KVC* b, DWORD key, zbLib::KvcType type)
{
    using zbLib::KVC;
    using zbLib::KvcType;
    switch (type)
    {
    case KvcType::Bool:
        return SameScalar<bool>(a, b, key, &KVC::GetBool);
    case KvcType::Byte:
        return SameScalar<BYTE>(a, b, key, &KVC::GetByte);
    case KvcType::Char:
        return SameScalar<int8_t>(a, b, key, &KVC::GetChar);
    case KvcType::Word:
        return SameScalar<WORD>(a, b, key, &KVC::GetWord);
    case KvcType::Short:
        return SameScalar<int16_t>(a, b, key, &KVC::GetShort);
    case KvcType::Dword:
        return SameScalar<DWORD>(a, b, key, &KVC::GetDWORD);
    case KvcType::Int:
        return SameScalar<INT>(a, b, key, &KVC::GetInt);
    case KvcType::Qword:
        return SameScalar<QWORD>(a, b, key, &KVC::GetQword);
    case KvcType::Int64:
        return SameScalar<LONGLONG>(a, b, key, &KVC::GetInt64);
    case KvcType::Double:
        return SameScalar<double>(a, b, key, &KVC::GetDouble); // by its bits: a NaN equals itself
    case KvcType::Guid:
        return SameScalar<GUID>(a, b, key, &KVC::GetGUID);
    case KvcType::SystemTime:
    {
        SYSTEMTIME x{}, y{};
        return a->GetSystemTime(key, &x) && b->GetSystemTime(key, &y) && std::memcmp(&x, &y, sizeof x) == 0;
    }
    case KvcType::Object:
    {
        SmartPtr<IBrxBase> x, y;
        return a->GetObject(key, x.GetAddressOf()) && b->GetObject(key, y.GetAddressOf()) &&
               SameObject(x.Get(), y.Get());
    }
    default:
        return false;
    }
}

constexpr BYTE kMachineKey[win::kMachineKeySize] = {
    0x71, 0x6C, 0x6D, 0x6F, 0x64, 0x2D, 0x66, 0x75, 0x7A, 0x7A, 0x2D, 0x6D, 0x61, 0x63, 0x68, 0x69,
    0x6E, 0x65, 0x2D, 0x6B, 0x65, 0x79, 0x2D, 0x6E, 0x6F, 0x74, 0x2D, 0x73, 0x65, 0x63, 0x72, 0x74};
} // namespace

bool PlantFixedMachineKey(const std::string& directory)
{
    const std::string path = directory + "/" + win::kMachineKeyFile;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    const bool written =
        ::write(fd, kMachineKey, sizeof kMachineKey) == static_cast<ssize_t>(sizeof kMachineKey);
    return ::close(fd) == 0 && written;
}

bool RegisterEntryFactories()
{
    SmartPtr<zbLib::IFactoryRegistry> registry;
    return BRX_SUCCEEDED(zbLib::GetFactoryRegistry(registry.GetAddressOf())) &&
           BRX_SUCCEEDED(registry->Register(rv::ql::IID_AuthTrustEntry, &rv::ql::AuthTrustEntryFactory)) &&
           BRX_SUCCEEDED(
               registry->Register(rv::ql::IID_SessionCacheEntry, &rv::ql::SessionCacheEntryFactory));
}

void RevokeEntryFactories()
{
    SmartPtr<zbLib::IFactoryRegistry> registry;
    if (BRX_FAILED(zbLib::GetFactoryRegistry(registry.GetAddressOf())))
        return;
    registry->Revoke(rv::ql::IID_AuthTrustEntry);
    registry->Revoke(rv::ql::IID_SessionCacheEntry);
}

std::vector<std::pair<std::string, std::vector<BYTE>>> SampleBlobs()
{
    std::vector<std::pair<std::string, std::vector<BYTE>>> blobs;

    // Configuration 1: the default parameters.
    auto defaults = NewKvc();
    for (DWORD key = 1; key <= 15; ++key)
        defaults->SetDWORD(key, key * 1000);
    defaults->SetByte(1, 1);
    blobs.emplace_back("defaults.bin", Saved(defaults.Get()));

    // Configuration 2: the credential's memory objects and its creation time.
    auto credential = NewKvc();
    credential->SetObject(0x65, Memory(Pattern(16, 0x10)).Get());
    credential->SetSystemTime(0x66, SYSTEMTIME{2012, 5, 1, 14, 9, 15, 30, 0});
    for (DWORD key = 0x67; key <= 0x6f; ++key)
        if (key != 0x6b)
            credential->SetObject(key, Memory(Pattern(8 + key % 7 * 40, static_cast<BYTE>(key))).Get());
    blobs.emplace_back("credential.bin", Saved(credential.Get()));

    // Configuration 3: the trust list.
    auto trust = NewKvc();
    auto trustList = NewIvc();
    trustList->Add(TrustEntry(0x001A2B3C4D5Eull, 0x20).Get(), nullptr);
    trustList->Add(TrustEntry(0x0A0B0C0D0E0Full, 0x30).Get(), nullptr);
    trust->SetObject(3, trustList.Get());
    blobs.emplace_back("trust_list.bin", Saved(trust.Get()));

    // Configuration 4: the session cache.
    auto sessions = NewKvc();
    auto sessionList = NewIvc();
    sessionList->Add(SessionEntry(L"192.168.1.20", 31077, 0, 0x40).Get(), nullptr);
    sessionList->Add(SessionEntry(L"10.0.0.7", 443, 1, 0x50).Get(), nullptr);
    sessions->SetObject(4, sessionList.Get());
    blobs.emplace_back("session_cache.bin", Saved(sessions.Get()));

    // Every kind of value.
    auto every = NewKvc();
    every->SetBool(1, true);
    every->SetByte(2, 0xFE);
    every->SetChar(3, -3);
    every->SetWord(4, 0xABCD);
    every->SetShort(5, -30000);
    every->SetDWORD(6, 0x89ABCDEF);
    every->SetInt(7, -123456);
    every->SetQword(8, 0xFEDCBA9876543210ull);
    every->SetInt64(9, -(1ll << 50));
    every->SetDouble(10, 3.25);
    every->SetGUID(11, rv::ql::IID_SessionCacheEntry);
    every->SetSystemTime(12, SYSTEMTIME{2030, 12, 2, 31, 23, 59, 59, 999});
    every->SetMemory(13, nullptr, 0);
    every->SetStringA(14, "narrow \xe2\x82\xac");
    every->SetStringW(15, L"wide \u20ac \U0001F600");
    every->SetStringW(16, L"");
    auto nested = NewKvc();
    nested->SetDWORD(0xFFFFFFFFu, 1);
    every->SetObject(0x12345678u, nested.Get());
    auto mixed = NewIvc();
    mixed->Add(Memory({1, 2, 3}).Get(), nullptr);
    mixed->Add(nested.Get(), nullptr);
    every->SetObject(17, mixed.Get());
    blobs.emplace_back("every_kind.bin", Saved(every.Get()));

    // Collections nested as deep as they may be.
    auto inner = NewKvc();
    inner->SetDWORD(7, 7);
    for (int level = 1; level < zbLib::CArchive::kMaxDepth; ++level)
    {
        auto outer = NewKvc();
        outer->SetObject(1, inner.Get());
        inner = outer;
    }
    blobs.emplace_back("deepest.bin", Saved(inner.Get()));
    return blobs;
}

bool SameCollection(zbLib::KVC* a, zbLib::KVC* b)
{
    const DWORD count = a->GetCount();
    if (count != b->GetCount())
        return false;
    for (DWORD i = 0; i < count; ++i)
    {
        DWORD keyA = 0, typeA = 0, keyB = 0, typeB = 0;
        if (!a->GetEntryAt(i, &keyA, &typeA) || !b->GetEntryAt(i, &keyB, &typeB) || keyA != keyB ||
            typeA != typeB || !SameValue(a, b, keyA, static_cast<zbLib::KvcType>(typeA)))
            return false;
    }
    return true;
}
} // namespace datafuzz
