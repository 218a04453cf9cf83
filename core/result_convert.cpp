#include "core/result_convert.h"

#include "core/trace.h"

namespace rv::utils
{
namespace
{
struct BrxRow
{
    uint32_t hr;
    BRXRESULT brx;
};

// Both directions use this table; the first match wins, so rows 20 and 22 serve only the
// HRESULT-to-BRXRESULT direction.
constexpr BrxRow kBrxTable[] = {
    {0x00000000u, 0x00010000u}, {0x80004005u, 0x8001FFFFu}, {0x80070057u, 0x80010203u},
    {0x80004002u, 0x80010200u}, {0x8007000Eu, 0x80010201u}, {0x80004001u, 0x80010202u},
    {0x80070005u, 0x80010204u}, {0x80070003u, 0x80010300u}, {0x8007007Fu, 0x80010302u},
    {0x8007000Bu, 0x80010303u}, {0x00000001u, 0x00010001u}, {0x80070490u, 0x80000100u},
    {0x8007007Au, 0x80000200u}, {0x8007054Fu, 0x80000202u}, {0x800401F0u, 0x80000203u},
    {0x80010110u, 0x80000204u}, {0x800706F8u, 0x80000206u}, {0x80004011u, 0x80000207u},
    {0x80028CA0u, 0x80000208u}, {0x80004003u, 0x80010203u}, {0x8000FFFFu, 0x80000205u},
    {0x80028CA0u, 0x80000201u},
};

struct PldRow
{
    PLDResult pld;
    uint32_t hr;
};

// 0x80000408 has no row.
constexpr PldRow kPldTable[] = {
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
} // namespace

HRESULT BrxresultToHresult(BRXRESULT code)
{
    if ((code & 0x80000000u) != 0)
        TraceError(L"sr = 0x%08X", code);
    for (const BrxRow& row : kBrxTable)
        if (row.brx == code)
            return static_cast<HRESULT>(row.hr);
    return E_FAIL;
}

BRXRESULT HresultToBrxresult(HRESULT hr)
{
    if (hr < 0)
        TraceError(L"hr = 0x%08X", hr);
    for (const BrxRow& row : kBrxTable)
        if (static_cast<HRESULT>(row.hr) == hr)
            return row.brx;
    return 0x8001FFFFu;
}

HRESULT PLDResultToHresult(PLDResult code)
{
    const bool failure = (code & 0x80000000u) != 0;
    if (failure)
        TraceError(L"sr = 0x%08X", code);
    for (const PldRow& row : kPldTable)
        if (row.pld == code)
            return static_cast<HRESULT>(row.hr);
    return failure ? E_FAIL : S_OK;
}
} // namespace rv::utils
