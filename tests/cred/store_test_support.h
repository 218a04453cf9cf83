// What the store tests share: a configuration manager in memory whose saves can be made to
// fail, a fixture over the real manager and settings store, and child processes that change
// one store at the same moment.
#pragma once

#include "config/configuration_key.h"
#include "core/object_impl.h"
#include "qlmod/configuration.h"
#include "tests/config/config_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/live_object_fixture.h"

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace storetest
{
// One configuration in memory; its Save fails (with 2, as a failed value write does)
// while *failing is set.
class CMemoryConfiguration : public rv::CObjectImpl<rv::CObjectBase, rv::ql::IConfiguration>
{
public:
    explicit CMemoryConfiguration(const bool* failing) : m_failing(failing)
    {
        zbLib::CreateKVC(m_kvc.GetAddressOf());
    }
    HRESULT Save(DWORD) override
    {
        if (*m_failing)
            return 2;
        ++saves;
        return 0;
    }
    HRESULT Load(DWORD) override { return 0; }
    HRESULT Reserved5() override { return 0; }
    HRESULT GetData(zbLib::KVC** out) override
    {
        *out = m_kvc.Get();
        m_kvc->AddRef();
        return S_OK;
    }
    HRESULT SetData(zbLib::KVC* data) override
    {
        m_kvc = data;
        return S_OK;
    }
    IObjectOwner* GetOwner() override { return CObjectBase::GetOwner(); }
    void SetOwner(IObjectOwner* owner) override { CObjectBase::SetOwner(owner); }
    void SetOwnerAndNotify(IObjectOwner* owner) override { CObjectBase::SetOwnerAndNotify(owner); }

    int saves = 0;

private:
    const bool* m_failing;
    rv::SmartPtr<zbLib::KVC> m_kvc;
};

// A configuration manager in memory: everything succeeds but what fails while failing is set.
class CMemoryConfigurationManager : public rv::CObjectImpl<rv::CObjectBase, rv::ql::IConfigurationManager>
{
public:
    HRESULT LoadConfiguration(DWORD) override { return S_OK; }
    HRESULT CreateConfiguration(DWORD key, rv::ql::IConfiguration** out) override
    {
        auto& slot = m_configurations[key];
        if (!slot)
            slot.Attach(Make());
        *out = slot.Get();
        slot->AddRef();
        return S_OK;
    }
    HRESULT GetConfiguration(DWORD key, rv::ql::IConfiguration** out) override
    {
        *out = nullptr;
        auto it = m_configurations.find(key);
        if (it == m_configurations.end())
            return rv::ql::HRESULT_CONFIG_NOT_STORED;
        *out = it->second.Get();
        (*out)->AddRef();
        return S_OK;
    }
    HRESULT DeleteConfiguration(DWORD key) override
    {
        if (failing)
            return E_FAIL;
        return m_configurations.erase(key) != 0 ? S_OK : E_FAIL;
    }
    bool Holds(DWORD key) const { return m_configurations.count(key) != 0; }

    bool failing = false;

private:
    CMemoryConfiguration* Make()
    {
        auto configuration = std::make_unique<CMemoryConfiguration>(&failing);
        configuration->AddRef();
        return configuration.release();
    }
    std::map<DWORD, rv::SmartPtr<CMemoryConfiguration>> m_configurations;
};

inline rv::SmartPtr<CMemoryConfigurationManager> NewMemoryManager()
{
    auto manager = std::make_unique<CMemoryConfigurationManager>();
    rv::SmartPtr<CMemoryConfigurationManager> held(manager.release());
    return held;
}

// Runs this test program once per action, all at the same moment: each child (the test named,
// with the action in QLCONFIG_CHILD_ACTION) says it is ready, and all are told to go together.
// Gives their exit statuses in order (0 when every check of the child held).
inline std::vector<int> RunAtOnce(const std::vector<std::string>& actions, const std::string& test)
{
    std::vector<std::unique_ptr<qltest::CChildProcess>> children;
    std::vector<int> statuses(actions.size(), -1);
    for (const std::string& action : actions)
    {
        children.push_back(std::make_unique<qltest::CChildProcess>());
        if (!children.back()->Start(test, {{"QLCONFIG_CHILD_ACTION", action}}))
            return statuses;
    }
    for (auto& child : children)
    {
        std::string line;
        if (!child->ReadLine(line) || line != "ready")
            return statuses;
    }
    for (auto& child : children)
        child->WriteLine("go");
    for (size_t i = 0; i < children.size(); ++i)
        statuses[i] = children[i]->Wait();
    return statuses;
}

// The child's side of RunAtOnce: says it is ready and waits to be told to go.
inline bool WaitForGo()
{
    qltest::CChildChannel channel;
    std::string line;
    return channel.Open() && channel.WriteLine("ready") && channel.ReadLine(line) && line == "go";
}

// The numbers of an action "name:first:count".
inline bool ParseRange(const std::string& action, const std::string& name, int* first, int* count)
{
    if (action.rfind(name + ":", 0) != 0)
        return false;
    return std::sscanf(action.c_str() + name.size() + 1, "%d:%d", first, count) == 2;
}
} // namespace storetest
