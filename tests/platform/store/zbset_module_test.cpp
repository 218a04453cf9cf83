// zbSet.dll loaded from the output directory, as the component's loader loads it.
#include "qlmod/smart_ptr.h"
#include "qlmod/zb_settings.h"
#include "tests/support/temp_dir.h"
#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dlfcn.h>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
using rv::CSmartPtr;
using zbSet::ZBSET_E_MORE_DATA;
using zbSet::ZBSET_E_NOT_FOUND;

// The members stay null when loading fails, so one look at getFactory tells whether the module can
// be used.
struct CModule
{
    void* handle = nullptr;
    GetFactoryFn getFactory = nullptr;
    GetObjectCountFn getObjectCount = nullptr;
};

const CModule& Module()
{
    // A local static is initialized once, even with several threads, so all tests share one loaded
    // module. It is never unloaded, which keeps the function pointers valid until the process
    // ends.
    static const CModule module = []
    {
        CModule m;
        const char* dir = std::getenv("QLMOD_OUT_DIR");
        const std::string path = std::string(dir != nullptr ? dir : ".") + "/zbSet.dll";
        // RTLD_NOW makes an unresolved symbol fail here and not at some later call. RTLD_LOCAL
        // keeps the module's symbols out of the global scope, so the tests reach it only through
        // dlsym on this handle.
        m.handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (m.handle != nullptr)
        {
            m.getFactory = reinterpret_cast<GetFactoryFn>(::dlsym(m.handle, "GetFactory"));
            m.getObjectCount = reinterpret_cast<GetObjectCountFn>(::dlsym(m.handle, "GetObjectCount"));
        }
        return m;
    }();
    return module;
}

// Goes the way a client does: the exported function gives the factory, and the factory makes the
// manager. Callers test the returned pointer, which is empty when no factory was given. The
// exported function has to be present, which SetUp asserts before a test body runs.
CSmartPtr<IZbSettingsManager3> NewManager()
{
    CSmartPtr<IZbSettingsManager3> manager;
    CSmartPtr<IBrxFactory> factory;
    if (BRX_FAILED(Module().getFactory(zbSet::CLSID_ZbSettingsManager, factory.GetVoidAddressOf())))
        return manager;
    factory->CreateInstance(IZbSettingsManager3::IID, manager.GetVoidAddressOf());
    return manager;
}

// Byte i is seed + i * 31, cut to 8 bits: seed 7 gives 7, 38, 69, and at i = 9 the sum 286 wraps
// to 30. As 31 is odd, any 256 bytes in a row hold all byte values, zero included, so data cut at
// a zero or shifted by one would be noticed.
std::vector<BYTE> Pattern(size_t size, BYTE seed)
{
    std::vector<BYTE> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<BYTE>(seed + i * 31);
    return bytes;
}

// Asks for the size first and then reads. The size is in bytes with the terminator, hence the
// division. Failures return marker texts in angle brackets, so a comparison in a test shows which
// of the two steps went wrong.
std::wstring GetString(IZbSettings* settings, const wchar_t* name)
{
    DWORD size = 0;
    if (settings->GetString(name, nullptr, &size) != ZBSET_E_MORE_DATA)
        return L"<missing>";
    std::vector<wchar_t> buffer(size / sizeof(wchar_t));
    if (BRX_FAILED(settings->GetString(name, buffer.data(), &size)))
        return L"<failed>";
    return buffer.data();
}

std::vector<std::wstring> SubKeys(IZbSettingsManager* manager, const wchar_t* path)
{
    std::vector<std::wstring> names;
    CSmartPtr<IZbSettingsList> list;
    // A key that does not exist still gives a list, an empty one, so callers need no special case
    // for it.
    EXPECT_EQ(BRX_S_OK, manager->EnumSettings(path, list.GetAddressOf()));
    DWORD count = 0;
    EXPECT_EQ(BRX_S_OK, list->GetCount(&count));
    for (DWORD i = 0; i < count; ++i)
    {
        wchar_t buffer[256];
        // Set again on each pass, because GetItem uses it as input and output and could leave a
        // smaller number behind.
        DWORD size = sizeof(buffer);
        EXPECT_EQ(BRX_S_OK, list->GetItem(i, buffer, &size));
        names.push_back(buffer);
    }
    return names;
}

