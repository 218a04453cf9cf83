#include "discover/trust_journal.h"

#include "config/settings_data.h"
#include "core/trace.h"
#include "core/zbcatch.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <sstream>

namespace rv::ql
{
namespace
{
constexpr const wchar_t* kJournalPath = L"Ravexa\\Quillon\\TrustStore\\Pending";
constexpr const wchar_t* kMacValue = L"MAC";
constexpr const wchar_t* kPortValue = L"Port";
constexpr const wchar_t* kProcessValue = L"Process";
constexpr const wchar_t* kStartedValue = L"Started";
constexpr const wchar_t* kLeftValue = L"Left";
constexpr DWORD kQwordBytes = 8;

void ToBytes(QWORD value, BYTE (&bytes)[kQwordBytes])
{
    for (DWORD i = 0; i < kQwordBytes; ++i)
        bytes[i] = static_cast<BYTE>(value >> (8 * i));
}

QWORD FromBytes(const BYTE (&bytes)[kQwordBytes])
{
    QWORD value = 0;
    for (DWORD i = 0; i < kQwordBytes; ++i)
        value |= static_cast<QWORD>(bytes[i]) << (8 * i);
    return value;
}

enum class EProcess
{
    Running,
    Gone,
    Unknown, // it cannot be told: taken as running, so that nobody else's change is touched
};

// Whether the process that started at the time (clock ticks after boot) still runs: the same
// pid with another start time is another process, and one that has ended but is not yet
// reaped runs no more.
EProcess ProcessState(DWORD pid, QWORD started, QWORD* startedNow = nullptr)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? EProcess::Gone : EProcess::Unknown;
    char buffer[1024];
    const ssize_t n = ::read(fd, buffer, sizeof(buffer) - 1);
    ::close(fd);
    if (n <= 0)
        return EProcess::Unknown;
    const std::string line(buffer, static_cast<size_t>(n));
    // The command name may hold anything, spaces and parentheses included: the fields that
    // follow start after its last ')'.
    const size_t close = line.rfind(')');
    if (close == std::string::npos)
        return EProcess::Unknown;
    std::istringstream fields(line.substr(close + 1));
    std::string state;
    fields >> state;
    std::string skipped;
    for (int field = 4; field < 22 && fields; ++field)
        fields >> skipped;
    QWORD startTime = 0;
    if (!(fields >> startTime))
        return EProcess::Unknown;
    if (startedNow != nullptr)
        *startedNow = startTime;
    if (state == "Z" || state == "X")
        return EProcess::Gone;
    return startTime == started ? EProcess::Running : EProcess::Gone;
}

// This process's start time, read once.
QWORD OwnStartTime()
{
    static const QWORD started = []
    {
        QWORD value = 0;
        ProcessState(static_cast<DWORD>(::getpid()), 0, &value);
        return value;
    }();
    return started;
}

std::wstring RecordPath(const std::wstring& name)
{
    return std::wstring(kJournalPath) + L"\\" + name;
}

// One value of 8 bytes; false when it is missing or of another size.
bool ReadQword(IZbSettings* settings, const wchar_t* name, QWORD* value)
{
    BYTE bytes[kQwordBytes] = {};
    DWORD cb = kQwordBytes;
    if (BRX_FAILED(settings->GetBinary(name, bytes, &cb)) || cb != kQwordBytes)
        return false;
    *value = FromBytes(bytes);
    return true;
}
} // namespace

CTrustJournal::~CTrustJournal()
{
    m_pManager.SmartPtrRelease();
}

HRESULT CTrustJournal::Manager(IZbSettingsManager** out)
{
    if (!m_pManager)
    {
        const HRESULT hr =
            SettingsResultToHresult(m_loader.CreateZbSettingsManager(m_pManager.GetAddressOf()));
        if (FAILED(hr) || !m_pManager)
        {
            m_pManager.SmartPtrRelease();
            TraceError(L"Failed to create the settings manager: %08X", hr);
            return FAILED(hr) ? hr : E_FAIL;
        }
    }
    *out = m_pManager.Get();
    return S_OK;
}

