// Moves payload fields between a packet's collection, a memory stream, raw bytes and an
// SRP object.
#pragma once

#include "platform/zblib/memory_stream.h"
#include "qlmod/kvc.h"
#include "qlmod/srp.h"

namespace rv::discover
{
class CPacket;

class CPacketUtils
{
public:
    CPacketUtils() = delete;

    // Collection to stream: the field as a big-endian u16 count and its bytes, at the
    // stream's position. A field that does not fit the count is refused.
    static HRESULT TransferPacketField(DWORD fieldId, zbLib::KVC* pDataCollection,
                                       zbLib::MemoryStream* pStream);
    // Bytes to collection: a new memory object holding a copy of the bytes.
    static HRESULT TransferPacketField(DWORD fieldId, const BYTE* pData, DWORD cbData,
                                       zbLib::KVC* pDataCollection);
    // SRP attribute to packet: the packet and the SRP object then share the memory object.
    static HRESULT TransferPacketField(DWORD fieldId, CPacket* pPacket, DWORD srpAttribute, ISRP* pSRP);
    // The byte size of the field's memory object.
    static HRESULT QueryPacketFieldSize(DWORD fieldId, zbLib::KVC* pDataCollection, DWORD* pSize);
};
} // namespace rv::discover
