/*
 * Loads libqlmod.so and keeps the trust-store object it makes. Open must succeed before the arrow
 * operator is used, since that hands out the pointer filled here.
 */
#include "tools/qlctl/trust_client.h"

#include "platform/zblib/install_dir.h"
#include "platform/zblib/text_convert.h"
#include "qlmod/class_ids.h"
#include "tools/qlctl/failure_line.h"

#include <cstdio>
#include <string>

namespace qlctl
{
BRXRESULT CTrustClient::Open()
{
    const std::wstring path = zbLib::JoinPath(zbLib::LibraryDirectory(), L"libqlmod.so");
    BRXRESULT r = m_loader.Load(path.c_str());
    if (BRX_FAILED(r))
    {
        // The path is part of the message, so the user sees which file was tried.
        SayFailure("cannot load " + zbLib::WideToUtf8(path), r);
        return r;
    }
    r = m_loader.CreateObject(qlmod::CLSID_TrustStore, rv::ql::ITrustStore::IID,
                              m_trustStore.GetVoidAddressOf());
    if (BRX_FAILED(r))
        SayFailure("cannot create the trust store", r);
    return r;
}
} // namespace qlctl
