#include "host_text.h"

#include "code_words.h"
#include "qlmod/discovery.h"
#include "qlmod/initial_setup.h"
#include "qlmod/result_codes.h"

namespace qlhost
{
namespace
{
void AppendUtf8(std::string& out, uint32_t c)
{
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        c = 0xFFFD;
    if (c < 0x80)
        out += static_cast<char>(c);
    else if (c < 0x800)
    {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    else if (c < 0x10000)
    {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    else
    {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

struct CodeWords
{
    DWORD code;
    const char* words;
};

// The codes a host meets at the end of discovery or when a start fails, where they mean
// something of their own; every other code has the words both host programs use.
constexpr CodeWords kCodeWords[] = {
    {static_cast<DWORD>(rv::discover::HRESULT_DISCOVERY_STOPPED), "discovery was stopped"},
    {static_cast<DWORD>(rv::discover::HRESULT_DISCOVERY_TIMED_OUT), "discovery timed out"},
    {static_cast<DWORD>(rv::discover::HRESULT_SETUP_FAILED), "the initial setup failed"},
    {0x800704DCu, "the peer's proof of the password failed"},
    {0x80070308u, "packet out of sequence"},
    {0x800402C7u, "discovery is still stopping"},
    {static_cast<DWORD>(HRESULT_FROM_WIN32(WSAEADDRINUSE)), "the port is in use"},
    {static_cast<DWORD>(HRESULT_FROM_WIN32(WSAEADDRNOTAVAIL)), "the address is not available"},
    {static_cast<DWORD>(HRESULT_FROM_WIN32(WSAEACCES)), "permission denied on the socket"},
    {static_cast<DWORD>(HRESULT_FROM_WIN32(WSAENETDOWN)), "the network is down"},
    {static_cast<DWORD>(HRESULT_FROM_WIN32(WSAENETUNREACH)), "the network is unreachable"},
};
} // namespace

std::string WideToUtf8(const wchar_t* text)
{
    std::string out;
    if (text == nullptr)
        return out;
    for (; *text != L'\0'; ++text)
        AppendUtf8(out, static_cast<uint32_t>(*text));
    return out;
}

std::string StringText(zbLib::IString* text)
{
    if (text == nullptr)
        return std::string();
    if (text->GetType() == zbLib::IString::kNarrow)
    {
        const char* narrow = text->GetStringA();
        return narrow == nullptr ? std::string() : std::string(narrow);
    }
    return WideToUtf8(text->GetStringW());
}

std::string CodeText(DWORD code)
{
    return qltools::CodeText(code);
}

namespace
{
// The codes a host meets when it connects and sends, where they mean something else than
// in discovery (0x800705B4 is any time-out here).
constexpr CodeWords kConnectionWords[] = {
    {0x80070575u, "the peer is not a trusted machine: its certificate is not in the trust list, or it is "
                  "another machine than the one named"},
    {0x80072745u, "the connection was aborted"},
    {0x8007045Bu, "the connection layer was shut down"},
    {0x800705B4u, "no answer came in time"},
    {static_cast<DWORD>(HRESULT_FROM_WIN32(WSAETIMEDOUT)), "the machine did not answer in time"},
    {static_cast<DWORD>(HRESULT_FROM_WIN32(WSAECONNREFUSED)), "nothing listens at that port"},
    {static_cast<DWORD>(HRESULT_FROM_WIN32(WSAECONNRESET)), "the peer reset the connection"},
    {static_cast<DWORD>(HRESULT_FROM_WIN32(WSAENOTCONN)), "the connection is closed"},
    {static_cast<DWORD>(HRESULT_FROM_WIN32(WSAEHOSTUNREACH)), "the machine cannot be reached"},
    {0x80071392u, "a connection of that machine exists already"},
    {0x80070032u, "the node has no usable IPv4 address"},
    {0x8007000Du, "the answer was empty or malformed"},
};
} // namespace

std::string ConnectionCodeInWords(HRESULT code)
{
    for (const CodeWords& row : kConnectionWords)
        if (row.code == static_cast<DWORD>(code))
            return row.words;
    return CodeInWords(code);
}

std::string CodeInWords(HRESULT code)
{
    const DWORD value = static_cast<DWORD>(code);
    for (const CodeWords& row : kCodeWords)
        if (row.code == value)
            return row.words;
    return qltools::CodeWords(value);
}
} // namespace qlhost
