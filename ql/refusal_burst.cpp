/*
 * Gathers refused connections into bursts, so that many refusals end in one report. Add counts
 * each refusal by reason and by address, DueAt tells when the burst is ripe, and Take turns the
 * counters into a report and starts over. MakeErrorData then packs such a report into a key-value
 * object. All times come from the caller and must share one clock.
 */
#include "ql/refusal_burst.h"

#include "core/module_helper_object.h"
#include "core/module_objects.h"
#include "core/trace.h"
#include "core/zbcatch.h"
#include "platform/zblib/string_object.h"
#include "qlmod/connection_callback.h"
#include "qlmod/smart_ptr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

namespace rv::ql
{
namespace
{
// Addresses kept apart in one burst; refusals from more are only counted.
constexpr size_t kTrackedAddresses = 1024;

const wchar_t* ReasonWords(ERefusal reason)
{
    switch (reason)
    {
    case ERefusal::AddressLimit:
        return L"too many connections from one address were waiting for their TLS handshake";
    case ERefusal::PendingLimit:
        return L"too many connections were waiting for their TLS handshake";
    case ERefusal::SocketLimit:
        return L"no more connections could be watched";
    case ERefusal::None:
        break;
    }
    return L"refused";
}

std::wstring AddressText(uint32_t address)
{
    in_addr in{};
    // Stored without conversion, so the address has to be in network byte order already.
    in.s_addr = address;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &in, text, sizeof text) == nullptr)
        return L"?";
    // The text holds just digits and dots, so widening it char by char is enough.
    return std::wstring(text, text + std::char_traits<char>::length(text));
}
} // namespace

void CRefusalBurst::Add(uint32_t address, ERefusal reason, ULONGLONG now)
{
    // A count of 0 marks that no burst is open; the first refusal fixes the start that limits its
    // length.
    if (m_count == 0)
        m_first = now;
    m_last = now;
    ++m_count;
    ++m_byReason[static_cast<size_t>(reason) % 4];
    auto found = m_byAddress.find(address);
    if (found != m_byAddress.end())
        ++found->second;
    else if (m_byAddress.size() < kTrackedAddresses)
    {
        // If there is no memory for a new entry, the refusal is still counted, just without its
        // address.
        ZBTRY
        {
            m_byAddress.emplace(address, 1);
        }
        ZBCATCH
        if (ZBCAUGHT())
            ++m_untracked;
    }
    else
        ++m_untracked;
}

ULONGLONG CRefusalBurst::DueAt() const
{
    if (m_count == 0)
        return 0;
    // Each refusal pushes the first term back, while the second stays fixed, so a steady stream of
    // refusals cannot delay the report for ever.
    return std::min(m_last + kQuietMs, m_first + kLongestMs);
}

bool CRefusalBurst::Take(ULONGLONG now, CReport* report)
{
    if (m_count == 0 || now < DueAt())
        return false;
    CReport taken;
    taken.count = m_count;
    DWORD most = 0;
    for (const auto& [address, count] : m_byAddress)
    {
        // On a tie the entry met first stays, because only a larger count replaces it.
        if (count > most)
        {
            most = count;
            taken.address = address;
        }
    }
    // m_untracked counts refusals, not addresses, so it adds a single one: 1024 tracked addresses
    // and 5 untracked refusals give 1025, worded as "or more".
    taken.addresses = static_cast<DWORD>(m_byAddress.size()) + (m_untracked != 0 ? 1 : 0);
    ZBTRY
    {
        std::wstring words;
        for (ERefusal reason : {ERefusal::AddressLimit, ERefusal::PendingLimit, ERefusal::SocketLimit})
        {
            if (m_byReason[static_cast<size_t>(reason)] == 0)
                continue;
            if (!words.empty())
                words += L", and ";
            words += ReasonWords(reason);
        }
        words += L"; " + std::to_wstring(m_count) +
                 (m_count == 1 ? L" connection refused" : L" connections refused");
        if (taken.addresses > 1)
            words += L", from " + std::to_wstring(taken.addresses) +
                     (m_untracked != 0 ? L" or more addresses" : L" addresses");
        taken.words = std::move(words);
    }
    // If building the text fails, words stays empty, but the report still goes out with its counts
    // and the burst is cleared.
    ZBCATCH
    *report = std::move(taken);
    *this = CRefusalBurst();
    return true;
}

bool CRefusalBurst::MakeErrorData(const CReport& report, zbLib::KVC** ppData)
{
    SmartPtr<zbLib::KVC> data;
    SmartPtr<zbLib::IString> description;
    SmartPtr<IBrxBase> object;
    SmartPtr<INetworkAddress> address;
    if (BRX_FAILED(zbLib::CreateKVC(data.GetAddressOf())) || !data ||
        BRX_FAILED(zbLib::CreateString(report.words.c_str(), description.GetAddressOf())) || !description)
    {
        TraceError(L"Failed to create the Error data KVC");
        return false;
    }
    rv::core::CreateRvcoreObject(0, rv::core::GetModuleHelperObject(), object.GetAddressOf());
    if (!object || BRX_FAILED(address.QueryFrom(object.Get())) || !address ||
        BRX_FAILED(address->AddIP(AddressText(report.address).c_str())))
    {
        TraceError(L"Failed to create the Network Address object. m_pNetworkAddress == NULL");
        return false;
    }
    // The first field that fails ends the chain, and *ppData is left untouched; it is set only
    // when the object is complete.
    if (!data->SetInt(qlmod::eErrorData_Result, kHrRefused) ||
        !data->SetDWORD(qlmod::eErrorData_SocketError, static_cast<DWORD>(WSAECONNREFUSED)) ||
        !data->SetObject(qlmod::eErrorData_Description, description.Get()) ||
        !data->SetObject(qlmod::eErrorData_NetworkAddress, address.Get()) ||
        !data->SetBool(qlmod::eErrorData_Flag, false) || !data->SetDWORD(qlmod::eErrorData_Kind, 2))
    {
        TraceError(L"Failed to add the fields to the Error data KVC");
        return false;
    }
    *ppData = data.Detach();
    return true;
}
} // namespace rv::ql
