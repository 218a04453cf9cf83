/*
 * Copies bytes into a newly created memory object and reports which step failed, reading the
 * source only when size is not zero.
 */
#include "cred/der_memory.h"

#include <cstring>

namespace rv::ql::cred
{
DerCopy CopyToNewMemory(const BYTE* bytes, DWORD size, SmartPtr<zbLib::IMemory>& out)
{
    if (BRX_FAILED(zbLib::CreateMemory(DWORD{0}, out.GetAddressOf())))
    {
        out.SmartPtrRelease();
        return DerCopy::NoMemory;
    }
    if (!out->SetSize(size))
        return DerCopy::CopyFailed;
    if (size != 0)
        std::memcpy(out->GetData(), bytes, size);
    return DerCopy::Done;
}
} // namespace rv::ql::cred
