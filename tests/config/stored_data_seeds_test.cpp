// The seed values of the stored-data fuzz target: each one loads whole, with its list
// entries and their sealed sessions, and saves again to an equal collection. A change of the
// stored form that left them behind would make the fuzzer start from values it refuses.
#include "platform/zblib/data_blob.h"
#include "qlmod/smart_ptr.h"
#include "tests/config/fuzz/stored_data_samples.h"
#include "tests/support/live_object_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace
{
using Bytes = std::vector<BYTE>;

class StoredDataSeeds : public qltest::CLiveObjectFixture
{
protected:
    void SetUp() override
    {
        CLiveObjectFixture::SetUp();
        ASSERT_TRUE(datafuzz::PlantFixedMachineKey(m_stateDir.Path()));
        ASSERT_TRUE(datafuzz::RegisterEntryFactories());
    }
    void TearDown() override
    {
        datafuzz::RevokeEntryFactories();
        CLiveObjectFixture::TearDown();
    }
};

TEST_F(StoredDataSeeds, EveryNamedSeedLoadsWholeAndSavesAgain)
{
    size_t seeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(QLCONFIG_CORPUS_DIR))
    {
        // What the fuzzer kept beside the seeds is named by its hash and may be refused.
        if (entry.path().extension() != ".bin")
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const Bytes blob((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        rv::SmartPtr<zbLib::KVC> loaded, again;
        ASSERT_EQ(BRX_S_OK, zbLib::CreateKVC(loaded.GetAddressOf()));
        ASSERT_EQ(BRX_S_OK, zbLib::CreateKVC(again.GetAddressOf()));
        m_trace->Clear();
        ASSERT_TRUE(zbLib::LoadFromBytes(blob.data(), blob.size(), loaded.Get())) << entry.path();
        for (const auto& line : m_trace->Lines())
            if (line.level != zbLib::TraceLevel::Info)
                ADD_FAILURE() << entry.path() << ": " << line.text; // something was dropped
        Bytes saved;
        ASSERT_TRUE(zbLib::SaveToBytes(loaded.Get(), saved)) << entry.path();
        ASSERT_TRUE(zbLib::LoadFromBytes(saved.data(), saved.size(), again.Get())) << entry.path();
        EXPECT_TRUE(datafuzz::SameCollection(loaded.Get(), again.Get())) << entry.path();
        ++seeds;
    }
    EXPECT_LE(6u, seeds);
}
} // namespace
