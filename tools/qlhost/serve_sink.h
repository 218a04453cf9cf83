// qlhost serve's connection callback: writes a line for each authentication, refusal, ended
// connection and request, and answers each request (an echo, or the output of the --exec
// command). A marked asynchronous request is answered with a request of its own back to the
// peer (see async_request.h).
#pragma once

#include "command_runner.h"
#include "host_object.h"
#include "host_output.h"
#include "qlmod/communication.h"
#include "qlmod/smart_ptr.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace qlhost
{
class CServeSink final : public CHostObject<IConnectionCallback>
{
public:
    // runner NULL: requests are echoed. One reference for the caller.
    static CServeSink* Create(COutput& output, bool json, const CCommandRunner* runner);

    HRESULT OnAuthenticationComplete(INetworkAddress* pNetworkAddress, zbLib::KVC* pAuthnData) override;
    HRESULT OnError(zbLib::KVC* pErrorData) override;
    HRESULT OnData(INetworkAddress* pNetworkAddress, zbLib::IMemory* pInput,
                   zbLib::IMemory** ppOutput) override;

    // The server that sends asynchronous answers back; NULL lets go of it.
    void SetServer(IServer* server);

private:
    CServeSink(COutput& output, bool json, const CCommandRunner* runner);
    ~CServeSink() override;
    // The answer to one request; a failure goes back as the response's result.
    HRESULT Answer(const std::string& input, std::string& output, std::string& error);

    COutput& m_output;
    const bool m_json;
    const CCommandRunner* m_runner;
    std::mutex m_lock;
    IServer* m_server = nullptr;
    // The connections that authenticated, by the address object each one's callbacks carry
    // (held, so that a pointer is never reused while it is in the set).
    std::map<INetworkAddress*, rv::SmartPtr<INetworkAddress>> m_authenticated;
};
} // namespace qlhost