// A one-way byte channel between a test and its child process.
class CPipe
{
public:
    // Index 0 is the reading end and index 1 the writing end. Create the pipe before the fork, so
    // that both processes hold it.
    CPipe() { m_ok = ::pipe(m_fd) == 0; }
    ~CPipe()
    {
        if (m_ok)
        {
            ::close(m_fd[0]);
            ::close(m_fd[1]);
        }
    }
    // The negation uses the result of write, which a cast to void alone does not do for compilers
    // that warn about ignored results. A lost byte shows up as a time-out at the receiver.
    void Send(char c) { (void)!::write(m_fd[1], &c, 1); }
    // The next byte, or 0 after the time-out.
    char Receive(int timeoutMs = 20000)
    {
        // After a fork both processes still hold both ends, so a dead sender gives no end of file.
        // The time-out is what keeps the test from hanging then.
        pollfd p{m_fd[0], POLLIN, 0};
        char c = 0;
        if (::poll(&p, 1, timeoutMs) == 1 && ::read(m_fd[0], &c, 1) == 1)
            return c;
        return 0;
    }

private:
    int m_fd[2] = {-1, -1};
    bool m_ok = false;
};

// Runs body in a child process; the child's exit code is body's result.
pid_t Spawn(const std::function<int()>& body)
{
    // The child leaves through _exit, so it runs no exit handlers and does not print again the
    // output buffered before the fork. It never returns into the test, so the fixture's TearDown
    // runs in the parent only. A failed fork returns -1 to the caller.
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(body());
    return pid;
}

// The exit code, or 128 + the signal that ended the child.
int Reap(pid_t pid)
{
    // Blocks until the child ends and frees its process entry. A child ended by SIGKILL, signal 9,
    // gives 137, while -1 means that waiting itself failed.
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Compares the number of live objects in the module before and after a test. Smart pointers local
// to the test body are gone by the time TearDown runs, so anything left over is a missing release.
class ZbSetModule : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_NE(nullptr, Module().getFactory) << ::dlerror();
        ASSERT_NE(nullptr, Module().getObjectCount);
        m_objectsAtStart = Module().getObjectCount();
    }
    void TearDown() override
    {
        EXPECT_EQ(m_objectsAtStart, Module().getObjectCount()) << "zbSet objects leaked";
    }

    qltest::CScopedStateDir m_state;
    qltest::CScopedTraceCapture m_trace;
    DWORD m_objectsAtStart = 0;
};

TEST_F(ZbSetModule, ServesTheManagerAndItsInterfacesOnly)
{
    CSmartPtr<IBrxFactory> factory;
    // An interface id is not a class id, so the exported function has to refuse it.
    EXPECT_EQ(BRX_E_INVALIDARG, Module().getFactory(IZbSettingsManager::IID, factory.GetVoidAddressOf()));
    // An internal C++ method must not be exported: clients are meant to get in through the two C
    // functions only.
    EXPECT_EQ(nullptr, ::dlsym(Module().handle, "_ZN5zbSet18CZbSettingsManager3PutEP11IZbSettings"));

    CSmartPtr<IZbSettingsManager3> manager = NewManager();
    ASSERT_TRUE(manager);
    for (const GUID& iid : {IZbSettingsManager::IID, IZbSettingsManager2::IID, IZbSettingsManager3::IID,
                            IZbSettingsTransactions::IID})
    {
        // Declared inside the loop, so the reference from each query is released before the next
        // one.
        CSmartPtr<IBrxBase> itf;
        EXPECT_EQ(BRX_S_OK, manager->QueryInterface(iid, itf.GetVoidAddressOf()));
    }
    CSmartPtr<IBrxBase> other;
    // Settings are separate objects obtained from the manager, not another face of it.
    EXPECT_EQ(BRX_E_NOINTERFACE, manager->QueryInterface(IZbSettings::IID, other.GetVoidAddressOf()));
}

// Callers reach these by slot number; the layout must put them exactly there.
TEST_F(ZbSetModule, CommitAndDeleteSitAtSlots27And28AndDwordsAt3And5)
{
    CSmartPtr<IZbSettingsManager3> manager = NewManager();
    ASSERT_TRUE(manager);
    CSmartPtr<IZbSettings> settings;
    ASSERT_EQ(BRX_S_OK, manager->Create(L"Slots\\Key", settings.GetAddressOf()));

    using PutDwordFn = BRXRESULT (*)(IZbSettings*, LPCWSTR, DWORD);
    using GetDwordFn = BRXRESULT (*)(IZbSettings*, LPCWSTR, DWORD*);
    using CommitFn = BRXRESULT (*)(IZbSettingsManager3*, IZbSettings*, DWORD);
    using DeleteFn = BRXRESULT (*)(IZbSettingsManager3*, LPCWSTR, DWORD);
    // With the C++ ABI used here an object with virtual methods begins with a pointer to its
    // method table, so reading the first word as void** gives the slots. The object itself is
    // passed as the first argument, as a compiled call would do.
    void** settingsSlots = *reinterpret_cast<void***>(settings.Get());
    void** managerSlots = *reinterpret_cast<void***>(manager.Get());

    ASSERT_EQ(BRX_S_OK, reinterpret_cast<PutDwordFn>(settingsSlots[5])(settings.Get(), L"v", 9));
    // Slot 27 commits the settings object. The read through another manager below shows that this
    // slot did the write and not just some call that returned success.
    ASSERT_EQ(BRX_S_OK, reinterpret_cast<CommitFn>(managerSlots[27])(manager.Get(), settings.Get(), 1));

    CSmartPtr<IZbSettingsManager3> reader = NewManager();
    CSmartPtr<IZbSettings> read;
    ASSERT_EQ(BRX_S_OK, reader->Get(L"Slots\\Key", read.GetAddressOf()));
    DWORD value = 0;
    EXPECT_EQ(BRX_S_OK, reinterpret_cast<GetDwordFn>(settingsSlots[3])(read.Get(), L"v", &value));
    EXPECT_EQ(9u, value);

    // Deletes the parent "Slots", so the key below it has to disappear as well.
    ASSERT_EQ(BRX_S_OK, reinterpret_cast<DeleteFn>(managerSlots[28])(manager.Get(), L"Slots", 1));
    EXPECT_EQ(BRX_S_FALSE, reader->Exists(L"Slots\\Key"));
}

