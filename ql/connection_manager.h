// The process-wide owner of the connection layer. Connection contexts reach their host's
// sinks through it: a context builds the callback's data, and the manager queues the call
// on that context's callback queue, so that sinks run on pool threads one call at a time
// per connection, never on the thread that drives the connection's I/O.
//
// Here only that part: the singleton and the queueing of authentication and error
// callbacks. Initialisation, the context maps, the network-event thread, the pool and the
// sends come with the rest of the manager.
#pragma once

#include "core/module_statics.h"
#include "core/object_impl.h"
#include "core/singleton.h"
#include "core/work_item.h"
#include "qlmod/connection_callback.h"

#include <atomic>
#include <memory>

namespace rv::ql
{
class CConnectionContext;

// The manager's own identifier; it has no operations of its own beyond IBrxBase.
struct IConnectionManager : IBrxBase
{
    static constexpr GUID IID = win::MakeGuid("6B662D9F-5EA6-4456-9473-D24DAC707A5C");
    using Base = IBrxBase;
};

class CConnectionManager : public CObjectImpl<IBrxBaseSingletonImpl<CConnectionManager>, IConnectionManager>
{
public:
    CConnectionManager() = default;
    ~CConnectionManager() override = default;

    static CSingletonSlot& SingletonSlot() { return rv::core::ConnectionManagerSlot(); }

    // While set, no callback is queued any more.
    bool IsShuttingDown() const { return m_shuttingDown.load(); }

    // Queue pContext->HandleAuthCB(pAuthnData, pAddress) on the context's callback queue.
    HRESULT HandleAuthCB(CConnectionContext* pContext, zbLib::KVC* pAuthnData, INetworkAddress* pAddress);
    // Queue pContext->HandleErrorCB(pErrorData) on the context's callback queue.
    HRESULT HandleErrorCB(CConnectionContext* pContext, zbLib::KVC* pErrorData);

    // The tasks of the callback queue. Each holds counted references to what it carries, so
    // that a connection removed meanwhile stays valid until the task has run.
    class CAuthCBTask : public utils::CWorkItem
    {
    public:
        CAuthCBTask(CConnectionContext* pContext, zbLib::KVC* pAuthnData, INetworkAddress* pAddress);
        ~CAuthCBTask() override;
        void Execute(HANDLE hStop) override;
        int GetType() override { return 0; }

    private:
        SmartPtr<CConnectionContext> m_pContext;
        SmartPtr<zbLib::KVC> m_pAuthnData;
        SmartPtr<INetworkAddress> m_pAddress;
    };

    class CErrorCBTask : public utils::CWorkItem
    {
    public:
        CErrorCBTask(CConnectionContext* pContext, zbLib::KVC* pErrorData);
        ~CErrorCBTask() override;
        void Execute(HANDLE hStop) override;
        int GetType() override { return 0; }

    private:
        SmartPtr<CConnectionContext> m_pContext;
        SmartPtr<zbLib::KVC> m_pErrorData;
    };

private:
    // Puts the task on the context's callback queue; the queue owns it from then on.
    HRESULT QueueCallback(CConnectionContext* pContext, std::unique_ptr<utils::CWorkItem> task);

    std::atomic<bool> m_shuttingDown{false};
};
} // namespace rv::ql
