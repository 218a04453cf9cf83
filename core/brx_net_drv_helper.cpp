#include "core/brx_net_drv_helper.h"

#include "core/trace.h"
#include "platform/win/win_errors.h"
#include "platform/zblib/install_dir.h"
#include "platform/zblib/registry.h"
#include "platform/zblib/text_convert.h"

#include <cstring>
#include <cwchar>
#include <string>
#include <sys/stat.h>

namespace rv::core
{
namespace
{
// Path buffers of the home platform: 260 characters and the terminator.
constexpr DWORD kPathChars = 261;
// The registry value is too long to be a directory we can use.
constexpr DWORD kErrorFilenameExcedRange = 206;

bool FileExists(const std::wstring& path)
{
    std::string narrow;
    struct stat st = {};
    return zbLib::WideToNarrow(path, narrow) && stat(narrow.c_str(), &st) == 0;
}

void DebuggerLine(const wchar_t* text)
{
    ZB_TRACE_RAW(ModuleTrace(), zbLib::TraceLevel::Error, L"%s", text);
}

// The directory named by the registry value; empty when none is set.
DWORD RegistryDirectory(std::wstring& dir)
{
    dir.clear();
    HKEY key = nullptr;
    LONG r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, zbLib::kInstalledAppsKey, 0, KEY_QUERY_VALUE, &key);
    if (r == static_cast<LONG>(ERROR_FILE_NOT_FOUND))
        return ERROR_SUCCESS;
    if (r != static_cast<LONG>(ERROR_SUCCESS))
    {
        DebuggerLine(L"BrxNetDrvHelper: Unexpected error returned from RegOpenKeyEx()");
        return static_cast<DWORD>(r);
    }
    wchar_t value[kPathChars] = {};
    DWORD cb = sizeof(value) - sizeof(wchar_t); // room kept for the terminator
    DWORD type = REG_NONE;
    r = RegQueryValueExW(key, L"BrxNetDrv", nullptr, &type, reinterpret_cast<BYTE*>(value), &cb);
    RegCloseKey(key);
    if (r == static_cast<LONG>(ERROR_FILE_NOT_FOUND))
        return ERROR_SUCCESS;
    if (r == static_cast<LONG>(ERROR_MORE_DATA))
    {
        // A cut-off directory would name some other place.
        DebuggerLine(L"BrxNetDrvHelper: Unexpected error returned from RegQueryValueEx()");
        return kErrorFilenameExcedRange;
    }
    if (r != static_cast<LONG>(ERROR_SUCCESS) || type != REG_SZ)
    {
        DebuggerLine(L"BrxNetDrvHelper: Unexpected error returned from RegQueryValueEx()");
        return r != static_cast<LONG>(ERROR_SUCCESS) ? static_cast<DWORD>(r) : ERROR_INVALID_DATA;
    }
    value[kPathChars - 1] = L'\0';
    dir.assign(value);
    return ERROR_SUCCESS;
}

bool CopyDirectory(const std::wstring& dir, wchar_t* buffer, DWORD* size)
{
    if (dir.empty() || size == nullptr)
        return false;
    return zbLib::CopyWithSize(dir, buffer, size) == TRUE;
}
} // namespace

DWORD BrxNetDrvHelper(DWORD kind, wchar_t* buffer, DWORD* cbBuffer)
{
    if (cbBuffer == nullptr)
        return ERROR_INVALID_PARAMETER;
    const bool sizeQuery = *cbBuffer == 0;
    if (!sizeQuery)
    {
        if (buffer == nullptr)
            return ERROR_INVALID_PARAMETER;
        std::memset(buffer, 0, *cbBuffer);
    }
    const wchar_t* file = kind == kBrxNetiModule    ? L"BrxNeti.dll"
                          : kind == kBrxRedirModule ? L"BrxRedir.dll"
                                                    : nullptr;

    std::wstring dir;
    const DWORD r = RegistryDirectory(dir);
    if (r != ERROR_SUCCESS)
        return r;
    if (file == nullptr)
        return ERROR_INVALID_PARAMETER;
    while (dir.size() > 1 && dir.back() == zbLib::kPathSeparator)
        dir.pop_back();

    std::wstring path;
    if (!dir.empty())
        path = zbLib::JoinPath(dir, file);
    if (path.empty() || path.size() >= kPathChars || !FileExists(path))
    {
        const std::wstring system = zbLib::LibraryDirectory();
        if (!system.empty())
            path = zbLib::JoinPath(system, file);
    }
    if (path.empty() || path.size() >= kPathChars)
        return kErrorFilenameExcedRange;

    const DWORD needed = static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t));
    if (sizeQuery || *cbBuffer < needed)
    {
        *cbBuffer = needed;
        return ERROR_MORE_DATA;
    }
    std::wmemcpy(buffer, path.c_str(), path.size() + 1);
    *cbBuffer = needed;
    return ERROR_SUCCESS;
}

bool GetNetDrvModulePath(wchar_t* buffer, DWORD* size)
{
    return CopyDirectory(zbLib::InstallDirectory(L"BrxNetDrv"), buffer, size);
}

bool GetRavelinkDirectory(wchar_t* buffer, DWORD* size)
{
    return CopyDirectory(zbLib::InstallDirectory(L"Ravelink"), buffer, size);
}
} // namespace rv::core
