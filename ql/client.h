// A client as a host sees it: connects to every IPv4 address of a paired machine's node and
// sends it requests. The connection manager does the work; the client keeps the node's data
// and whether it connected.
#pragma once

#include "core/live_object_counter.h"
#include "core/object_impl.h"
#include "platform/zblib/critical_section.h"
#include "ql/ql_object_base.h"
#include "qlmod/communication.h"

namespace rv::ql
{
class CClient : public CObjectImpl<CObjectBase, IClient>, public CQLObjectBase
{
public:
    CClient() = default;
    // Does not disconnect: the connections stay until Disconnect or the manager's Cleanup.
    ~CClient() override = default;

    // Holds the client's lock while it waits for TLS, so that a Disconnect waits for it.
    // Refused (HRESULT_ALREADY_STARTED, nothing changes) while the client holds connections.
    HRESULT Connect(IConnectionCallback* pCallback) override;
    // Closes the client's own connections; the host's sinks they held are let go of after
    // the client's lock, so a sink's destructor may call back into the component.
    HRESULT Disconnect() override;
    // Takes no lock: several host threads may send at once, also while a Connect waits.
    HRESULT SendData(zbLib::IMemory* pInput, zbLib::IMemory** ppSyncOutput) override;
    IObjectOwner* GetOwner() override { return CObjectBase::GetOwner(); }
    void SetOwner(IObjectOwner* owner) override { CObjectBase::SetOwner(owner); }
    void SetOwnerAndNotify(IObjectOwner* owner) override { CObjectBase::SetOwnerAndNotify(owner); }

private:
    CLiveObjectCounter<CClient> m_liveCounter;
    zbLib::CCriticalSection m_lock;
};
} // namespace rv::ql
