#include "tools/qlctl/trust_client.h"

#include "platform/zblib/install_dir.h"
#include "platform/zblib/text_convert.h"
#include "qlmod/class_ids.h"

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
        std::fprintf(stderr, "qlctl: cannot load %s: 0x%08X\n", zbLib::WideToUtf8(path).c_str(), r);
        return r;
    }
    r = m_loader.CreateObject(qlmod::CLSID_TrustStore, rv::ql::ITrustStore::IID,
                              m_trustStore.GetVoidAddressOf());
    if (BRX_FAILED(r))
        std::fprintf(stderr, "qlctl: cannot create the trust store: 0x%08X\n", r);
    return r;
}
} // namespace qlctl
