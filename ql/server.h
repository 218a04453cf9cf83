// A server as a host sees it: listens on every IPv4 address of the local node and sends
// requests to the peers that connected to it. The connection manager does the work; the
// server keeps the node's data and whether it was started.
#pragma once

#include "core/live_object_counter.h"
#include "core/object_impl.h"
#include "platform/zblib/critical_section.h"
#include "ql/ql_object_base.h"
#include "qlmod/communication.h"

namespace rv::ql
{
class CServer : public CObjectImpl<CObjectBase, IServer>, public CQLObjectBase
{
public:
    CServer() = default;
    // Does not stop: what the server registered stays until Stop or the manager's Cleanup.
    ~CServer() override = default;

    // Refused (HRESULT_ALREADY_STARTED, nothing changes) while the server listens.
    HRESULT Start(IConnectionCallback* pCallback) override;
    // Closes the server's own listeners; the host's sinks they held are let go of after the
    // server's lock, so a sink's destructor may call back into the component.
    HRESULT Stop() override;
    // Takes no lock: several host threads may send at once.
    HRESULT SendData(INetworkAddress* pClientAddress, zbLib::IMemory* pInput,
                     zbLib::IMemory** ppSyncOutput) override;
    IObjectOwner* GetOwner() override { return CObjectBase::GetOwner(); }
    void SetOwner(IObjectOwner* owner) override { CObjectBase::SetOwner(owner); }
    void SetOwnerAndNotify(IObjectOwner* owner) override { CObjectBase::SetOwnerAndNotify(owner); }

private:
    CLiveObjectCounter<CServer> m_liveCounter;
    zbLib::CCriticalSection m_lock;
};
} // namespace rv::ql
