#include "tools/qlctl/options_client.h"

#include "platform/zblib/install_dir.h"
#include "platform/zblib/text_convert.h"
#include "qlmod/initial_setup.h"

#include <cstdio>
#include <string>

namespace qlctl
{
BRXRESULT COptionsClient::Open()
{
    const std::wstring path = zbLib::JoinPath(zbLib::InstallDirectory(L"Ravelink"), L"rvcore.dll");
    BRXRESULT r = m_loader.Load(path.c_str());
    if (BRX_FAILED(r))
    {
        std::fprintf(stderr, "qlctl: cannot load %s: 0x%08X\n", zbLib::WideToUtf8(path).c_str(), r);
        return r;
    }
    r = m_loader.CreateObject(rvcore::CLSID_Options, IOptions::IID, m_options.GetVoidAddressOf());
    if (BRX_FAILED(r))
        std::fprintf(stderr, "qlctl: cannot create the options object: 0x%08X\n", r);
    return r;
}

BRXRESULT COptionsClient::ComponentPort(DWORD& port)
{
    const BRXRESULT r = m_options->GetPort(&port);
    if (r == rvcore::RVCORE_E_NOT_FOUND)
    {
        port = rv::discover::kDefaultComponentPort;
        return BRX_S_OK;
    }
    if (BRX_FAILED(r))
        std::fprintf(stderr, "qlctl: cannot read the port: 0x%08X\n", r);
    return r;
}
} // namespace qlctl