TEST_F(ZbSetModule, WritesBecomeVisibleToAnotherManagerOnlyAtTheCommit)
{
    const wchar_t* path = L"Ravexa\\Quillon\\Options";
    // 300 bytes go once round all byte values and further, so binary data has to keep its zeros
    // and its exact length.
    const std::vector<BYTE> data = Pattern(300, 7);
    CSmartPtr<IZbSettingsManager3> writer = NewManager();
    CSmartPtr<IZbSettingsManager3> reader = NewManager();
    ASSERT_TRUE(writer && reader);

    CSmartPtr<IZbSettings> settings;
    // Create only hands out an object to fill. Nothing reaches the store before Put, as the checks
    // through the reader show.
    ASSERT_EQ(BRX_S_OK, writer->Create(path, settings.GetAddressOf()));
    ASSERT_EQ(BRX_S_OK, settings->PutDword(L"Port", 31077));
    ASSERT_EQ(BRX_S_OK, settings->PutString(L"Password", L"c2VjcmV0"));
    ASSERT_EQ(BRX_S_OK, settings->PutBinary(L"Data", data.data(), static_cast<DWORD>(data.size())));

    // The writer's own object reads its writes; nobody else sees them yet.
    DWORD port = 0;
    EXPECT_EQ(BRX_S_OK, settings->GetDword(L"port", &port));
    EXPECT_EQ(31077u, port);
    CSmartPtr<IZbSettings> early;
    EXPECT_EQ(ZBSET_E_NOT_FOUND, reader->Get(path, early.GetAddressOf()));
    // Not even the parent key may show before the commit.
    EXPECT_EQ(BRX_S_FALSE, reader->Exists(L"Ravexa"));

    // One Put writes the key with all three values together.
    ASSERT_EQ(BRX_S_OK, writer->Put(settings.Get()));

    CSmartPtr<IZbSettings> read;
    // The reader looks the key up in another case, with the same manager whose lookup failed
    // before, so that failure must not have been remembered.
    ASSERT_EQ(BRX_S_OK, reader->Get(L"ravexa\\QUILLON\\options", read.GetAddressOf()));
    EXPECT_EQ(BRX_S_OK, read->GetDword(L"Port", &port));
    EXPECT_EQ(31077u, port);
    EXPECT_EQ(L"c2VjcmV0", GetString(read.Get(), L"Password"));
    DWORD size = 0;
    // A null buffer asks for the size. For binary data this is the plain length, without a
    // terminator.
    EXPECT_EQ(ZBSET_E_MORE_DATA, read->GetBinary(L"Data", nullptr, &size));
    ASSERT_EQ(data.size(), size);
    std::vector<BYTE> back(size);
    ASSERT_EQ(BRX_S_OK, read->GetBinary(L"Data", back.data(), &size));
    EXPECT_EQ(data, back);

    // A value of another type is not read as this one.
    EXPECT_EQ(zbSet::ZBSET_E_INVALID_DATA, read->GetDword(L"Password", &port));
}

TEST_F(ZbSetModule, GetOfAMissingKeyFailsWhileCreateSucceeds)
{
    CSmartPtr<IZbSettingsManager3> manager = NewManager();
    CSmartPtr<IZbSettings> settings;
    EXPECT_EQ(ZBSET_E_NOT_FOUND, manager->Get(L"Ravexa\\Quillon\\Authorization", settings.GetAddressOf()));
    // The failed Get leaves the pointer empty, so it can be tested instead of the result.
    EXPECT_FALSE(settings);
    // Create differs from Get in that the key need not exist, and a value missing from it is still
    // reported as not found.
    ASSERT_EQ(BRX_S_OK, manager->Create(L"Ravexa\\Quillon\\Authorization", settings.GetAddressOf()));
    DWORD value = 0;
    EXPECT_EQ(ZBSET_E_NOT_FOUND, settings->GetDword(L"Missing", &value));

    // A created key with no values exists once committed.
    ASSERT_EQ(BRX_S_OK, manager->Put(settings.Get()));
    CSmartPtr<IZbSettings> again;
    EXPECT_EQ(BRX_S_OK, manager->Get(L"Ravexa\\Quillon\\Authorization", again.GetAddressOf()));
}

