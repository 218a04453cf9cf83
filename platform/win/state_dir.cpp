#include "platform/win/state_dir.h"

#include "platform/win/win_errors.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace win
{
namespace
{
std::string EnvOrEmpty(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

// mkdir -p with mode 0700 for every directory it makes.
int MakeDirectories(const std::string& path)
{
    struct stat st
    {
    };
    if (::stat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    const size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0)
    {
        const int err = MakeDirectories(path.substr(0, slash));
        if (err != 0)
            return err;
    }
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return errno;
    return 0;
}
} // namespace

DWORD Win32ErrorFromErrno(int err)
{
    switch (err)
    {
    case 0:
        return ERROR_SUCCESS;
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
        return ERROR_ACCESS_DENIED;
    case EEXIST:
        return ERROR_ALREADY_EXISTS;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    case ENAMETOOLONG:
        return ERROR_INVALID_NAME;
    case ENOSPC:
    case EDQUOT:
        return ERROR_DISK_FULL;
    default:
        return ERROR_INVALID_DATA;
    }
}

std::string StateDirectoryPath()
{
    std::string dir = EnvOrEmpty("QLMOD_STATE_DIR");
    if (!dir.empty())
        return dir;
    if (::geteuid() == 0)
        return "/var/lib/qlmod";
    std::string base = EnvOrEmpty("XDG_STATE_HOME");
    if (base.empty())
    {
        const std::string home = EnvOrEmpty("HOME");
        base = (home.empty() ? std::string("/tmp") : home) + "/.local/state";
    }
    return base + "/qlmod";
}

DWORD EnsureStateDirectory(std::string& path)
{
    path = StateDirectoryPath();
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return Win32ErrorFromErrno(MakeDirectories(path));
}

DWORD StateFilePath(const char* name, std::string& path)
{
    if (name == nullptr || *name == '\0')
        return ERROR_INVALID_PARAMETER;
    std::string dir;
    const DWORD err = EnsureStateDirectory(dir);
    if (err != ERROR_SUCCESS)
        return err;
    path = dir + "/" + name;
    return ERROR_SUCCESS;
}

bool StateFileExists(const char* name)
{
    if (name == nullptr || *name == '\0')
        return false;
    struct stat st
    {
    };
    return ::lstat((StateDirectoryPath() + "/" + name).c_str(), &st) == 0;
}

DWORD EnsureStateFile(const char* name, std::string& path)
{
    DWORD err = StateFilePath(name, path);
    if (err != ERROR_SUCCESS)
        return err;
    // Only a file that does not exist yet is opened here: closing any descriptor of a file
    // drops every POSIX lock the process holds on it, SQLite's included.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return errno == EEXIST ? ERROR_SUCCESS : Win32ErrorFromErrno(errno);
    ::close(fd);
    return ERROR_SUCCESS;
}
} // namespace win