bool CTrustJournal::MayFinish(const CRecord& record)
{
    if (record.left || record.process == 0)
        return true;
    if (record.process == static_cast<DWORD>(::getpid()) && record.started == OwnStartTime())
        return true;
    return ProcessState(record.process, record.started) == EProcess::Gone;
}

HRESULT CTrustJournal::Begin(QWORD mac, DWORD port, std::wstring* name)
{
    IZbSettingsManager* manager = nullptr;
    HRESULT hr = Manager(&manager);
    if (FAILED(hr))
        return hr;
    static std::atomic<DWORD> changes{0};
    const DWORD process = static_cast<DWORD>(::getpid());
    const QWORD started = OwnStartTime();
    ZBTRY
    {
        *name =
            std::to_wstring(process) + L"-" + std::to_wstring(started) + L"-" + std::to_wstring(++changes);
    }
    ZBCATCH
    if (ZBCAUGHT())
        return E_OUTOFMEMORY;
    SmartPtr<IZbSettings> settings;
    BRXRESULT r = manager->Create(RecordPath(*name).c_str(), settings.GetAddressOf());
    BYTE macBytes[kQwordBytes] = {};
    BYTE startedBytes[kQwordBytes] = {};
    ToBytes(mac, macBytes);
    ToBytes(started, startedBytes);
    if (BRX_SUCCEEDED(r) && settings)
        r = settings->PutBinary(kMacValue, macBytes, kQwordBytes);
    if (BRX_SUCCEEDED(r) && settings)
        r = settings->PutDword(kPortValue, port);
    if (BRX_SUCCEEDED(r) && settings)
        r = settings->PutDword(kProcessValue, process);
    if (BRX_SUCCEEDED(r) && settings)
        r = settings->PutBinary(kStartedValue, startedBytes, kQwordBytes);
    if (BRX_SUCCEEDED(r) && settings)
        r = manager->Put(settings.Get());
    if (BRX_FAILED(r) || !settings)
    {
        hr = SettingsResultToHresult(BRX_FAILED(r) ? r : BRX_E_FAIL);
        TraceError(L"Failed to record the trust change for MAC [%I64X]: %08X", mac, hr);
        return hr;
    }
    return S_OK;
}

HRESULT CTrustJournal::End(const std::wstring& name)
{
    IZbSettingsManager* manager = nullptr;
    HRESULT hr = Manager(&manager);
    if (FAILED(hr))
        return hr;
    const BRXRESULT r = manager->Delete(RecordPath(name).c_str());
    if (BRX_FAILED(r))
    {
        hr = SettingsResultToHresult(r);
        TraceError(L"Failed to clear the trust change record %ls: %08X", name, hr);
        return hr;
    }
    return S_OK;
}

HRESULT CTrustJournal::Leave(const std::wstring& name)
{
    IZbSettingsManager* manager = nullptr;
    HRESULT hr = Manager(&manager);
    if (FAILED(hr))
        return hr;
    SmartPtr<IZbSettings> settings;
    BRXRESULT r = manager->Get(RecordPath(name).c_str(), settings.GetAddressOf());
    if (r == zbSet::ZBSET_E_NOT_FOUND)
        return S_OK; // finished meanwhile
    if (BRX_SUCCEEDED(r) && settings)
        r = settings->PutDword(kLeftValue, 1);
    if (BRX_SUCCEEDED(r) && settings)
        r = manager->Put(settings.Get());
    if (BRX_FAILED(r) || !settings)
    {
        hr = SettingsResultToHresult(BRX_FAILED(r) ? r : BRX_E_FAIL);
        TraceError(L"Failed to leave the trust change record %ls: %08X", name, hr);
        return hr;
    }
    return S_OK;
}

