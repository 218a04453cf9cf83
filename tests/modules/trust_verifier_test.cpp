#include "qlmod/trust_verifier.h"
#include "tests/modules/module_fixture.h"

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
using namespace zbVrTrst;

class TrustVerifier : public qltest::CModuleFixture
{
protected:
    TrustVerifier() : CModuleFixture("zbVrTrst.dll", false) {}

    void SetUp() override
    {
        CModuleFixture::SetUp();
        m_verifier = Create<ITrustVerifier>(CLSID_TrustVerifier);
        ASSERT_EQ(BRX_S_OK, m_verification.QueryFrom(m_verifier.Get()));
        m_file = m_dir.File("module.dll");
        std::filesystem::copy_file(qltest::OutDir() + "/zbVrTrst.dll", m_file);
        chmod(m_file.c_str(), 0755);
    }
    void TearDown() override
    {
        m_verification.SmartPtrRelease();
        m_verifier.SmartPtrRelease();
        CModuleFixture::TearDown();
    }
    DWORD Verify(const std::string& path)
    {
        return m_verification->Verify(zbLib::Utf8ToWide(path).c_str(), TRUST_POLICY_FILE);
    }

    rv::SmartPtr<ITrustVerifier> m_verifier;
    rv::SmartPtr<ITrustVerification> m_verification;
    qltest::CTempDir m_dir;
    std::string m_file;
};

TEST_F(TrustVerifier, SpeaksOnlyVersionOne)
{
    EXPECT_EQ(TRUST_VERSION_1, m_verification->QueryVersion(TRUST_VERSION_1));
    EXPECT_NE(2u, m_verification->QueryVersion(2));
    EXPECT_EQ(BRX_S_OK, m_verifier->Initialize(TRUST_VERSION_1));
}

TEST_F(TrustVerifier, VerdictsFollowTheFileRule)
{
    EXPECT_EQ(TRUST_ACCEPTED, Verify(m_file));
    EXPECT_EQ(TRUST_UNVERIFIABLE, m_verification->Verify(zbLib::Utf8ToWide(m_file).c_str(), 1))
        << "unknown policy";
    EXPECT_EQ(TRUST_UNVERIFIABLE, Verify(m_dir.File("missing.dll")));
    EXPECT_EQ(2u, m_verification->GetLastVerifyError()) << "file not found";
    EXPECT_EQ(TRUST_REFUSED, Verify(m_dir.Path())) << "a directory is not a module file";

    // A link in a world-writable directory could be swapped after the check.
    qltest::CTempDir open;
    chmod(open.Path().c_str(), 0777);
    ASSERT_EQ(0, symlink(m_file.c_str(), open.File("link.dll").c_str()));
    EXPECT_EQ(TRUST_REFUSED, Verify(open.File("link.dll")));
    chmod(open.Path().c_str(), 0700);

    chmod(m_file.c_str(), 0775);
    EXPECT_EQ(TRUST_REFUSED, Verify(m_file));
    EXPECT_EQ(5u, m_verification->GetLastVerifyError()) << "access denied";
}
} // namespace
