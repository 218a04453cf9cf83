#include "core/result_convert.h"
#include "tests/support/live_object_fixture.h"

#include <gtest/gtest.h>

namespace
{
using rv::utils::BrxresultToHresult;
using rv::utils::HresultToBrxresult;
using rv::utils::PLDResultToHresult;

struct BrxRow
{
    uint32_t hr;
    BRXRESULT brx;
    bool hrToBrx; // false where an earlier row with the same HRESULT wins
    bool brxToHr; // false where an earlier row with the same BRXRESULT wins
};

constexpr BrxRow kBrxRows[] = {
    {0x00000000u, 0x00010000u, true, true}, {0x80004005u, 0x8001FFFFu, true, true},
    {0x80070057u, 0x80010203u, true, true}, {0x80004002u, 0x80010200u, true, true},
    {0x8007000Eu, 0x80010201u, true, true}, {0x80004001u, 0x80010202u, true, true},
    {0x80070005u, 0x80010204u, true, true}, {0x80070003u, 0x80010300u, true, true},
    {0x8007007Fu, 0x80010302u, true, true}, {0x8007000Bu, 0x80010303u, true, true},
    {0x00000001u, 0x00010001u, true, true}, {0x80070490u, 0x80000100u, true, true},
    {0x8007007Au, 0x80000200u, true, true}, {0x8007054Fu, 0x80000202u, true, true},
    {0x800401F0u, 0x80000203u, true, true}, {0x80010110u, 0x80000204u, true, true},
    {0x800706F8u, 0x80000206u, true, true}, {0x80004011u, 0x80000207u, true, true},
    {0x80028CA0u, 0x80000208u, true, true}, {0x80004003u, 0x80010203u, true, false},
    {0x8000FFFFu, 0x80000205u, true, true}, {0x80028CA0u, 0x80000201u, false, true},
};

class ResultConvert : public qltest::CLiveObjectFixture
{
};

TEST_F(ResultConvert, EveryBrxRowInBothDirectionsWithFirstMatchForDuplicates)
{
    for (const BrxRow& row : kBrxRows)
    {
        SCOPED_TRACE(testing::Message() << std::hex << row.hr << " / " << row.brx);
        if (row.brxToHr)
        {
            EXPECT_EQ(static_cast<HRESULT>(row.hr), BrxresultToHresult(row.brx));
        }
        if (row.hrToBrx)
        {
            EXPECT_EQ(row.brx, HresultToBrxresult(static_cast<HRESULT>(row.hr)));
        }
    }
    // The duplicates resolve to the first row.
    EXPECT_EQ(E_INVALIDARG, BrxresultToHresult(0x80010203u));
    EXPECT_EQ(0x80010203u, HresultToBrxresult(E_POINTER));
    EXPECT_EQ(0x80000208u, HresultToBrxresult(static_cast<HRESULT>(0x80028CA0u)));
    EXPECT_EQ(static_cast<HRESULT>(0x80028CA0u), BrxresultToHresult(0x80000201u));
}

TEST_F(ResultConvert, UnknownCodesOfEitherSignAndTheirTraces)
{
    EXPECT_EQ(E_FAIL, BrxresultToHresult(0x10002u));
    EXPECT_EQ(0u, m_trace->Count("sr = ")) << "a success code is not traced";
    EXPECT_EQ(E_FAIL, BrxresultToHresult(0x80012345u));
    EXPECT_TRUE(m_trace->Contains("rv::utils::BrxresultToHresult(", qltest::kError));
    EXPECT_TRUE(m_trace->Contains(") : sr = 0x80012345", qltest::kError));

    m_trace->Clear();
    EXPECT_EQ(0x8001FFFFu, HresultToBrxresult(2));
    EXPECT_EQ(0u, m_trace->Count("hr = "));
    EXPECT_EQ(0x8001FFFFu, HresultToBrxresult(static_cast<HRESULT>(0x80991234u)));
    EXPECT_TRUE(m_trace->Contains("rv::utils::HresultToBrxresult(", qltest::kError));
    EXPECT_TRUE(m_trace->Contains(") : hr = 0x80991234", qltest::kError));

    m_trace->Clear();
    EXPECT_EQ(E_INVALIDARG, BrxresultToHresult(0x80010203u));
    EXPECT_EQ(1u, m_trace->Count("sr = 0x80010203", qltest::kError)) << "a known failure is traced once";
}

struct PldRow
{
    uint32_t pld;
    uint32_t hr;
};

constexpr PldRow kPldRows[] = {
    {0x00010000u, 0x00000000u}, {0x00010001u, 0x00000001u}, {0x80010200u, 0x80004002u},
    {0x80010201u, 0x8007000Eu}, {0x80010202u, 0x80004001u}, {0x80010203u, 0x80070057u},
    {0x80010204u, 0x80070005u}, {0x8001FFFFu, 0x8000FFFFu}, {0x80000401u, 0x80004005u},
    {0x80000402u, 0x80070002u}, {0x80000403u, 0x8007007Eu}, {0x80000404u, 0x80070491u},
    {0x80000405u, 0x80004005u}, {0x80000406u, 0x80004005u}, {0x80000407u, 0x8007007Au},
    {0x80000409u, 0x80004005u}, {0x8000040Au, 0x80070005u}, {0x8000040Bu, 0x80070490u},
    {0x8000040Cu, 0x80340008u}, {0x8000040Du, 0x8007045Du}, {0x8000040Eu, 0x80070491u},
    {0x8000040Fu, 0x8007007Bu}, {0x80000410u, 0x8000FFFFu}, {0x80000411u, 0x80004005u},
    {0x80000412u, 0x800720CEu}, {0x80000413u, 0x80070032u}, {0x80000414u, 0x80004005u},
};

TEST_F(ResultConvert, EveryPldRowAndTheFallbacksBySign)
{
    for (const PldRow& row : kPldRows)
        EXPECT_EQ(static_cast<HRESULT>(row.hr), PLDResultToHresult(row.pld)) << std::hex << row.pld;
    EXPECT_EQ(E_FAIL, PLDResultToHresult(0x80000408u));
    EXPECT_TRUE(m_trace->Contains("rv::utils::PLDResultToHresult(", qltest::kError));
    m_trace->Clear();
    EXPECT_EQ(S_OK, PLDResultToHresult(0x00000005u));
    EXPECT_EQ(0u, m_trace->Lines().size());
}
} // namespace
