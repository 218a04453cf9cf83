// Allocation failures during a whole exchange: every failing allocation, OpenSSL's or the C++
// runtime's, must come back as OutOfMemory from the step that hit it, never as another result,
// an exception, a crash or a leak. Runs in a program of its own, since it replaces the
// allocators of the whole process.
#include "platform/srp/srp_client.h"
#include "platform/srp/srp_group_cache.h"
#include "platform/srp/srp_math.h"
#include "platform/srp/srp_server.h"
#include "tests/platform/srp/fault_injection.h"
#include "tests/platform/srp/srp_test_util.h"

#include <gtest/gtest.h>
#include <memory>
#include <openssl/err.h>

namespace srp
{
namespace
{
constexpr std::size_t kGroup = 0; // the smallest, to keep the many runs short

// One whole exchange, step by step, so that nothing but the steps allocates while faults are armed.
class CExchange
{
public:
    // The result of the first step that did not succeed, or Ok.
    SrpResult Run()
    {
        for (int step = 0; step < kSteps; ++step)
        {
            if (SrpResult result = Step(step); result != SrpResult::Ok)
                return result;
        }
        return SrpResult::Ok;
    }

    bool KeysAgree() const { return m_clientKey.size() == kKeySize && m_clientKey == m_serverKey; }

private:
    static constexpr int kSteps = 15;

    SrpResult Step(int step)
    {
        switch (step)
        {
        case 0:
            return m_server.Init(kGroup);
        case 1:
            return m_server.SetUser("alice");
        case 2:
            return m_server.SetPassword("password123");
        case 3:
            return m_server.GenerateSalt(16, m_salt);
        case 4:
            return m_server.ComputeB(m_publicB);
        case 5:
            return m_client.Init(kGroup);
        case 6:
            return m_client.SetUser("alice");
        case 7:
            return m_client.SetPassword("password123");
        case 8:
            return m_client.SetSalt(m_salt);
        case 9:
            return m_client.ComputeA(m_publicA);
        case 10:
            return m_client.ComputeProof(m_publicB, m_m1);
        case 11:
            return m_server.VerifyClientProof(m_publicA, m_m1, m_m2);
        case 12:
            return m_client.VerifyServerProof(m_m2);
        case 13:
            return m_client.GetKey(m_clientKey);
        default:
            return m_server.GetKey(m_serverKey);
        }
    }

    CSrpServer m_server;
    CSrpClient m_client;
    std::vector<uint8_t> m_salt;
    std::vector<uint8_t> m_publicA;
    std::vector<uint8_t> m_publicB;
    std::vector<uint8_t> m_m1;
    std::vector<uint8_t> m_m2;
    std::vector<uint8_t> m_clientKey;
    std::vector<uint8_t> m_serverKey;
};

TEST(SrpFaultTest, EveryFailedAllocationIsReportedAsOutOfMemory)
{
    ASSERT_TRUE(test::FaultHooksInstalled()) << "OpenSSL allocated before the test could hook its allocator";
    // OpenSSL's one-time set-up (random generators, digest fetch) is done outside the faults.
    {
        CExchange warmUp;
        ASSERT_EQ(warmUp.Run(), SrpResult::Ok);
        ASSERT_TRUE(warmUp.KeysAgree());
    }

    bool sawOutOfMemory = false;
    for (long failAt = 1;; ++failAt)
    {
        SCOPED_TRACE("allocation " + std::to_string(failAt));
        // The group's numbers are loaded again, so that their loading meets the faults too.
        ReleaseSharedGroupNumbers();
        auto exchange = std::make_unique<CExchange>();
        test::ArmFault(failAt);
        const SrpResult result = exchange->Run();
        test::DisarmFault();
        ERR_clear_error();

        if (!test::FaultFired())
        {
            ASSERT_EQ(result, SrpResult::Ok);
            ASSERT_TRUE(exchange->KeysAgree());
            break;
        }
        // OpenSSL may work around a failure of its own (a digest it could not fetch has a
        // built-in stand-in); what it must not do is change the outcome.
        if (result == SrpResult::Ok)
            EXPECT_TRUE(exchange->KeysAgree());
        else
            EXPECT_EQ(result, SrpResult::OutOfMemory);
        sawOutOfMemory = sawOutOfMemory || result == SrpResult::OutOfMemory;
        if (HasFailure())
            break;
    }
    EXPECT_TRUE(sawOutOfMemory) << "no injected failure reached the library";
}
} // namespace
} // namespace srp
