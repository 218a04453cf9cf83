#include "core/module_file_policy.h"

#include "platform/win/state_dir.h"
#include "platform/win/win_errors.h"
#include "platform/zblib/text_convert.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace rv::core
{
namespace
{
bool OwnedByRootOrUs(const struct stat& st)
{
    return st.st_uid == 0 || st.st_uid == geteuid();
}

ModuleFileVerdict Fail(DWORD error, DWORD* win32Error, ModuleFileVerdict verdict)
{
    if (win32Error != nullptr)
        *win32Error = error;
    return verdict;
}
} // namespace

ModuleFileVerdict CheckModuleFile(const wchar_t* path, DWORD* win32Error)
{
    if (win32Error != nullptr)
        *win32Error = ERROR_SUCCESS;
    std::string narrow;
    if (path == nullptr || *path == L'\0' || !zbLib::WideToNarrow(path, narrow))
        return Fail(ERROR_INVALID_PARAMETER, win32Error, ModuleFileVerdict::Unverifiable);

    // Judge the file that would really be loaded, not a link to it.
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(narrow.c_str(), nullptr), &std::free);
    if (!resolved)
        return Fail(win::Win32ErrorFromErrno(errno), win32Error, ModuleFileVerdict::Unverifiable);
    const std::string file(resolved.get());

    struct stat st = {};
    if (stat(file.c_str(), &st) != 0)
        return Fail(win::Win32ErrorFromErrno(errno), win32Error, ModuleFileVerdict::Unverifiable);
    if (!S_ISREG(st.st_mode) || !OwnedByRootOrUs(st) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return Fail(ERROR_ACCESS_DENIED, win32Error, ModuleFileVerdict::Refused);

    // Both the directory of the file and that of the name asked for (a link may sit
    // elsewhere): others could swap either.
    const std::string* names[] = {&file, &narrow};
    for (const std::string* name : names)
    {
        const size_t slash = name->find_last_of('/');
        const std::string dir = slash == std::string::npos ? std::string(".")
                                : slash == 0               ? std::string("/")
                                                           : name->substr(0, slash);
        struct stat dirSt = {};
        if (stat(dir.c_str(), &dirSt) != 0)
            return Fail(win::Win32ErrorFromErrno(errno), win32Error, ModuleFileVerdict::Unverifiable);
        if ((dirSt.st_mode & S_IWOTH) != 0)
            return Fail(ERROR_ACCESS_DENIED, win32Error, ModuleFileVerdict::Refused);
    }
    return ModuleFileVerdict::Accepted;
}
} // namespace rv::core
