// qlctl: administration of the machine's component settings.
//
//     qlctl set-port <port>
//     qlctl set-password        (the password is read from the terminal or standard input)
#include "core/base64.h"
#include "core/module_state.h"
#include "core/secure_memory_helper.h"
#include "core/trusted_interface_loader.h"
#include "platform/zblib/install_dir.h"
#include "platform/zblib/text_convert.h"
#include "qlmod/rvcore.h"
#include "tools/qlctl/password_prompt.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

QL_DEFINE_MODULE_STATE("qlctl")

namespace
{
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

int Usage()
{
    std::fprintf(stderr,
                 "usage: qlctl set-port <1-65535>\n"
                 "       qlctl set-password   (reads the password from the terminal or standard input)\n");
    return kExitUsage;
}

// The options object of rvcore.dll, through a loader that checks the module first. The
// object must go before the loader.
class COptionsClient
{
public:
    BRXRESULT Open()
    {
        const std::wstring path = zbLib::JoinPath(zbLib::InstallDirectory(L"Ravelink"), L"rvcore.dll");
        BRXRESULT r = m_loader.Load(path.c_str());
        if (BRX_FAILED(r))
        {
            std::fprintf(stderr, "qlctl: cannot load %s: 0x%08X\n", zbLib::WideToUtf8(path).c_str(), r);
            return r;
        }
        r = m_loader.CreateObject(rvcore::CLSID_Options, IOptions::IID, reinterpret_cast<void**>(&m_options));
        if (BRX_FAILED(r))
            std::fprintf(stderr, "qlctl: cannot create the options object: 0x%08X\n", r);
        return r;
    }
    ~COptionsClient()
    {
        if (m_options != nullptr)
            m_options->Release();
    }
    IOptions* operator->() const { return m_options; }

private:
    rv::core::TrustedInterfaceLoader m_loader;
    IOptions* m_options = nullptr;
};

int SetPort(const char* text)
{
    char* end = nullptr;
    errno = 0;
    const unsigned long port = std::strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || port == 0 || port > 65535)
    {
        std::fprintf(stderr, "qlctl: not a port: %s\n", text);
        return kExitUsage;
    }
    COptionsClient options;
    if (BRX_FAILED(options.Open()))
        return kExitFailed;
    const BRXRESULT r = options->SetPort(static_cast<DWORD>(port));
    if (BRX_FAILED(r))
    {
        std::fprintf(stderr, "qlctl: cannot store the port: 0x%08X\n", r);
        return kExitFailed;
    }
    return kExitOk;
}

int SetPassword()
{
    rv::CSecureBytes password;
    std::string error;
    if (!qlctl::ReadNetworkPassword(password, error))
    {
        std::fprintf(stderr, "qlctl: %s\n", error.c_str());
        return kExitFailed;
    }
    // Only the protected blob leaves this function; the plaintext is wiped with its buffer.
    std::vector<BYTE> blob;
    HRESULT hr = CSecureMemoryHelper::Encrypt(password.data(), static_cast<DWORD>(password.size()), &blob);
    password.clear();
    password.shrink_to_fit();
    if (FAILED(hr))
    {
        std::fprintf(stderr, "qlctl: cannot protect the password: 0x%08X\n", static_cast<unsigned>(hr));
        return kExitFailed;
    }
    const std::wstring text = zbLib::Utf8ToWide(rv::utils::Base64Encode(blob.data(), blob.size()));
    COptionsClient options;
    if (BRX_FAILED(options.Open()))
        return kExitFailed;
    const BRXRESULT r = options->SetNetworkPassword(text.c_str());
    if (BRX_FAILED(r))
    {
        std::fprintf(stderr, "qlctl: cannot store the password: 0x%08X\n", r);
        return kExitFailed;
    }
    return kExitOk;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return Usage();
    const std::string command = argv[1];
    if (command == "set-port" && argc == 3)
        return SetPort(argv[2]);
    if (command == "set-password")
    {
        if (argc != 2)
        {
            std::fprintf(stderr, "qlctl: the password is never taken from the command line\n");
            return kExitUsage;
        }
        return SetPassword();
    }
    return Usage();
}