TEST_F(ZbSetModule, DiscardDropsWritesNotYetCommitted)
{
    CSmartPtr<IZbSettingsManager3> manager = NewManager();
    CSmartPtr<IZbSettings> settings;
    ASSERT_EQ(BRX_S_OK, manager->Create(L"K", settings.GetAddressOf()));
    ASSERT_EQ(BRX_S_OK, settings->PutDword(L"a", 1));
    ASSERT_EQ(BRX_S_OK, manager->Put(settings.Get()));
    // Two uncommitted changes are stacked on the committed 1, a new number and then a delete. The
    // object already answers as if the delete had happened.
    ASSERT_EQ(BRX_S_OK, settings->PutDword(L"a", 2));
    ASSERT_EQ(BRX_S_OK, settings->DeleteValue(L"a"));
    DWORD value = 0;
    EXPECT_EQ(ZBSET_E_NOT_FOUND, settings->GetDword(L"a", &value));
    // Drops both pending changes at once and leaves the object usable, so the same pointer reads
    // the committed 1 again.
    ASSERT_EQ(BRX_S_OK, manager->Discard(settings.Get()));
    EXPECT_EQ(BRX_S_OK, settings->GetDword(L"a", &value));
    EXPECT_EQ(1u, value);
}

TEST_F(ZbSetModule, EnumSettingsListsDirectSubKeys)
{
    CSmartPtr<IZbSettingsManager3> manager = NewManager();
    EXPECT_TRUE(SubKeys(manager.Get(), L"Ravexa\\Quillon\\Configuration").empty()); // missing key

    CSmartPtr<IZbSettings> settings;
    ASSERT_EQ(BRX_S_OK, manager->Create(L"Ravexa\\Quillon\\Configuration", settings.GetAddressOf()));
    ASSERT_EQ(BRX_S_OK, manager->Put(settings.Get()));
    EXPECT_TRUE(SubKeys(manager.Get(), L"Ravexa\\Quillon\\Configuration").empty()); // empty key

    // The keys are made out of order and one is nested, so the result shows that the list is
    // sorted and that "1\deeper" adds no entry of its own.
    for (const wchar_t* sub : {L"2", L"1", L"1\\deeper", L"3"})
    {
        const std::wstring path = std::wstring(L"Ravexa\\Quillon\\Configuration\\") + sub;
        ASSERT_EQ(BRX_S_OK, manager->Create(path.c_str(), settings.GetAddressOf()));
        ASSERT_EQ(BRX_S_OK, settings->PutDword(L"x", 1));
        ASSERT_EQ(BRX_S_OK, manager->Put(settings.Get()));
    }
    EXPECT_EQ((std::vector<std::wstring>{L"1", L"2", L"3"}),
              SubKeys(manager.Get(), L"Ravexa\\Quillon\\Configuration"));

    CSmartPtr<IZbSettingsList> list;
    ASSERT_EQ(BRX_S_OK, manager->EnumSettings(L"Ravexa\\Quillon\\Configuration", list.GetAddressOf()));
    // "1" needs two characters with its terminator, so a buffer of one is refused and the size
    // comes back as two.
    wchar_t one[1];
    DWORD size = sizeof(one);
    EXPECT_EQ(ZBSET_E_MORE_DATA, list->GetItem(0, one, &size));
    EXPECT_EQ(2 * sizeof(wchar_t), size);
    // Three sub-keys have the indexes 0 to 2, so 3 is the first one out of range.
    EXPECT_EQ(BRX_E_INVALIDARG, list->GetItem(3, one, &size));
}

