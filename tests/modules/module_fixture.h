// Loads one sibling module from the output directory for a test, through the trusted loader
// the component uses, and checks at teardown that its objects are all gone.
#pragma once

#include "core/trusted_interface_loader.h"
#include "platform/zblib/text_convert.h"
#include "tests/support/live_object_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace qltest
{
class CModuleFixture : public CLiveObjectFixture
{
protected:
    // The trust verifier's own module is loaded plainly: a trusted loader would hold a
    // verifier object of that same module.
    explicit CModuleFixture(const char* module, bool trusted = true)
        : m_module(module), m_loaderOwner(trusted ? std::make_unique<rv::core::TrustedInterfaceLoader>()
                                                  : std::make_unique<rv::core::InterfaceLoader>()),
          m_loader(*m_loaderOwner)
    {
    }

    void SetUp() override
    {
        CLiveObjectFixture::SetUp();
        const std::wstring path = zbLib::Utf8ToWide(OutDir() + "/" + m_module);
        ASSERT_EQ(BRX_S_OK, m_loader.Load(path.c_str())) << m_module;
    }
    void TearDown() override
    {
        EXPECT_EQ(0u, m_loader.ModuleObjectCount()) << "objects of " << m_module << " leaked";
        CLiveObjectFixture::TearDown();
    }

    template <class T> rv::SmartPtr<T> Create(REFCLSID clsid)
    {
        rv::SmartPtr<T> object;
        EXPECT_EQ(BRX_S_OK, m_loader.CreateObject(clsid, T::IID, object.GetVoidAddressOf()));
        return object;
    }

    const char* m_module;
    std::unique_ptr<rv::core::InterfaceLoader> m_loaderOwner;
    rv::core::InterfaceLoader& m_loader;
};
} // namespace qltest
