#include "cred/credential.h"

#include "core/result_convert.h"
#include "cred/create_instance.h"

namespace rv::ql::cred
{
CCredential::~CCredential()
{
    m_pDataCollection.SmartPtrRelease();
}

bool CCredential::CreateInstance(ICredential** pp, IObjectOwner* owner)
{
    return CreateCredObject<CCredential>(pp, owner);
}

HRESULT CCredential::Initialize()
{
    zbLib::CScopedLock guard(m_lock);
    if (m_pDataCollection)
        return S_OK;
    SmartPtr<zbLib::KVC> data;
    const BRXRESULT r = zbLib::CreateKVC(data.GetAddressOf());
    if (BRX_FAILED(r) || !data)
    {
        TraceError(L"Failed to create KVC object for credentials: 0x%08X", E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    m_pDataCollection = std::move(data);
    return S_OK;
}

HRESULT CCredential::GetData(zbLib::KVC** ppData)
{
    zbLib::CScopedLock guard(m_lock);
    if (!m_pDataCollection)
    {
        TraceError(L"Internal KVC is NULL and not initialized");
        return E_POINTER;
    }
    if (ppData == nullptr)
    {
        TraceError(L"ppData is NULL");
        return E_POINTER;
    }
    if (*ppData != nullptr)
    {
        (*ppData)->Release();
        *ppData = nullptr;
    }
    return utils::BrxresultToHresult(
        m_pDataCollection->QueryInterface(zbLib::KVC::IID, reinterpret_cast<void**>(ppData)));
}

HRESULT CCredential::SetData(zbLib::KVC* pData)
{
    zbLib::CScopedLock guard(m_lock);
    if (pData == nullptr)
    {
        TraceError(L"KVC is NULL");
        return E_INVALIDARG;
    }
    m_pDataCollection.SmartPtrAssign(pData);
    return S_OK;
}
} // namespace rv::ql::cred
