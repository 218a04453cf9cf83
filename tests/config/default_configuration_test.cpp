// The default configuration: its parameters per crypto type as configuration 1 is
// created, the stored values winning when it is loaded, and a configuration 1 that
// lacks a parameter.
#include "config/default_configuration.h"
#include "config/default_parameter.h"
#include "tests/config/config_test_support.h"
#include "tests/support/live_object_fixture.h"

#include <gtest/gtest.h>

#include <optional>

namespace
{
using qltest::ConfigurationPath;
using qltest::GetManager;
using qltest::kError;
using qltest::kWarning;
using rv::SmartPtr;
using rv::ql::CDefaultConfiguration;
using rv::ql::IConfiguration;
using rv::ql::IConfigurationManager;
using zbLib::KvcType;

class DefaultConfigurationTest : public qltest::CLiveObjectFixture
{
protected:
    void SetCryptoType(DWORD value)
    {
        ASSERT_TRUE(m_store.PutDword(rv::ql::kConfigurationBasePath, rv::ql::kCryptoTypeValue, value));
    }

    // What a host's first run does: load all (nothing there), then create configuration 1.
    void CreateDefaultConfiguration()
    {
        SmartPtr<IConfigurationManager> manager = GetManager();
        manager->LoadConfiguration(rv::ql::eConfig_All);
        SmartPtr<IConfiguration> configuration;
        ASSERT_EQ(S_OK, manager->CreateConfiguration(rv::ql::eConfig_Default, configuration.GetAddressOf()));
    }

    HRESULT LoadAll()
    {
        SmartPtr<IConfigurationManager> manager = GetManager();
        return manager->LoadConfiguration(rv::ql::eConfig_All);
    }

