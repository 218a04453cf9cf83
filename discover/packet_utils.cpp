#include "discover/packet_utils.h"

#include "core/trace.h"
#include "discover/packet.h"

namespace rv::discover
{
namespace
{
SmartPtr<zbLib::IMemory> FieldMemory(zbLib::KVC* collection, DWORD key)
{
    SmartPtr<zbLib::IMemory> memory;
    if (!collection->GetObjectAs(key, zbLib::IMemory::IID, memory.GetVoidAddressOf()))
        memory.SmartPtrRelease();
    return memory;
}
} // namespace

HRESULT CPacketUtils::TransferPacketField(DWORD fieldId, zbLib::KVC* pDataCollection,
                                          zbLib::MemoryStream* pStream)
{
    if (pDataCollection == nullptr || pStream == nullptr)
    {
        TraceError(L"pDataCollection: %p pStream: %p", pDataCollection, pStream);
        return E_INVALIDARG;
    }
    SmartPtr<zbLib::IMemory> memory = FieldMemory(pDataCollection, fieldId);
    if (!memory)
    {
        TraceError(L"Failed to retrieve field: %d ", fieldId);
        return E_FAIL;
    }
    const DWORD size = memory->GetSize();
    // Never write a count that says less than the bytes that follow it.
    if (size > kMaxPacketLength)
    {
        TraceError(L"Failed to write field length: %u", size);
        return E_FAIL;
    }
    const BYTE count[2] = {static_cast<BYTE>(size >> 8), static_cast<BYTE>(size & 0xFF)};
    if (!pStream->Write(count, sizeof count))
    {
        TraceError(L"Failed to write field length: %u", size);
        return E_FAIL;
    }
    if (size != 0 && !pStream->Write(memory->GetData(), size))
    {
        TraceError(L"Failed to write field: %d", fieldId);
        return E_FAIL;
    }
    return S_OK;
}

HRESULT CPacketUtils::TransferPacketField(DWORD fieldId, const BYTE* pData, DWORD cbData,
                                          zbLib::KVC* pDataCollection)
{
    if (pDataCollection == nullptr)
    {
        TraceError(L"pDataCollection: %p", pDataCollection);
        return E_INVALIDARG;
    }
    if (pData == nullptr && cbData != 0)
    {
        TraceError(L"pData: %p cbData: %lu", pData, cbData);
        return E_INVALIDARG;
    }
    SmartPtr<zbLib::IMemory> memory;
    if (BRX_FAILED(zbLib::CreateMemory(pData, cbData, memory.GetAddressOf())) || !memory)
    {
        TraceError(L"pMemory is NULL");
        return E_OUTOFMEMORY;
    }
    if (!pDataCollection->SetObject(fieldId, memory.Get()))
    {
        TraceError(L"Failed to set field: %d", fieldId);
        return E_FAIL;
    }
    return S_OK;
}

HRESULT CPacketUtils::TransferPacketField(DWORD fieldId, CPacket* pPacket, DWORD srpAttribute, ISRP* pSRP)
{
    if (pPacket == nullptr || pSRP == nullptr)
    {
        TraceError(L"pPacket: %p pSRP: %p", pPacket, pSRP);
        return E_INVALIDARG;
    }
    SmartPtr<zbLib::KVC> attributes;
    HRESULT hr = pSRP->GetAttributes(attributes.GetAddressOf());
    if (FAILED(hr) || !attributes)
    {
        hr = FAILED(hr) ? hr : E_FAIL;
        TraceError(L"Failed to get SRP attributes: %08X", hr);
        return hr;
    }
    SmartPtr<zbLib::KVC> fields;
    hr = pPacket->GetDataCollection(fields.GetAddressOf());
    if (FAILED(hr))
    {
        TraceError(L"Failed to get packet attributes: %08X", hr);
        return hr;
    }
    SmartPtr<zbLib::IMemory> memory = FieldMemory(attributes.Get(), srpAttribute);
    if (!memory)
    {
        TraceError(L"Failed to get SRP attr [%d] from SRP", srpAttribute);
        return E_FAIL;
    }
    if (!fields->SetObject(fieldId, memory.Get()))
    {
        TraceError(L"Failed to set packet field [%d]", fieldId);
        return E_FAIL;
    }
    return S_OK;
}

HRESULT CPacketUtils::QueryPacketFieldSize(DWORD fieldId, zbLib::KVC* pDataCollection, DWORD* pSize)
{
    if (pDataCollection == nullptr || pSize == nullptr)
    {
        TraceError(L"pDataCollection is NULL");
        return E_INVALIDARG;
    }
    SmartPtr<zbLib::IMemory> memory = FieldMemory(pDataCollection, fieldId);
    if (!memory)
    {
        TraceError(L"Failed to get attr [%d]", fieldId);
        return E_FAIL;
    }
    *pSize = memory->GetSize();
    return S_OK;
}
} // namespace rv::discover
