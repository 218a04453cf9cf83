// The connections of peers that are no longer trusted. Trust is taken away in the store,
// possibly by another process (qlctl untrust beside a running host); a new connection of such
// a peer is refused by the handshake's own look-up, and the connections it already has are
// found here, on the network-event thread, at most once a second, for that thread to end.
#include "core/trace.h"
#include "cred/auth_trust_check.h"
#include "cred/credential_manager.h"
#include "ql/connection_context.h"
#include "ql/connection_manager.h"

namespace rv::ql
{
void CConnectionManager::FindConnectionsNoLongerTrusted(ContextList& revoked)
{
    if (!m_pTrustCheck)
    {
        SmartPtr<cred::CCredentialManager> credentials;
        {
            zbLib::CScopedLock guard(m_objectLock);
            credentials = m_pCredentialManager;
        }
        SmartPtr<IBrxBase> base;
        if (!credentials || FAILED(credentials->GetStore(cred::eStore_AuthTrust, base.GetAddressOf())) ||
            !base || BRX_FAILED(m_pTrustCheck.QueryFrom(base.Get())) || !m_pTrustCheck)
        {
            TraceError(L"Failed to get the trust list to check the connected peers against");
            return;
        }
    }
    QWORD version = 0;
    HRESULT hr = m_pTrustCheck->GetListVersion(&version);
    if (FAILED(hr))
    {
        // The peers are looked at again once the list reads; a new connection is refused
        // meanwhile, since no peer counts as trusted while the list cannot be read.
        if (m_trustCheckFailure != hr)
            TraceWarning(L"Cannot read the trust list to check the connected peers: 0x%08X", hr);
        m_trustCheckFailure = hr;
        return;
    }
    m_trustCheckFailure = S_OK;
    if (m_trustVersionKnown && version == m_trustVersion)
        return;

    ContextList authenticated;
    ZBTRY
    {
        for (bool server : {false, true})
        {
            CContextMap& map = MapOf(server);
            zbLib::CSharedLock guard(map.lock);
            for (const auto& [address, context] : map.contexts)
                if (context->IsState(CConnectionContext::eState_SSLConnectionEstablished) &&
                    !context->IsState(CConnectionContext::eState_SocketConnectionClosing))
                    authenticated.push_back(context);
        }
    }
    ZBCATCH
    if (ZBCAUGHT())
        return;

    QWORD checkedAt = version;
    for (const SmartPtr<CConnectionContext>& context : authenticated)
    {
        const SmartPtr<zbLib::IMemory> machineID = context->GetMachineID();
        const SmartPtr<zbLib::IMemory> certHash = context->GetCertHash();
        hr = m_pTrustCheck->IsStillTrusted(machineID.Get(), certHash.Get(), &checkedAt);
        if (FAILED(hr))
        {
            TraceWarning(L"Cannot read the trust list to check the connected peers: 0x%08X", hr);
            m_trustCheckFailure = hr;
            return;
        }
        if (hr == S_OK)
            continue;
        TraceWarning(L"The peer at %ls is no longer a trusted machine: its connection is ended",
                     CConnectionContext::IPAddressText(context->GetIPAddress().Get()));
        revoked.push_back(context);
    }
    // A change committed while the peers were looked at is looked at on the next pass.
    m_trustVersion = version;
    m_trustVersionKnown = true;
}
} // namespace rv::ql