TEST_F(ZbSetModule, DeleteRemovesTheKeyWithItsValuesAndSubKeys)
{
    CSmartPtr<IZbSettingsManager3> manager = NewManager();
    // "Cfg2" begins with the same letters as "Cfg" but is a sibling, which a delete by plain text
    // prefix would take along.
    for (const wchar_t* path : {L"Root\\Cfg", L"Root\\Cfg\\3", L"Root\\Cfg\\3\\x", L"Root\\Cfg2"})
    {
        CSmartPtr<IZbSettings> settings;
        ASSERT_EQ(BRX_S_OK, manager->Create(path, settings.GetAddressOf()));
        ASSERT_EQ(BRX_S_OK, settings->PutDword(L"v", 1));
        ASSERT_EQ(BRX_S_OK, manager->Put(settings.Get()));
    }
    ASSERT_EQ(BRX_S_OK, manager->Delete(L"Root\\Cfg"));
    for (const wchar_t* gone : {L"Root\\Cfg", L"Root\\Cfg\\3", L"Root\\Cfg\\3\\x"})
        EXPECT_EQ(BRX_S_FALSE, manager->Exists(gone)) << gone;
    EXPECT_EQ(BRX_S_OK, manager->Exists(L"Root\\Cfg2"));

    // A key made again afresh has none of the old values.
    CSmartPtr<IZbSettings> settings;
    ASSERT_EQ(BRX_S_OK, manager->Create(L"Root\\Cfg", settings.GetAddressOf()));
    DWORD v = 0;
    // The old number was removed with the key, so it cannot come back when the key is created
    // again.
    EXPECT_EQ(ZBSET_E_NOT_FOUND, settings->GetDword(L"v", &v));
    // Deleting what is not there is no failure but S_FALSE, so cleanup code can call it without
    // asking first. A path that names no key is refused instead, so a stray separator cannot empty
    // the whole store.
    EXPECT_EQ(BRX_S_FALSE, manager->Delete(L"Nothing\\Here"));
    EXPECT_EQ(BRX_E_INVALIDARG, manager->Delete(L"\\"));
}

TEST_F(ZbSetModule, OddNamesAreStoredAndFoundAsPlainNames)
{
    const wchar_t* const names[] = {
        L"it's",
        L"say \"hi\"",
        L"back\\slash",
        L"50%",
        L"%",
        L"_x_",
        L"'; DELETE FROM store_values; --",
        L"Robert'); DROP TABLE store_keys;--",
    };
    CSmartPtr<IZbSettingsManager3> manager = NewManager();
    CSmartPtr<IZbSettings> settings;
    ASSERT_EQ(BRX_S_OK, manager->Create(L"Odd", settings.GetAddressOf()));
    // Numbers the names from 1 to 8, so a value stored under the wrong name is noticed and not
    // just a missing one.
    DWORD n = 0;
    for (const wchar_t* name : names)
        ASSERT_EQ(BRX_S_OK, settings->PutDword(name, ++n)) << n;
    ASSERT_EQ(BRX_S_OK, manager->Put(settings.Get()));
    for (const wchar_t* name : names)
    {
        // Sub-keys named the same way (a backslash nests them).
        CSmartPtr<IZbSettings> sub;
        ASSERT_EQ(BRX_S_OK, manager->Create((std::wstring(L"Odd\\") + name).c_str(), sub.GetAddressOf()));
        ASSERT_EQ(BRX_S_OK, sub->PutString(L"name", name));
        ASSERT_EQ(BRX_S_OK, manager->Put(sub.Get()));
    }

    CSmartPtr<IZbSettingsManager3> reader = NewManager();
    CSmartPtr<IZbSettings> read;
    ASSERT_EQ(BRX_S_OK, reader->Get(L"Odd", read.GetAddressOf()));
    // Starts again, because the loop below counts through the names in the same order.
    n = 0;
    for (const wchar_t* name : names)
    {
        DWORD v = 0;
        EXPECT_EQ(BRX_S_OK, read->GetDword(name, &v));
        EXPECT_EQ(++n, v);
        CSmartPtr<IZbSettings> sub;
        ASSERT_EQ(BRX_S_OK, reader->Get((std::wstring(L"Odd\\") + name).c_str(), sub.GetAddressOf()));
        EXPECT_EQ(name, GetString(sub.Get(), L"name"));
    }
    DWORD v = 0;
    // Read as patterns, "5%" would match "50%" and "_" would match the one-character name "%".
    // Neither was stored, so neither may be found.
    EXPECT_EQ(ZBSET_E_NOT_FOUND, read->GetDword(L"5%", &v));
    EXPECT_EQ(ZBSET_E_NOT_FOUND, read->GetDword(L"_", &v));
    ASSERT_EQ(BRX_S_OK, reader->Delete(L"Odd\\%"));
    CSmartPtr<IZbSettings> kept;
    // The neighbour still exists, so deleting "%" removed that one key and nothing that a pattern
    // would match.
    EXPECT_EQ(BRX_S_OK, reader->Get(L"Odd\\50%", kept.GetAddressOf()));
}

