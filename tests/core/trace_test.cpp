#include "core/zbcatch.h"
#include "platform/win/win_errors.h"
#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace rv::testing_ns
{
class CTraced
{
public:
    void Fail(HRESULT hr) { TraceError(L"Failed to ParseHeader: %08X", hr); }
    void Note(const char* what) { TraceInfo(L"pData: %hs", what); }
    void Warn() { TraceWarning(L"careful\n"); }

    HRESULT Allocate(std::vector<int>** out)
    {
        *out = nullptr;
        std::unique_ptr<std::vector<int>> building;
        ZBTRY
        {
            building = std::make_unique<std::vector<int>>();
            throw std::bad_alloc();
        }
        ZBCATCH
        if (ZBCAUGHT())
            return E_OUTOFMEMORY;
        *out = building.release();
        return S_OK;
    }

    HRESULT Atl()
    {
        ZBTRY
        {
            ATL::AtlThrow(E_INVALIDARG);
        }
        ZBCATCH
        return ZBCAUGHT() ? E_OUTOFMEMORY : S_OK;
    }

    HRESULT Fine()
    {
        ZBTRY
        {
            std::vector<int> v(3);
            (void)v;
        }
        ZBCATCH
        return ZBCAUGHT() ? E_OUTOFMEMORY : S_OK;
    }
};
} // namespace rv::testing_ns

namespace
{
using namespace qltest;

TEST(Trace, LinesNameTheScopeLineAndLevel)
{
    CScopedTraceCapture trace;
    rv::testing_ns::CTraced t;
    t.Fail(E_FAIL);
    t.Note("abc");
    t.Warn();
    auto lines = trace->Lines();
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ(zbLib::TraceLevel::Error, lines[0].level);
    EXPECT_EQ("qlmod", lines[0].source);
    EXPECT_EQ(0u, lines[0].text.find("rv::testing_ns::CTraced::Fail("));
    EXPECT_NE(std::string::npos, lines[0].text.find(") : Failed to ParseHeader: 80004005"));
    EXPECT_EQ(zbLib::TraceLevel::Info, lines[1].level);
    EXPECT_NE(std::string::npos, lines[1].text.find("CTraced::Note("));
    EXPECT_NE(std::string::npos, lines[1].text.find(" : pData: abc"));
    EXPECT_EQ(zbLib::TraceLevel::Warning, lines[2].level);
    EXPECT_EQ('\n', lines[2].text.back()) << "the text is passed unchanged";
}

TEST(Trace, LevelFilterDropsLowerLevels)
{
    CScopedTraceCapture trace(zbLib::TraceLevel::Warning);
    rv::testing_ns::CTraced t;
    t.Note("dropped");
    t.Warn();
    t.Fail(E_FAIL);
    EXPECT_EQ(2u, trace->Lines().size());
    EXPECT_FALSE(trace->Contains("dropped"));
}

TEST(Trace, ZbcatchTurnsBadAllocIntoOneErrorLineAndOutOfMemory)
{
    CScopedTraceCapture trace;
    rv::testing_ns::CTraced t;
    std::vector<int>* out = reinterpret_cast<std::vector<int>*>(0x1);
    EXPECT_EQ(E_OUTOFMEMORY, t.Allocate(&out));
    EXPECT_EQ(nullptr, out);
    auto lines = trace->Lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(zbLib::TraceLevel::Error, lines[0].level);
    EXPECT_EQ(0u, lines[0].text.find("rv::testing_ns::CTraced::Allocate("));
    EXPECT_NE(std::string::npos, lines[0].text.find(") : ZBCATCH : std::bad_alloc, std::bad_alloc\n"));
}

TEST(Trace, ZbcatchDescribesAnAtlExceptionByItsCode)
{
    CScopedTraceCapture trace;
    rv::testing_ns::CTraced t;
    EXPECT_EQ(E_OUTOFMEMORY, t.Atl());
    EXPECT_EQ(1u, trace->Count(" : ZBCATCH : CAtlException, 0x80070057\n", kError));
    EXPECT_EQ(S_OK, t.Fine());
    EXPECT_EQ(1u, trace->Lines().size());
}

struct ScopeCase
{
    const char* signature;
    const char* scope;
};

TEST(Trace, ScopeComesFromTheFunctionSignature)
{
    const ScopeCase cases[] = {
        {"HRESULT rv::discover::CPacketParser::ParseData(const BYTE*, DWORD, rv::discover::CPacket**)",
         "rv::discover::CPacketParser::ParseData"},
        {"virtual BRXRESULT rv::ql::CConfigurationManager::QueryInterface(const GUID&, void**)",
         "rv::ql::CConfigurationManager::QueryInterface"},
        {"rv::utils::CQueueBroker::CQueueBroker()", "rv::utils::CQueueBroker::CQueueBroker"},
        {"void CSyncMap<K, V>::Insert(const K&, V*) [with K = int; V = Foo]", "CSyncMap<K, V>::Insert"},
        {"std::map<int, int> rv::X::Get() const", "rv::X::Get"},
        {"HRESULT* rv::X::Ptr()", "rv::X::Ptr"},
        {"rv::X::Run()::<lambda(int)>", "rv::X::Run"},
        {"auto rv::X::Run()::(lambda at a.cpp:3:5)::operator()() const", "rv::X::Run"},
        {"int main()", "main"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.scope, zbLib::TraceScopeFromSignature(c.signature)) << c.signature;
}
} // namespace
