// What the store tests share: a configuration manager in memory whose saves can be made to
// fail, and a fixture over the real manager and settings store.
#pragma once

#include "config/configuration_key.h"
#include "core/object_impl.h"
#include "qlmod/configuration.h"
#include "tests/config/config_test_support.h"
#include "tests/support/live_object_fixture.h"

#include <map>
#include <memory>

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
} // namespace storetest