// No manager may be open in this process across a fork (SQLite's file locks are per process).
TEST_F(ZbSetModule, AnotherProcessSeesTheWritesOnlyAfterTheCommit)
{
    // The two processes take turns through single bytes: 'w' says that the child has written
    // without committing, 'c' lets it commit, and 'd' says that the commit is done.
    CPipe toParent;
    CPipe toChild;
    const pid_t child = Spawn(
        [&]() -> int
        {
            // The manager is created in the child, so its database connection is opened after the
            // fork and belongs to this process alone.
            CSmartPtr<IZbSettingsManager3> manager = NewManager();
            CSmartPtr<IZbSettings> settings;
            if (!manager || BRX_FAILED(manager->Create(L"Shared\\Key", settings.GetAddressOf())) ||
                BRX_FAILED(settings->PutDword(L"Port", 4242)))
                return 1;
            toParent.Send('w');
            // A time-out gives 0, which ends the child with code 2 instead of leaving it behind.
            // The codes 1 to 3 tell which step failed.
            if (toChild.Receive() != 'c')
                return 2;
            if (BRX_FAILED(manager->Put(settings.Get())))
                return 3;
            toParent.Send('d');
            return 0;
        });
    ASSERT_GT(child, 0);
    ASSERT_EQ('w', toParent.Receive());
    {
        // Opened only now, after the fork and after the child has its uncommitted change.
        CSmartPtr<IZbSettingsManager3> manager = NewManager();
        CSmartPtr<IZbSettings> settings;
        EXPECT_EQ(ZBSET_E_NOT_FOUND, manager->Get(L"Shared\\Key", settings.GetAddressOf()));
        toChild.Send('c');
        // Without waiting for this byte the next read could run before the commit and fail by
        // chance.
        ASSERT_EQ('d', toParent.Receive());
        // The manager that just reported the key as missing has to find it now, so it may not hold
        // on to its earlier answer.
        ASSERT_EQ(BRX_S_OK, manager->Get(L"Shared\\Key", settings.GetAddressOf()));
        DWORD port = 0;
        EXPECT_EQ(BRX_S_OK, settings->GetDword(L"Port", &port));
        EXPECT_EQ(4242u, port);
    }
    EXPECT_EQ(0, Reap(child));
}

TEST_F(ZbSetModule, TwoProcessesWritingAtOnceBothSucceed)
{
    // Three children make 60 commits of 25 values each. Each child has its own key, so they
    // compete for the write lock of the store and not for the same data.
    constexpr int kCommits = 60;
    constexpr int kValues = 25;
    CPipe start;
    std::vector<pid_t> children;
    for (int c = 0; c < 3; ++c)
    {
        children.push_back(Spawn(
            [&, c]() -> int
            {
                // Opened before the wait, so that the children are past their start-up when the
                // signal comes and their commits really overlap.
                CSmartPtr<IZbSettingsManager3> manager = NewManager();
                if (!manager)
                    return 10;
                if (start.Receive() != 'g')
                    return 11;
                const std::wstring path = L"Writers\\" + std::to_wstring(c);
                for (int i = 0; i < kCommits; ++i)
                {
                    CSmartPtr<IZbSettings> settings;
                    if (BRX_FAILED(manager->Create(path.c_str(), settings.GetAddressOf())))
                        return 12;
                    for (int v = 0; v < kValues; ++v)
                        settings->PutDword((L"v" + std::to_wstring(v)).c_str(), static_cast<DWORD>(i));
                    // A busy store has to be waited for inside Put: the child does not try again,
                    // and a refusal ends it with code 13.
                    const BRXRESULT r = manager->Put(settings.Get());
                    if (BRX_FAILED(r))
                        return 13;
                }
                return 0;
            }));
    }
    // One byte for each child, since reading a byte takes it out of the pipe. They are sent only
    // after all the forks.
    for (size_t i = 0; i < children.size(); ++i)
        start.Send('g');
    // All children have to end before the parent opens a manager, so the final state is read with
    // no writer left.
    for (pid_t child : children)
        EXPECT_EQ(0, Reap(child));
    EXPECT_FALSE(m_trace->Contains("locked")) << "a writer failed on the lock";

    CSmartPtr<IZbSettingsManager3> manager = NewManager();
    for (int c = 0; c < 3; ++c)
    {
        CSmartPtr<IZbSettings> settings;
        ASSERT_EQ(BRX_S_OK,
                  manager->Get((L"Writers\\" + std::to_wstring(c)).c_str(), settings.GetAddressOf()));
        DWORD v = 0;
        EXPECT_EQ(BRX_S_OK, settings->GetDword(L"v24", &v));
        // The last pass writes 59, and v24 is the last value of a set, so the final commit of each
        // child arrived in full.
        EXPECT_EQ(static_cast<DWORD>(kCommits - 1), v);
    }
}

