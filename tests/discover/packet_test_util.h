// Builders shared by the packet tests: packets of each kind with their fields, their bytes,
// and hand-made datagrams.
#pragma once

#include "discover/advertise_packet.h"
#include "discover/authorize_ack_packet.h"
#include "discover/authorize_packet.h"
#include "discover/challenge_packet.h"
#include "discover/response_packet.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>
#include <vector>

namespace qltest
{
using Bytes = std::vector<BYTE>;

inline Bytes Repeat(BYTE value, size_t count)
{
    return Bytes(count, value);
}

// A new packet of kind T with the header a sender gives it (Length left 0).
template <class T> rv::SmartPtr<rv::discover::CPacket> NewPacket(BYTE id = 0)
{
    T* created = nullptr;
    EXPECT_EQ(S_OK, rv::discover::CreateInternalObject(&created));
    rv::SmartPtr<rv::discover::CPacket> packet;
    packet.Attach(created);
    DWORD subType = 0;
    packet->GetSubType(&subType);
    const rv::discover::PacketHeader h{0, id, 0, rv::discover::kPacketType, static_cast<BYTE>(subType)};
    EXPECT_EQ(S_OK, packet->SetHeader(&h, false));
    return packet;
}

inline void SetField(rv::discover::CPacket* packet, DWORD fieldId, const Bytes& value)
{
    rv::SmartPtr<zbLib::KVC> fields;
    ASSERT_EQ(S_OK, packet->GetDataCollection(fields.GetAddressOf()));
    ASSERT_TRUE(fields->SetMemory(fieldId, value.data(), static_cast<DWORD>(value.size())));
}

inline bool GetField(rv::discover::CPacket* packet, DWORD fieldId, Bytes& out)
{
    rv::SmartPtr<zbLib::KVC> fields;
    if (FAILED(packet->GetDataCollection(fields.GetAddressOf())))
        return false;
    rv::SmartPtr<zbLib::IMemory> memory;
    if (!fields->GetObjectAs(fieldId, zbLib::IMemory::IID, memory.GetVoidAddressOf()))
        return false;
    out.assign(memory->GetData(), memory->GetData() + memory->GetSize());
    return true;
}

// The payload field ids held by a packet's collection.
inline std::vector<DWORD> StoredFieldIds(rv::discover::CPacket* packet)
{
    std::vector<DWORD> ids;
    rv::SmartPtr<zbLib::KVC> fields;
    if (FAILED(packet->GetDataCollection(fields.GetAddressOf())))
        return ids;
    for (DWORD i = 0; i < fields->GetCount(); ++i)
    {
        DWORD key = 0;
        if (fields->GetKeyAt(i, &key) && key >= rv::discover::kFieldSalt)
            ids.push_back(key);
    }
    return ids;
}

// The datagram Save writes, or an empty vector when it fails.
inline Bytes Serialize(rv::discover::CPacket* packet)
{
    rv::SmartPtr<zbLib::MemoryStream> blob;
    if (FAILED(packet->CreateBLOB(blob.GetAddressOf())))
        return {};
    const BYTE* p = blob->GetBuffer();
    return Bytes(p, p + blob->GetLength());
}

// A datagram from its parts; the Length is the real one unless given.
inline Bytes Datagram(BYTE subType, std::initializer_list<Bytes> fields, BYTE id = 0, int length = -1)
{
    Bytes d = {0, id, 0, 0, 1, subType};
    for (const Bytes& f : fields)
    {
        d.push_back(static_cast<BYTE>(f.size() >> 8));
        d.push_back(static_cast<BYTE>(f.size() & 0xFF));
        d.insert(d.end(), f.begin(), f.end());
    }
    const size_t n = length < 0 ? d.size() : static_cast<size_t>(length);
    d[2] = static_cast<BYTE>(n >> 8);
    d[3] = static_cast<BYTE>(n & 0xFF);
    return d;
}

// Field values of a realistic exchange.
struct SampleFields
{
    Bytes salt = Repeat(0x5A, 10);
    Bytes a = Repeat(0xA1, 128);
    Bytes b = Repeat(0xB2, 128);
    Bytes m1 = Repeat(0x11, 20);
    Bytes m2 = Repeat(0x22, 20);
    Bytes certHash = Repeat(0xC3, 20);
    Bytes mac = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    // {01234567-89AB-CDEF-0123-456789ABCDEF} in its in-memory layout.
    Bytes machineId = {0x67, 0x45, 0x23, 0x01, 0xAB, 0x89, 0xEF, 0xCD,
                       0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    Bytes sessionKey = Repeat(0x4B, 40);
};
} // namespace qltest