HRESULT CTrustJournal::Records(std::vector<CRecord>& records)
{
    records.clear();
    IZbSettingsManager* manager = nullptr;
    HRESULT hr = Manager(&manager);
    if (FAILED(hr))
        return hr;
    ZBTRY
    {
        // The older form: one change, as values of the key itself.
        SmartPtr<IZbSettings> settings;
        BRXRESULT r = manager->Get(kJournalPath, settings.GetAddressOf());
        if (r == zbSet::ZBSET_E_NOT_FOUND)
            return S_OK;
        CRecord older;
        if (BRX_SUCCEEDED(r) && settings && ReadQword(settings.Get(), kMacValue, &older.mac))
        {
            if (BRX_FAILED(settings->GetDword(kPortValue, &older.port)))
                TraceWarning(L"The trust change record for MAC [%I64X] has no port: taken as a removal",
                             older.mac);
            records.push_back(older);
        }
        else if (BRX_FAILED(r))
        {
            hr = SettingsResultToHresult(r);
            TraceError(L"Failed to read the trust change record: %08X", hr);
            return hr;
        }

        SmartPtr<IZbSettingsList> list;
        r = manager->EnumSettings(kJournalPath, list.GetAddressOf());
        DWORD count = 0;
        if (BRX_SUCCEEDED(r) && list)
            r = list->GetCount(&count);
        if (BRX_FAILED(r) || !list)
        {
            hr = SettingsResultToHresult(BRX_FAILED(r) ? r : BRX_E_FAIL);
            TraceError(L"Failed to list the trust change records: %08X", hr);
            return hr;
        }
        for (DWORD index = 0; index < count; ++index)
        {
            wchar_t buffer[128] = {};
            DWORD cb = sizeof(buffer) - sizeof(wchar_t);
            if (BRX_FAILED(list->GetItem(index, buffer, &cb)))
                continue;
            CRecord record;
            record.name = buffer;
            SmartPtr<IZbSettings> item;
            DWORD left = 0;
            if (BRX_FAILED(manager->Get(RecordPath(record.name).c_str(), item.GetAddressOf())) || !item ||
                !ReadQword(item.Get(), kMacValue, &record.mac) ||
                BRX_FAILED(item->GetDword(kPortValue, &record.port)) ||
                BRX_FAILED(item->GetDword(kProcessValue, &record.process)) ||
                !ReadQword(item.Get(), kStartedValue, &record.started))
            {
                // Finished and removed meanwhile, or not a record: nothing to act on.
                TraceWarning(L"Trust change record %ls does not read: passed over", record.name);
                continue;
            }
            record.left = BRX_SUCCEEDED(item->GetDword(kLeftValue, &left)) && left != 0;
            records.push_back(std::move(record));
        }
        return S_OK;
    }
    ZBCATCH
    return E_OUTOFMEMORY;
}

HRESULT CTrustJournal::Forget(const CRecord& record)
{
    if (!record.name.empty())
        return End(record.name);
    // The older form: its values go, the records of the newer form below them stay.
    IZbSettingsManager* manager = nullptr;
    HRESULT hr = Manager(&manager);
    if (FAILED(hr))
        return hr;
    SmartPtr<IZbSettings> settings;
    BRXRESULT r = manager->Create(kJournalPath, settings.GetAddressOf());
    if (BRX_SUCCEEDED(r) && settings)
        r = settings->DeleteValue(kMacValue);
    if (BRX_SUCCEEDED(r) && settings)
        r = settings->DeleteValue(kPortValue);
    if (BRX_SUCCEEDED(r) && settings)
        r = manager->Put(settings.Get());
    if (BRX_FAILED(r) || !settings)
    {
        hr = SettingsResultToHresult(BRX_FAILED(r) ? r : BRX_E_FAIL);
        TraceError(L"Failed to clear the trust change record: %08X", hr);
        return hr;
    }
    return S_OK;
}
} // namespace rv::ql
