// The communication manager as a host sees it: brings the process's connection manager up
// and down, and makes servers and clients for network nodes. Several may exist; they share
// the one connection manager. Each that initialized it counts as one use of it: the Cleanup
// of any of them ends every connection, while releasing one ends them only when it was the
// last use.
#pragma once

#include "core/live_object_counter.h"
#include "core/object_impl.h"
#include "platform/zblib/critical_section.h"
#include "qlmod/communication.h"

namespace rv::ql
{
class CConnectionManager;

class CCommunicationManager : public CObjectImpl<CObjectBase, ICommunicationManager>
{
public:
    CCommunicationManager();
    // Gives up this object's use of the connection manager (the last use cleans it up),
    // then lets go of it.
    ~CCommunicationManager() override;

    // A second Initialize brings a connection manager that was cleaned up meanwhile up again,
    // and reports S_OK without doing anything while it is still up.
    HRESULT Initialize() override;
    HRESULT Cleanup() override;
    HRESULT CreateServer(INetworkNode* pNetworkNode, zbLib::KVC* pConfiguration, IServer** ppServer) override;
    HRESULT CreateClient(INetworkNode* pNetworkNode, zbLib::KVC* pConfiguration, IClient** ppClient) override;
    HRESULT RefreshAdapters(DWORD reserved1, DWORD reserved2) override;
    IObjectOwner* GetOwner() override { return CObjectBase::GetOwner(); }
    void SetOwner(IObjectOwner* owner) override { CObjectBase::SetOwner(owner); }
    void SetOwnerAndNotify(IObjectOwner* owner) override { CObjectBase::SetOwnerAndNotify(owner); }

private:
    // A new server or client (TObject) for the node, refused when the node has a connection
    // registered already.
    template <class TObject, class TInterface>
    HRESULT CreateQLObject(INetworkNode* pNetworkNode, zbLib::KVC* pConfiguration, TInterface** ppOut,
                           bool bServer);

    CLiveObjectCounter<CCommunicationManager> m_liveCounter;
    zbLib::CCriticalSection m_lock;
    SmartPtr<CConnectionManager> m_pConnectionManager;
    // This object holds one use of the connection manager (a successful Initialize, until
    // Cleanup or release).
    bool m_inUse = false;
};
} // namespace rv::ql