// Each process reads a counter, adds one and writes it back, all at once: inside a write
// transaction no increment is lost.
TEST_F(ZbSetModule, ReadChangeAndWriteInsideAWriteTransactionLosesNoOtherProcessesChange)
{
    constexpr int kChildren = 3;
    constexpr int kIncrements = 40;
    CPipe start;
    std::vector<pid_t> children;
    for (int c = 0; c < kChildren; ++c)
    {
        children.push_back(Spawn(
            [&]() -> int
            {
                CSmartPtr<IZbSettingsManager3> manager = NewManager();
                CSmartPtr<IZbSettingsTransactions> transactions;
                // The transaction interface is asked of the manager itself, so that its begin and
                // end enclose what this manager reads and writes.
                if (!manager || BRX_FAILED(transactions.QueryFrom(manager.Get())))
                    return 10;
                if (start.Receive() != 'g')
                    return 11;
                for (int i = 0; i < kIncrements; ++i)
                {
                    // Has to come before the read. If two processes read 5 first and took the lock
                    // later, both would write 6 and one step would be lost.
                    if (BRX_FAILED(transactions->BeginWrite()))
                        return 12;
                    CSmartPtr<IZbSettings> settings;
                    // On the very first pass the key does not exist and the count stays 0.
                    DWORD count = 0;
                    if (BRX_SUCCEEDED(manager->Get(L"Counter", settings.GetAddressOf())))
                        settings->GetDword(L"count", &count);
                    // Lets go of the object used for reading before Create fills the same pointer
                    // with a new one.
                    settings.SmartPtrRelease();
                    if (BRX_FAILED(manager->Create(L"Counter", settings.GetAddressOf())) ||
                        BRX_FAILED(settings->PutDword(L"count", count + 1)) ||
                        BRX_FAILED(manager->Put(settings.Get())))
                    {
                        // Ends the transaction without keeping anything, since an open one would
                        // hold up the other processes.
                        transactions->EndWrite(FALSE);
                        return 13;
                    }
                    // Only this commit makes the new count visible and lets the next process in.
                    if (BRX_FAILED(transactions->EndWrite(TRUE)))
                        return 14;
                }
                return 0;
            }));
    }
    for (size_t i = 0; i < children.size(); ++i)
        start.Send('g');
    for (pid_t child : children)
        EXPECT_EQ(0, Reap(child));

    CSmartPtr<IZbSettingsManager3> manager = NewManager();
    CSmartPtr<IZbSettings> settings;
    ASSERT_EQ(BRX_S_OK, manager->Get(L"Counter", settings.GetAddressOf()));
    DWORD count = 0;
    EXPECT_EQ(BRX_S_OK, settings->GetDword(L"count", &count));
    // 3 children with 40 steps each give 120, and a lost step would show as a smaller number.
    EXPECT_EQ(static_cast<DWORD>(kChildren * kIncrements), count);
}

TEST_F(ZbSetModule, TheChangeStampAndAWriteThatIsRolledBack)
{
    CSmartPtr<IZbSettingsManager3> manager = NewManager();
    CSmartPtr<IZbSettingsTransactions> transactions;
    ASSERT_EQ(BRX_S_OK, transactions.QueryFrom(manager.Get()));
    QWORD before = 0;
    // Starts as TRUE, so that the FALSE checked below must have been written by the call.
    BOOL inWrite = TRUE;
    ASSERT_EQ(BRX_S_OK, transactions->GetChangeStamp(&before, &inWrite));
    EXPECT_FALSE(inWrite);
    EXPECT_EQ(BRX_E_INVALIDARG, transactions->GetChangeStamp(nullptr, &inWrite));

    ASSERT_EQ(BRX_S_OK, transactions->BeginWrite());
    CSmartPtr<IZbSettings> settings;
    ASSERT_EQ(BRX_S_OK, manager->Create(L"Undone", settings.GetAddressOf()));
    ASSERT_EQ(BRX_S_OK, settings->PutDword(L"v", 1));
    // Inside a transaction Put succeeds, but its effect still depends on the outer EndWrite.
    ASSERT_EQ(BRX_S_OK, manager->Put(settings.Get()));
    QWORD inside = 0;
    ASSERT_EQ(BRX_S_OK, transactions->GetChangeStamp(&inside, &inWrite));
    EXPECT_TRUE(inWrite);
    // The stamp moves with the uncommitted write, and the flag tells the caller that it was taken
    // inside a transaction which may yet be undone.
    EXPECT_NE(before, inside);
    ASSERT_EQ(BRX_S_OK, transactions->EndWrite(FALSE));
    // The manager that wrote the key no longer finds it: the rollback has to reach what the
    // manager itself would answer.
    EXPECT_EQ(ZBSET_E_NOT_FOUND, manager->Get(L"Undone", settings.GetAddressOf()));
    EXPECT_EQ(BRX_E_INVALIDARG, transactions->EndWrite(TRUE)) << "no write to end";
}

