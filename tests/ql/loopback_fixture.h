// A connection manager on loopback with a server sink and a client sink that echo with a
// prefix ("server:", "client:"); the manager goes before the sinks, then the live-object
// check runs.
#pragma once

#include "tests/ql/exchange_test_support.h"
#include "tests/support/live_object_fixture.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace exchangetest
{
// Polls until done() holds; false once ms have passed.
inline bool WaitUntil(const std::function<bool()>& done, DWORD ms = 10000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class CLoopbackFixture : public qltest::CLiveObjectFixture
{
protected:
    // 0: the default pool size.
    virtual int PoolThreads() const { return 0; }

    void SetUp() override
    {
        qltest::CLiveObjectFixture::SetUp();
        m_manager = std::make_unique<CLoopbackManager>(PoolThreads());
        ASSERT_TRUE(m_manager->Ok());
        m_serverSink = CScriptedSink::Create(Echo("server:"));
        m_clientSink = CScriptedSink::Create(Echo("client:"));
    }
    void TearDown() override
    {
        m_manager.reset();
        m_serverSink.SmartPtrRelease();
        m_clientSink.SmartPtrRelease();
        qltest::CLiveObjectFixture::TearDown();
    }

    CConnectionManager& Manager() { return *m_manager->Get(); }
    // Sends from the client: synchronously when output is given, else without waiting.
    HRESULT Sends(CQLObjectBase* client, const std::string& input, Bytes* output)
    {
        SmartPtr<zbLib::IMemory> in = Memory(input);
        SmartPtr<zbLib::IMemory> out;
        const HRESULT hr = Manager().SendClientData(client, in.Get(), output ? out.GetAddressOf() : nullptr);
        if (output != nullptr)
            *output = tlstest::ToBytes(out.Get());
        return hr;
    }

    std::unique_ptr<CLoopbackManager> m_manager;
    SmartPtr<CScriptedSink> m_serverSink;
    SmartPtr<CScriptedSink> m_clientSink;
};
} // namespace exchangetest
