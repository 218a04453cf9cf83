/*
 * Keeps the rules in one file and makes file and kernel change together under a lock file. Load
 * takes the lock shared, reads the file and hands the rules to the enforcer. Write takes it
 * exclusively, compares generations, writes a temporary file, enforces the new rules and then
 * renames the file into place; if the rename fails, it enforces the old rules again. Read takes no
 * lock itself, and both callers here hold it around the call.
 */
#include "modules/fwassist/rule_file.h"

#include "core/trace.h"
#include "modules/brxneti/new_object.h"
#include "modules/fwassist/rule_codec.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fwassist
{
namespace
{
// Closes the descriptor when it goes.
class CFd
{
public:
    explicit CFd(int fd = -1) : m_fd(fd) {}
    ~CFd()
    {
        // A close error is ignored here; code that needs to know about it calls Close first.
        if (m_fd >= 0)
            ::close(m_fd);
    }
    CFd(const CFd&) = delete;
    CFd& operator=(const CFd&) = delete;
    int Get() const { return m_fd; }
    void Reset(int fd)
    {
        Close();
        m_fd = fd;
    }
    // Closes now; false when the close reports an error (a write that did not land).
    bool Close()
    {
        // The member is cleared before the close, so the destructor does not close the same number
        // again, which could by then belong to another open file.
        const int fd = m_fd;
        m_fd = -1;
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int m_fd;
};

bool WriteAll(int fd, const BYTE* data, size_t size)
{
    while (size > 0)
    {
        // write may take fewer bytes than asked, so the loop continues after the part that was
        // taken. A result of 0 counts as failure and keeps the loop from spinning.
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool ReadAll(int fd, std::vector<BYTE>& bytes)
{
    size_t done = 0;
    while (done < bytes.size())
    {
        const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        // End of file before the buffer is full is no error: the resize below cuts the buffer to
        // what was read.
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    bytes.resize(done);
    return true;
}

constexpr const char* kTempSuffix = ".XXXXXX";

// The lock that commits take (LOCK_EX) and loads share (LOCK_SH), held while lock lives.
FWRESULT LockRules(const std::string& directory, int operation, CFd& lock)
{
    const std::string lockPath = directory + "/" + CRuleFile::kLockName;
    // The lock sits on a file of its own because a commit replaces the rule file by rename: a lock
    // on the old file would not hold off a process that opens the new one. O_NOFOLLOW makes the
    // open fail when the name is a symbolic link.
    lock.Reset(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.Get() < 0)
    {
        TraceError(L"Failed to open the rule lock %hs: %hs", lockPath, std::strerror(errno));
        return FW_E_STORE;
    }
    int locked = -1;
    do
        locked = ::flock(lock.Get(), operation);
    while (locked != 0 && errno == EINTR);
    if (locked != 0)
    {
        TraceError(L"Failed to lock the rules: %hs", std::strerror(errno));
        return FW_E_STORE;
    }
    return FW_S_OK;
}
} // namespace

FWRESULT CRuleFile::Read(CFwRuleList** list) const
{
    if (list == nullptr)
        return FW_E_INVALIDARG;
    *list = nullptr;
    try
    {
        const std::string path = FilePath();
        CFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (fd.Get() < 0)
        {
            // No file yet means no commit yet: an empty list of generation 0. A first commit from
            // such a copy matches it and writes generation 1.
            if (errno == ENOENT)
            {
                IFwRuleList* empty = nullptr;
                const BRXRESULT r = brxneti::NewObject<CFwRuleList>(&empty, QWORD{0});
                *list = static_cast<CFwRuleList*>(empty);
                return BRX_FAILED(r) ? FW_E_OUTOFMEMORY : FW_S_OK;
            }
            TraceError(L"Failed to open the rule file %hs: %hs", path, std::strerror(errno));
            return FW_E_STORE;
        }
        struct stat st = {};
        if (::fstat(fd.Get(), &st) != 0)
        {
            TraceError(L"Failed to examine the rule file %hs: %hs", path, std::strerror(errno));
            return FW_E_STORE;
        }
        // Checked before the buffer is sized, so an oversized file causes no allocation. A
        // directory can be opened for reading and is caught here.
        if (!S_ISREG(st.st_mode) || static_cast<QWORD>(st.st_size) > kRuleFileMaxSize)
        {
            TraceError(L"The rule file %hs is not a rule file", path);
            return FW_E_DAMAGED;
        }
        // One byte more than the size, so that a file that grew meanwhile is seen as damaged.
        std::vector<BYTE> bytes(static_cast<size_t>(st.st_size) + 1);
        // For an unchanged file of 56 bytes the buffer has 57: the read fills 56, meets the end
        // and cuts the buffer back to 56. A shortened file fails in DecodeRules.
        if (!ReadAll(fd.Get(), bytes))
        {
            TraceError(L"Failed to read the rule file %hs: %hs", path, std::strerror(errno));
            return FW_E_STORE;
        }
        const FWRESULT r = DecodeRules(bytes.data(), bytes.size(), list);
        if (r == FW_E_DAMAGED)
            TraceError(L"The rule file %hs is damaged", path);
        return r;
    }
    catch (const std::bad_alloc&)
    {
        return FW_E_OUTOFMEMORY;
    }
}

FWRESULT CRuleFile::Load(const Enforcer& enforce) const
{
    try
    {
        CFd lock;
        FWRESULT r = LockRules(m_directory, LOCK_SH, lock);
        if (FW_FAILED(r))
            return r;
        rv::SmartPtr<CFwRuleList> current;
        r = Read(current.GetAddressOf());
        if (FW_FAILED(r))
            return r;
        // Runs while the shared lock is held, so no commit can change the file between the read
        // and the enforcement.
        return enforce(*current.Get());
    }
    catch (const std::bad_alloc&)
    {
        return FW_E_OUTOFMEMORY;
    }
}

FWRESULT CRuleFile::Write(CFwRuleList& list, const Enforcer& enforce) const
{
    try
    {
        // Declared first and so released last: everything from the read to the new generation
        // happens under the exclusive lock.
        CFd lock;
        FWRESULT r = LockRules(m_directory, LOCK_EX, lock);
        if (FW_FAILED(r))
            return r;

        rv::SmartPtr<CFwRuleList> current;
        r = Read(current.GetAddressOf());
        if (FW_FAILED(r))
            return r;
        // Two copies of generation 4 cannot both be committed: the first writes 5, and the second
        // then finds 5 against its own 4 and gets FW_E_CHANGED. The current list is also kept for
        // putting the kernel back further down.
        if (current->Generation() != list.Generation())
        {
            TraceError(L"The rules changed since this copy was read (commit %I64u, copy of %I64u)",
                       current->Generation(), list.Generation());
            return FW_E_CHANGED;
        }
        const QWORD generation = list.Generation() + 1;
        std::string temp;
        // Done before the kernel is touched, so a full disk or another write error leaves both the
        // kernel and the rule file as they were.
        r = WriteTemp(EncodeRules(list, generation), temp);
        if (FW_FAILED(r))
            return r;
        r = enforce(list);
        if (FW_FAILED(r))
        {
            ::unlink(temp.c_str());
            return r;
        }
        r = Publish(temp);
        if (FW_FAILED(r))
        {
            // The kernel must not keep rules that were never recorded.
            if (FW_FAILED(enforce(*current.Get())))
                TraceError(L"Failed to put the recorded rules back into the kernel's packet filter");
            return r;
        }
        // Set after the rename has succeeded, so the same copy can be changed and committed again,
        // while a failed commit leaves its generation as it was.
        list.SetGeneration(generation);
        return FW_S_OK;
    }
    catch (const std::bad_alloc&)
    {
        return FW_E_OUTOFMEMORY;
    }
}

FWRESULT CRuleFile::WriteTemp(const std::vector<BYTE>& bytes, std::string& temp) const
{
    // Must come before the new file is created, since its name would match the leftover pattern
    // too.
    RemoveLeftovers();
    temp = FilePath() + kTempSuffix;
    // mkostemp replaces the X characters in place, so from here temp holds the real name that
    // Write passes on to unlink or Publish. The file lies beside the rule file, as rename cannot
    // cross file systems.
    CFd fd(::mkostemp(temp.data(), O_CLOEXEC)); // mode 0600
    if (fd.Get() < 0)
    {
        TraceError(L"Failed to create a new rule file in %hs: %hs", m_directory, std::strerror(errno));
        return FW_E_STORE;
    }
    // The data is flushed before the caller renames the file; otherwise a power cut could leave
    // the new name on incomplete contents. Close is checked as well, since a write error may show
    // up there.
    if (!WriteAll(fd.Get(), bytes.data(), bytes.size()) || ::fsync(fd.Get()) != 0 || !fd.Close())
    {
        TraceError(L"Failed to write the rule file %hs: %hs", temp, std::strerror(errno));
        ::unlink(temp.c_str());
        return FW_E_STORE;
    }
    return FW_S_OK;
}

FWRESULT CRuleFile::Publish(const std::string& temp) const
{
    const std::string path = FilePath();
    // rename replaces the old file in one step, so a reader opens either the old rules or the new
    // ones.
    if (::rename(temp.c_str(), path.c_str()) != 0)
    {
        TraceError(L"Failed to write the rule file %hs: %hs", path, std::strerror(errno));
        ::unlink(temp.c_str());
        return FW_E_STORE;
    }
    // The new rules are in force from the rename on; the flush only makes the rename survive
    // a power cut, and its failure does not undo the commit.
    CFd dir(::open(m_directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Get() < 0 || ::fsync(dir.Get()) != 0)
        TraceWarning(L"Failed to flush the state directory %hs: %hs", m_directory, std::strerror(errno));
    return FW_S_OK;
}

void CRuleFile::RemoveLeftovers() const
{
    // Only called under the lock, so no commit in flight owns one of these.
    DIR* dir = ::opendir(m_directory.c_str());
    // Cleaning up is optional: when the directory cannot be listed, the commit goes on.
    if (dir == nullptr)
        return;
    const std::string prefix = std::string(kFileName) + ".";
    // The prefix already ends in the dot that the suffix starts with, so the dot is taken off
    // once: prefix length + 7 - 1, which leaves room for the six generated characters.
    const size_t tempLength = prefix.size() + std::strlen(kTempSuffix) - 1;
    while (const dirent* entry = ::readdir(dir))
    {
        const std::string_view name(entry->d_name);
        if (name.size() == tempLength && name.substr(0, prefix.size()) == prefix)
        {
            const std::string leftover = m_directory + "/" + std::string(name);
            struct stat st = {};
            // lstat looks at the entry itself, so symbolic links and directories with a matching
            // name are left alone.
            if (::lstat(leftover.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                ::unlink(leftover.c_str());
        }
    }
    ::closedir(dir);
}
} // namespace fwassist