// How many of the change's values the key holds.
int CountValues(IZbSettingsManager* manager, const std::wstring& path, int values)
{
    // Asks only for sizes: a null buffer gives MORE_DATA when the value exists, so nothing is
    // copied. This works because the blobs are not empty. A missing key counts as 0, the same as a
    // key without values.
    CSmartPtr<IZbSettings> settings;
    if (manager->Get(path.c_str(), settings.GetAddressOf()) == ZBSET_E_NOT_FOUND)
        return 0;
    int found = 0;
    for (int v = 0; v < values; ++v)
    {
        DWORD size = 0;
        if (settings->GetBinary((L"blob" + std::to_wstring(v)).c_str(), nullptr, &size) == ZBSET_E_MORE_DATA)
            ++found;
    }
    return found;
}

TEST_F(ZbSetModule, AWriterKilledDuringACommitLeavesAllOrNothing)
{
    // 2000 values of 512 bytes make about 1 MB, so the commit takes long enough for a kill to land
    // in the middle of it.
    constexpr int kValues = 2000;
    const std::vector<BYTE> blob = Pattern(512, 3);
    // Delays in microseconds from the moment the child is ready. The spread aims at different
    // points: before the commit, during it and after it.
    const int delaysUs[] = {0, 300, 1000, 3000, 8000, 20000, 60000};
    int whole = 0;
    int none = 0;
    for (int round = 0; round < static_cast<int>(std::size(delaysUs)); ++round)
    {
        // Each round has a key of its own, so values kept from an earlier round are not counted
        // again.
        const std::wstring path = L"Crash\\" + std::to_wstring(round);
        CPipe ready;
        const pid_t child = Spawn(
            [&]() -> int
            {
                CSmartPtr<IZbSettingsManager3> manager = NewManager();
                CSmartPtr<IZbSettings> settings;
                if (!manager || BRX_FAILED(manager->Create(path.c_str(), settings.GetAddressOf())))
                    return 1;
                for (int v = 0; v < kValues; ++v)
                    settings->PutBinary((L"blob" + std::to_wstring(v)).c_str(), blob.data(),
                                        static_cast<DWORD>(blob.size()));
                // Sent after the values are collected and just before Put, so the delay measures
                // the commit and not the preparation.
                ready.Send('r');
                return BRX_SUCCEEDED(manager->Put(settings.Get())) ? 0 : 2;
            });
        ASSERT_GT(child, 0);
        ASSERT_EQ('r', ready.Receive());
        std::this_thread::sleep_for(std::chrono::microseconds(delaysUs[round]));
        ::kill(child, SIGKILL);
        // Reaping comes after the kill: until then the process id stays taken, even if the child
        // has already ended, so the signal cannot hit another process.
        const int status = Reap(child);
        // The child may have finished before the signal came, so a normal exit with 0 is as good
        // as a death by SIGKILL. Codes 1 and 2 mean that the child itself failed.
        EXPECT_TRUE(status == 0 || status == 128 + SIGKILL) << status;

        // Opening the store after the crash is where SQLite recovers from the log. The manager
        // lives only inside the loop body, so it is closed before the next fork.
        CSmartPtr<IZbSettingsManager3> manager = NewManager();
        ASSERT_TRUE(manager) << "the store does not open after a crash";
        const int found = CountValues(manager.Get(), path, kValues);
        // Any number in between would mean that part of a commit became visible.
        EXPECT_TRUE(found == 0 || found == kValues)
            << "round " << round << ": " << found << " of " << kValues;
        (found == 0 ? none : whole) += 1;
    }
    // How the rounds divide depends on the speed of the machine, so it is printed for information
    // and not checked.
    std::cout << "[          ] commits undone: " << none << ", kept whole: " << whole << "\n";

    // The file is sound and takes new commits.
    sqlite3* db = nullptr;
    // Uses a raw read-only connection, so the check cannot repair or change what it looks at.
    ASSERT_EQ(SQLITE_OK,
              sqlite3_open_v2((m_state.Path() + "/registry.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr));
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr));
    ASSERT_EQ(SQLITE_ROW, sqlite3_step(stmt));
    // For a sound database the check returns a single row with the text "ok", and otherwise rows
    // that describe the damage.
    EXPECT_STREQ("ok", reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    // The statement has to be finalized first, because sqlite3_close refuses to close a connection
    // that still has one. The text pointer read above is no longer valid after this.
    sqlite3_finalize(stmt);
    sqlite3_close(db);

    CSmartPtr<IZbSettingsManager3> manager = NewManager();
    CSmartPtr<IZbSettings> settings;
    // A lock or a half-written log left by the killed processes would make this last commit fail.
    ASSERT_EQ(BRX_S_OK, manager->Create(L"After\\Crash", settings.GetAddressOf()));
    ASSERT_EQ(BRX_S_OK, settings->PutDword(L"ok", 1));
    EXPECT_EQ(BRX_S_OK, manager->Put(settings.Get()));
}
} // namespace