    qltest::CStoreAccess m_store;
};

struct CryptoCase
{
    const char* name;
    std::optional<DWORD> stored;
    DWORD keySize;
    BYTE digest;
    BYTE sslMethod;
    DWORD effective;
};

class DefaultsPerCryptoType : public DefaultConfigurationTest,
                              public ::testing::WithParamInterface<CryptoCase>
{
};

TEST_P(DefaultsPerCryptoType, CreateWritesTheDefaultsOfTheType)
{
    const CryptoCase& c = GetParam();
    if (c.stored)
        SetCryptoType(*c.stored);
    CreateDefaultConfiguration();
    SmartPtr<zbLib::KVC> stored = m_store.ConfigurationCollection(rv::ql::eConfig_Default);
    ASSERT_TRUE(stored);
    DWORD keySize = 0;
    BYTE digest = 0;
    BYTE method = 0;
    EXPECT_TRUE(stored->GetDWORD(rv::ql::eParam_KeySize, &keySize));
    EXPECT_TRUE(stored->GetByte(rv::ql::eParam_DigestAlgorithmType, &digest));
    EXPECT_TRUE(stored->GetByte(rv::ql::eParam_SSLMethodType, &method));
    EXPECT_EQ(c.keySize, keySize);
    EXPECT_EQ(c.digest, digest);
    EXPECT_EQ(c.sslMethod, method);

    CDefaultConfiguration& defaults = CDefaultConfiguration::GetInstance();
    EXPECT_EQ(c.keySize, defaults.GetKeySize());
    EXPECT_EQ(c.digest, defaults.GetDigestType());
    EXPECT_EQ(c.sslMethod, defaults.GetSSLMethod());
    EXPECT_EQ(c.effective, defaults.GetCryptoType());
    EXPECT_EQ(c.stored == 1u, m_trace->Contains("CryptoType 1", kWarning));
    // Without the value (or its key) the type falls back to 2 after an error line.
    EXPECT_EQ(!c.stored,
              m_trace->Contains("Failed to get the default crypto type value from zbsettings", kError) ||
                  m_trace->Contains("Failed to get the settings key from zbsettings", kError));

    // Loading it back in a new manager gives the same parameters.
    ASSERT_EQ(S_OK, LoadAll());
    EXPECT_EQ(c.keySize, defaults.GetKeySize());
    EXPECT_EQ(c.effective, defaults.GetCryptoType());
}

INSTANTIATE_TEST_SUITE_P(Types, DefaultsPerCryptoType,
                         ::testing::Values(CryptoCase{"Missing", std::nullopt, 1024, 2, 1, 2},
                                           CryptoCase{"Zero", 0u, 1024, 2, 1, 2},
                                           // 512-bit keys and MD5 are not made any more.
                                           CryptoCase{"Legacy", 1u, 1024, 2, 1, 2},
                                           CryptoCase{"Standard", 2u, 1024, 2, 1, 2},
                                           CryptoCase{"Strong", 3u, 2048, 3, 2, 3},
                                           CryptoCase{"Seven", 7u, 1024, 2, 1, 2},
                                           CryptoCase{"AllOnes", 0xFFFFFFFFu, 1024, 2, 1, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every parameter, with the type it is stored as and its value (CryptoType 2).
struct ParameterRow
{
    DWORD id;
    KvcType type;
    uint64_t value;
    const char* loadName; // as the failed load names it
};

const ParameterRow kParameters[] = {
    {rv::ql::eParam_KeyAlgorithmType, KvcType::Byte, 1, "key algorithm type"},
    {rv::ql::eParam_KeySize, KvcType::Dword, 1024, "key size"},
    {rv::ql::eParam_DigestAlgorithmType, KvcType::Byte, 2, "digest algorithm type"},
    {rv::ql::eParam_CertValidityPeriod, KvcType::Word, 10, "cert validity period"},
    {rv::ql::eParam_SSLMethodType, KvcType::Byte, 1, "SSL method type"},
    {rv::ql::eParam_SSLCachingMode, KvcType::Bool, 1, "SSL session caching mode"},
    {rv::ql::eParam_SSLSessionCacheSize, KvcType::Int, 30, "SSL session cache size"},
    {rv::ql::eParam_SSLSessionCacheTimeout, KvcType::Int, 7200, "SSL session cache timeout"},
    {rv::ql::eParam_SyncConnectTimeoutTCP, KvcType::Dword, 5000, "Sync connect timeout - TCP"},
    {rv::ql::eParam_SyncConnectTimeoutSSL, KvcType::Dword, 30000, "Sync connect timeout - SSL"},
    {rv::ql::eParam_SyncCallTimeout, KvcType::Dword, 45000, "Sync call timeout"},
    {rv::ql::eParam_IdleConnectionTimeout, KvcType::Dword, 180000, "Idle connection timeout"},
    {rv::ql::eParam_KeepAliveTime, KvcType::Dword, 30000, "Keep Alive time"},
    {rv::ql::eParam_KeepAliveInterval, KvcType::Dword, 5000, "Keep Alive interval"},
};

uint64_t ValueOf(zbLib::KVC* kvc, DWORD id, KvcType type)
{
    switch (type)
    {
    case KvcType::Byte:
    {
        BYTE v = 0;
        return kvc->GetByte(id, &v) ? v : ~0ull;
    }
    case KvcType::Word:
    {
        WORD v = 0;
        return kvc->GetWord(id, &v) ? v : ~0ull;
    }
    case KvcType::Dword:
    {
        DWORD v = 0;
        return kvc->GetDWORD(id, &v) ? v : ~0ull;
    }
    case KvcType::Int:
    {
        INT v = 0;
        return kvc->GetInt(id, &v) ? static_cast<uint64_t>(v) : ~0ull;
    }
    case KvcType::Bool:
    {
        bool v = false;
        return kvc->GetBool(id, &v) ? (v ? 1 : 0) : ~0ull;
    }
    default:
        return ~0ull;
    }
}

// The fields through the getters, in the order of kParameters.
std::vector<uint64_t> Fields()
{
    CDefaultConfiguration& d = CDefaultConfiguration::GetInstance();
    return {d.GetKeyAlgorithmType(),
            d.GetKeySize(),
            d.GetDigestType(),
            d.GetCertValidity(),
            d.GetSSLMethod(),
            d.GetSessionCaching() ? 1u : 0u,
            static_cast<uint64_t>(d.GetSessionCacheSize()),
            static_cast<uint64_t>(d.GetSessionCacheTimeout()),
            d.GetTCPConnectTimeout(),
            d.GetSSLConnectTimeout(),
            d.GetSyncCallTimeout(),
            d.GetIdleConnectionTimeout(),
            d.GetKeepAliveTime(),
            d.GetKeepAliveInterval()};
}

TEST_F(DefaultConfigurationTest, CreateStoresEveryParameterWithItsType)
{
    CreateDefaultConfiguration();
    SmartPtr<zbLib::KVC> stored = m_store.ConfigurationCollection(rv::ql::eConfig_Default);
    ASSERT_TRUE(stored);
    EXPECT_EQ(std::size(kParameters), stored->GetCount());
    EXPECT_FALSE(stored->Exists(4));
    for (const ParameterRow& row : kParameters)
    {
        EXPECT_EQ(static_cast<DWORD>(row.type), stored->GetValueType(row.id)) << row.id;
        EXPECT_EQ(row.value, ValueOf(stored.Get(), row.id, row.type)) << row.id;
    }
    const std::vector<uint64_t> fields = Fields();
    for (size_t j = 0; j < std::size(kParameters); ++j)
        EXPECT_EQ(kParameters[j].value, fields[j]) << kParameters[j].id;
}

TEST_F(DefaultConfigurationTest, StoredValuesWinOverTheCryptoType)
{
    CreateDefaultConfiguration();
    // A configuration 1 written with other values (an older installation's 512-bit keys).
    SmartPtr<zbLib::KVC> stored = m_store.ConfigurationCollection(rv::ql::eConfig_Default);
    ASSERT_TRUE(stored);
    stored->SetDWORD(rv::ql::eParam_KeySize, 512);
    stored->SetByte(rv::ql::eParam_DigestAlgorithmType, 1);
    stored->SetDWORD(rv::ql::eParam_KeepAliveTime, 1234);
    ASSERT_TRUE(m_store.PutConfiguration(rv::ql::eConfig_Default, stored.Get()));
    const auto before = m_store.ConfigurationData(rv::ql::eConfig_Default);
    SetCryptoType(3);

    ASSERT_EQ(S_OK, LoadAll());
    CDefaultConfiguration& d = CDefaultConfiguration::GetInstance();
    EXPECT_EQ(512u, d.GetKeySize());
    EXPECT_EQ(1, d.GetDigestType());
    EXPECT_EQ(1, d.GetSSLMethod());
    EXPECT_EQ(1234u, d.GetKeepAliveTime());
    EXPECT_EQ(3u, d.GetCryptoType()) << "only the crypto type itself follows the setting";

    // Creating configuration 1 again hands out the stored one: no default replaces it.
    SmartPtr<IConfigurationManager> manager = GetManager();
    ASSERT_EQ(S_OK, manager->LoadConfiguration(rv::ql::eConfig_All));
    SmartPtr<IConfiguration> configuration;
    ASSERT_EQ(S_OK, manager->CreateConfiguration(rv::ql::eConfig_Default, configuration.GetAddressOf()));
    EXPECT_EQ(before, m_store.ConfigurationData(rv::ql::eConfig_Default));
}

TEST_F(DefaultConfigurationTest, AMissingOrMistypedParameterFailsTheLoad)
{
    CreateDefaultConfiguration();
    SmartPtr<zbLib::KVC> complete = m_store.ConfigurationCollection(rv::ql::eConfig_Default);
    ASSERT_TRUE(complete);
    for (size_t i = 0; i < std::size(kParameters); ++i)
    {
        const ParameterRow& row = kParameters[i];
        for (bool mistyped : {false, true})
        {
            SmartPtr<zbLib::KVC> broken = qltest::NewCollection();
            ASSERT_TRUE(broken->CopyFrom(complete.Get(), true));
            broken->Remove(row.id);
            if (mistyped)
                broken->SetQword(row.id, row.value);
            ASSERT_TRUE(m_store.PutConfiguration(rv::ql::eConfig_Default, broken.Get()));
            m_trace->Clear();
            EXPECT_EQ(E_FAIL, LoadAll()) << row.id;
            EXPECT_TRUE(m_trace->Contains(std::string("Failed to get the default ") + row.loadName, kError))
                << row.loadName;
            // Parameters before the bad one were read; it and those after it stay as reset
            // left them (0, caching on).
            const std::vector<uint64_t> fields = Fields();
            for (size_t j = 0; j < std::size(kParameters); ++j)
            {
                const uint64_t reset = kParameters[j].id == rv::ql::eParam_SSLCachingMode ? 1 : 0;
                EXPECT_EQ(j < i ? kParameters[j].value : reset, fields[j])
                    << "bad " << row.id << (mistyped ? " (mistyped)" : " (missing)") << ", field "
                    << kParameters[j].id;
            }
        }
    }
}

TEST(DefaultConfigurationChild, Run)
{
    if (qltest::ChildAction() != "getters-before-use")
        GTEST_SKIP() << "runs only as the child process of its test";
    CDefaultConfiguration& d = CDefaultConfiguration::GetInstance();
    EXPECT_EQ(0u, d.GetKeySize());
    EXPECT_EQ(0, d.GetDigestType());
    EXPECT_EQ(0, d.GetSSLMethod());
    EXPECT_FALSE(d.GetSessionCaching());
    EXPECT_EQ(0, d.GetSessionCacheSize());
    EXPECT_EQ(0u, d.GetCryptoType());
    EXPECT_EQ(0u, d.GetSyncCallTimeout());
}

TEST_F(DefaultConfigurationTest, GettersGiveZeroBeforeAnyCreateOrLoad)
{
    EXPECT_EQ(0, qltest::RunChild("getters-before-use", "DefaultConfigurationChild.Run"));
}
} // namespace
