/*
 * Loads rvcore.dll from the install directory and keeps the options object it makes. Open must
 * succeed before ComponentPort or the arrow operator is used, since both go through the pointer
 * that it fills.
 */
#include "tools/qlctl/options_client.h"

#include "platform/zblib/install_dir.h"
#include "platform/zblib/text_convert.h"
#include "qlmod/initial_setup.h"
#include "tools/qlctl/failure_line.h"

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
        SayFailure("cannot load " + zbLib::WideToUtf8(path), r);
        return r;
    }
    r = m_loader.CreateObject(rvcore::CLSID_Options, IOptions::IID, m_options.GetVoidAddressOf());
    if (BRX_FAILED(r))
        SayFailure("cannot create the options object", r);
    return r;
}

BRXRESULT COptionsClient::ComponentPort(DWORD& port)
{
    const BRXRESULT r = m_options->GetPort(&port);
    // An unset port is no failure: the default stands in, so the caller has a number it can later
    // store back.
    if (r == rvcore::RVCORE_E_NOT_FOUND)
    {
        port = rv::discover::kDefaultComponentPort;
        return BRX_S_OK;
    }
    if (BRX_FAILED(r))
        SayFailure("cannot read the port", r);
    return r;
}
} // namespace qlctl
