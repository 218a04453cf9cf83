/*
 * Finds the directory of an installed component or of this library, and joins paths. A component's
 * registry value comes first, and the library's own location stands in when there is none. The
 * BOOL functions wrap the string ones and hand the text out through CopyWithSize, which counts in
 * bytes, while PathAppendW counts in characters.
 */
#include "platform/zblib/install_dir.h"

#include "platform/win/win_errors.h"
#include "platform/zblib/registry.h"
#include "platform/zblib/text_convert.h"

#include <cstring>
#include <cwchar>
#include <dlfcn.h>

namespace zbLib
{
namespace
{
std::wstring WithoutTrailingSeparator(std::wstring dir)
{
    // Stops at one character, so a root directory keeps its separator.
    while (dir.size() > 1 && dir.back() == kPathSeparator)
        dir.pop_back();
    return dir;
}
} // namespace

BOOL CopyWithSize(std::wstring_view text, wchar_t* buffer, DWORD* cbBuffer)
{
    if (cbBuffer == nullptr)
    {
        win::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Bytes, including the terminator: three characters need 16 where wchar_t has 4 bytes. A call
    // with a null buffer gets this size back with ERROR_MORE_DATA, and the caller can then
    // allocate and call again.
    const size_t needed = (text.size() + 1) * sizeof(wchar_t);
    if (buffer == nullptr || *cbBuffer < needed)
    {
        *cbBuffer = static_cast<DWORD>(needed);
        win::SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    if (!text.empty())
        std::wmemcpy(buffer, text.data(), text.size());
    // A string_view need not be terminated, so the terminator is written separately.
    buffer[text.size()] = L'\0';
    *cbBuffer = static_cast<DWORD>(needed);
    return TRUE;
}

std::wstring LibraryDirectory()
{
    Dl_info info{};
    // Looks up the module that contains this very function, so the answer follows the binary the
    // code is linked into.
    if (dladdr(reinterpret_cast<const void*>(&LibraryDirectory), &info) == 0 || info.dli_fname == nullptr)
        return std::wstring();
    std::wstring file = Utf8ToWide(info.dli_fname);
    const size_t slash = file.find_last_of(kPathSeparator);
    if (slash == std::wstring::npos)
        return L".";
    // A file directly under the root would otherwise give an empty string, which callers take as
    // failure.
    return slash == 0 ? std::wstring(1, kPathSeparator) : file.substr(0, slash);
}

BOOL GetLibraryDirectory(wchar_t* buffer, DWORD* cbBuffer)
{
    const std::wstring dir = LibraryDirectory();
    if (dir.empty())
    {
        win::SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    return CopyWithSize(dir, buffer, cbBuffer);
}

std::wstring InstallDirectory(const wchar_t* component)
{
    if (component != nullptr && *component != L'\0')
    {
        CRegKey key;
        std::wstring dir;
        // A missing key, a missing value and an empty value all fall through to the library's
        // directory, so an unregistered component is not an error.
        if (key.Open(HKEY_LOCAL_MACHINE, kInstalledAppsKey, KEY_QUERY_VALUE) == ERROR_SUCCESS &&
            key.QueryStringValue(component, dir) == ERROR_SUCCESS && !dir.empty())
            return WithoutTrailingSeparator(std::move(dir));
    }
    return LibraryDirectory();
}

BOOL GetInstallDirectory(const wchar_t* component, wchar_t* buffer, DWORD* cbBuffer)
{
    // Only NULL is refused; an empty name is accepted and yields the library's directory.
    if (component == nullptr)
    {
        win::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::wstring dir = InstallDirectory(component);
    if (dir.empty())
    {
        win::SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    return CopyWithSize(dir, buffer, cbBuffer);
}

std::wstring JoinPath(std::wstring_view dir, std::wstring_view name)
{
    std::wstring path(dir);
    // An empty dir adds no separator, which would turn a relative name into one under the root.
    if (!path.empty() && path.back() != kPathSeparator)
        path += kPathSeparator;
    path.append(name);
    return path;
}

BOOL PathAppendW(wchar_t* path, size_t cchPath, const wchar_t* more)
{
    if (path == nullptr || more == nullptr)
        return FALSE;
    const size_t length = std::wcslen(path);
    if (length >= cchPath)
        return FALSE;
    const std::wstring joined = JoinPath(std::wstring_view(path, length), more);
    // Checked before path is written, so a refused call leaves it intact. With room for 8, "abc"
    // and "def" fit as 7 characters and a terminator; "abc" and "defg" do not.
    if (joined.size() + 1 > cchPath)
        return FALSE;
    std::wmemcpy(path, joined.c_str(), joined.size() + 1);
    return TRUE;
}
} // namespace zbLib
