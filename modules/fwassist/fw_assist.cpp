#include "modules/fwassist/fw_assist.h"

#include "core/trace.h"
#include "modules/brxneti/new_object.h"
#include "modules/fwassist/rule_file.h"
#include "platform/win/state_dir.h"
#include "platform/win/win_errors.h"
#include "platform/zblib/string_object.h"
#include "platform/zblib/text_convert.h"

#include <new>

namespace fwassist
{
namespace
{
// The text of a name or identifier; false for text that could not be stored.
bool TextOf(zbLib::IString* string, std::wstring& text)
{
    std::string utf8;
    return string != nullptr && zbLib::StringToWide(string, text) && !text.empty() &&
           zbLib::WideToNarrow(text, utf8);
}
} // namespace

FWRESULT CFwAssist::Init(DWORD flags, DWORD reserved, void* reserved2, void* reserved3)
{
    if (flags != 0 || reserved != 0 || reserved2 != nullptr || reserved3 != nullptr)
        return FW_E_INVALIDARG;
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    try
    {
        std::string directory;
        const DWORD err = win::EnsureStateDirectory(directory);
        if (err != ERROR_SUCCESS)
        {
            TraceError(L"Failed to open the state directory: %lu", err);
            return FW_E_STORE;
        }
        m_directory = std::move(directory);
        m_initialized = true;
        LoadIntoKernel();
        return FW_S_OK;
    }
    catch (const std::bad_alloc&)
    {
        return FW_E_OUTOFMEMORY;
    }
}

void CFwAssist::LoadIntoKernel()
{
    CEnforcement outcome;
    const FWRESULT r =
        CRuleFile(m_directory)
            .Load([&outcome](const CFwRuleList& rules) { return CPacketFilter::Enforce(rules, outcome); });
    if (FW_SUCCEEDED(r))
    {
        m_enforcement = std::move(outcome);
        return;
    }
    // The object still serves: the rules can be read, and a commit tries the kernel again.
    m_enforcement.enforced = false;
    m_enforcement.reason = r == FW_E_KERNEL ? "the kernel's packet filter refused the recorded rules"
                                            : "the recorded rules do not read";
    TraceError(L"Failed to hand the recorded rules to the kernel's packet filter: %08X", r);
}

FWRESULT CFwAssist::Commit()
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    if (!m_initialized)
        return FW_E_NOT_INITIALIZED;
    if (!m_workingCopy)
        return FW_S_OK;
    try
    {
        CEnforcement outcome;
        const FWRESULT r = CRuleFile(m_directory)
                               .Write(*m_workingCopy.Get(), [&outcome](const CFwRuleList& rules)
                                      { return CPacketFilter::Enforce(rules, outcome); });
        if (FW_SUCCEEDED(r))
            m_enforcement = std::move(outcome);
        return r;
    }
    catch (const std::bad_alloc&)
    {
        return FW_E_OUTOFMEMORY;
    }
}

FWRESULT CFwAssist::GetEnforcement(BOOL* enforced, zbLib::IString** reason)
{
    if (enforced == nullptr || reason == nullptr)
        return FW_E_INVALIDARG;
    *enforced = FALSE;
    *reason = nullptr;
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    if (!m_initialized)
        return FW_E_NOT_INITIALIZED;
    if (m_enforcement.enforced)
    {
        *enforced = TRUE;
        return FW_S_OK;
    }
    try
    {
        return zbLib::CreateString(zbLib::Utf8ToWide(m_enforcement.reason).c_str(), reason);
    }
    catch (const std::bad_alloc&)
    {
        return FW_E_OUTOFMEMORY;
    }
}

FWRESULT CFwAssist::GetSysRuleList(IFwRuleList** list)
{
    if (list == nullptr)
        return FW_E_INVALIDARG;
    *list = nullptr;
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    if (!m_initialized)
        return FW_E_NOT_INITIALIZED;
    rv::SmartPtr<CFwRuleList> copy;
    const FWRESULT r = CRuleFile(m_directory).Read(copy.GetAddressOf());
    if (FW_FAILED(r))
        return r;
    m_workingCopy = copy;
    *list = copy.Detach();
    return FW_S_OK;
}

FWRESULT CFwAssist::CreateHiddenSysRule(IFwRuleList* list, zbLib::IString* name, zbLib::IString* identifier,
                                        IFwRule** rule)
{
    if (rule == nullptr)
        return FW_E_INVALIDARG;
    *rule = nullptr;
    if (list == nullptr)
        return FW_E_INVALIDARG;
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    if (!m_initialized)
        return FW_E_NOT_INITIALIZED;
    try
    {
        std::wstring nameText;
        std::wstring identifierText;
        if (!TextOf(name, nameText) || !TextOf(identifier, identifierText))
            return FW_E_INVALIDARG;
        return brxneti::NewObject<CFwRule>(rule, std::move(nameText), std::move(identifierText), true);
    }
    catch (const std::bad_alloc&)
    {
        return FW_E_OUTOFMEMORY;
    }
}

FWRESULT CFwAssist::GetHiddenSysRule(IFwRuleList* list, zbLib::IString* identifier, IFwRule** rule)
{
    if (rule == nullptr)
        return FW_E_INVALIDARG;
    *rule = nullptr;
    if (list == nullptr || identifier == nullptr)
        return FW_E_INVALIDARG;
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    if (!m_initialized)
        return FW_E_NOT_INITIALIZED;
    try
    {
        std::wstring wanted;
        if (!zbLib::StringToWide(identifier, wanted))
            return FW_E_INVALIDARG;
        // Through the list's own interface, so that any rule list can be searched.
        rv::SmartPtr<IFwRuleEnum> rules;
        FWRESULT r = list->Enum(rules.GetAddressOf());
        if (FW_FAILED(r) || !rules)
            return FW_FAILED(r) ? r : FW_E_FAIL;
        for (;;)
        {
            rv::SmartPtr<IFwRule> candidate;
            r = rules->Next(candidate.GetAddressOf());
            if (FW_FAILED(r))
                return r;
            if (r == FW_S_NO_MORE || !candidate)
                return FW_E_NO_SUCH_RULE;
            BOOL hidden = FALSE;
            rv::SmartPtr<zbLib::IString> text;
            std::wstring candidateId;
            if (FW_SUCCEEDED(candidate->IsHidden(&hidden)) && hidden &&
                FW_SUCCEEDED(candidate->GetIdentifier(text.GetAddressOf())) &&
                zbLib::StringToWide(text.Get(), candidateId) && candidateId == wanted)
            {
                *rule = candidate.Detach();
                return FW_S_OK;
            }
        }
    }
    catch (const std::bad_alloc&)
    {
        return FW_E_OUTOFMEMORY;
    }
}
} // namespace fwassist
