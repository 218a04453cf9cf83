// qlhost send's connection callback: takes the answers to marked asynchronous requests as
// the peer sends them back, writes each as it comes, and wakes the main thread when all of
// them came or the connection ended.
#pragma once

#include "host_object.h"
#include "host_output.h"
#include "qlmod/communication.h"

#include <atomic>
#include <mutex>
#include <string>

namespace qlhost
{
class CSendSink final : public CHostObject<IConnectionCallback>
{
public:
    // Waits for `expected` answers. One reference for the caller; NULL without memory or an event.
    static CSendSink* Create(COutput& output, bool json, uint64_t expected);

    HRESULT OnAuthenticationComplete(INetworkAddress* pNetworkAddress, zbLib::KVC* pAuthnData) override;
    HRESULT OnError(zbLib::KVC* pErrorData) override;
    HRESULT OnData(INetworkAddress* pNetworkAddress, zbLib::IMemory* pInput,
                   zbLib::IMemory** ppOutput) override;

    // Readable once every answer came or the connection ended.
    int DoneEvent() const { return m_done; }
    uint64_t Answers() const { return m_answers.load(); }
    uint64_t FailedAnswers() const { return m_failed.load(); }
    // The reason the connection ended, empty while it is up.
    std::string Ended();

private:
    CSendSink(COutput& output, bool json, uint64_t expected, int done);
    ~CSendSink() override;
    void Wake();

    COutput& m_output;
    const bool m_json;
    const uint64_t m_expected;
    const int m_done;
    std::atomic<uint64_t> m_answers{0};
    std::atomic<uint64_t> m_failed{0};
    std::mutex m_lock;
    std::string m_ended;
};
} // namespace qlhost
