#include "discover/packet_id_gen.h"

namespace rv::discover
{
HRESULT CPacketIDGen::GetCurrentID(WORD* pID)
{
    const DWORD value = Current();
    if (pID != nullptr)
        *pID = static_cast<WORD>(value);
    return S_OK;
}

HRESULT CPacketIDGen::GetCurrentID(BYTE* pID)
{
    const DWORD value = Current();
    if (pID != nullptr)
        *pID = static_cast<BYTE>(value);
    return S_OK;
}

HRESULT CPacketIDGen::GetNextID(WORD* pID)
{
    const DWORD value = Next();
    if (pID != nullptr)
        *pID = static_cast<WORD>(value);
    return S_OK;
}

HRESULT CPacketIDGen::GetNextID(BYTE* pID)
{
    const DWORD value = Next();
    if (pID != nullptr)
        *pID = static_cast<BYTE>(value);
    return S_OK;
}
} // namespace rv::discover
