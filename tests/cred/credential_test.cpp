#include "cred/credential.h"
#include "cred/credential_key.h"
#include "tests/cred/cred_test_support.h"

#include <gtest/gtest.h>

namespace
{
using namespace credtest;
using namespace rv::ql::cred;

rv::SmartPtr<ICredential> NewCredential()
{
    rv::SmartPtr<ICredential> credential;
    EXPECT_TRUE(CCredential::CreateInstance(credential.GetAddressOf()));
    return credential;
}

CCredential* Impl(ICredential* credential)
{
    return static_cast<CCredential*>(credential);
}

using CredentialTest = CCredFixture;

TEST_F(CredentialTest, NoCollectionBeforeInitialize)
{
    auto credential = NewCredential();
    rv::SmartPtr<zbLib::KVC> data;
    EXPECT_EQ(E_POINTER, credential->GetData(data.GetAddressOf()));
    EXPECT_TRUE(m_trace->Contains("Internal KVC is NULL and not initialized", qltest::kError));
    EXPECT_FALSE(data);
}

TEST_F(CredentialTest, InitializeGivesOneEmptyCollectionAndKeepsIt)
{
    auto credential = NewCredential();
    ASSERT_EQ(S_OK, Impl(credential.Get())->Initialize());
    rv::SmartPtr<zbLib::KVC> first;
    ASSERT_EQ(S_OK, credential->GetData(first.GetAddressOf()));
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->IsEmpty());
    ASSERT_TRUE(first->SetByte(eCred_MachineID, 1));

    EXPECT_EQ(S_OK, Impl(credential.Get())->Initialize());
    rv::SmartPtr<zbLib::KVC> second;
    ASSERT_EQ(S_OK, credential->GetData(second.GetAddressOf()));
    EXPECT_EQ(first.Get(), second.Get());
    EXPECT_TRUE(second->Exists(eCred_MachineID));
}

TEST_F(CredentialTest, SetDataSharesTheCallersCollection)
{
    auto credential = NewCredential();
    rv::SmartPtr<zbLib::KVC> mine;
    ASSERT_TRUE(BRX_SUCCEEDED(zbLib::CreateKVC(mine.GetAddressOf())));
    ASSERT_EQ(S_OK, credential->SetData(mine.Get()));

    rv::SmartPtr<zbLib::KVC> seen;
    ASSERT_EQ(S_OK, credential->GetData(seen.GetAddressOf()));
    EXPECT_EQ(mine.Get(), seen.Get());
    ASSERT_TRUE(mine->SetDWORD(eCred_Cert, 7));
    EXPECT_TRUE(seen->Exists(eCred_Cert));

    // NULL is refused and the collection stays.
    EXPECT_EQ(E_INVALIDARG, credential->SetData(nullptr));
    EXPECT_TRUE(m_trace->Contains("KVC is NULL", qltest::kError));
    rv::SmartPtr<zbLib::KVC> again;
    ASSERT_EQ(S_OK, credential->GetData(again.GetAddressOf()));
    EXPECT_EQ(mine.Get(), again.Get());
}

TEST_F(CredentialTest, CollectionOutlivesTheCredential)
{
    rv::SmartPtr<zbLib::KVC> data;
    {
        auto credential = NewCredential();
        ASSERT_EQ(S_OK, Impl(credential.Get())->Initialize());
        ASSERT_EQ(S_OK, credential->GetData(data.GetAddressOf()));
    }
    EXPECT_TRUE(data->SetByte(1, 2));
}

TEST_F(CredentialTest, AnswersItsInterfaceAndIBrxBase)
{
    auto credential = NewCredential();
    rv::SmartPtr<ICredential> again;
    EXPECT_EQ(BRX_S_OK, again.QueryFrom(credential.Get()));
    EXPECT_EQ(credential.Get(), again.Get());
    rv::SmartPtr<IBrxBase> base;
    EXPECT_EQ(BRX_S_OK, base.QueryFrom(credential.Get(), IBrxBase::IID));
    rv::SmartPtr<IAsymKey> other;
    EXPECT_EQ(BRX_E_NOINTERFACE, other.QueryFrom(credential.Get()));
}

} // namespace
