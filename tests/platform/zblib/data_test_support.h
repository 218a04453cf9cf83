// Shared pieces of the data-object tests: a fixture that checks the library's objects
// are all released, and the vtable slot of an interface method.
#pragma once

#include "platform/zblib/lib_object.h"
#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace zbtest
{
class CLibObjectFixture : public ::testing::Test
{
protected:
    void SetUp() override { m_liveAtStart = zbLib::LibraryObjectCount().load(); }
    void TearDown() override
    {
        EXPECT_EQ(m_liveAtStart, zbLib::LibraryObjectCount().load()) << "library objects leaked";
    }
    int32_t LiveObjects() const { return zbLib::LibraryObjectCount().load() - m_liveAtStart; }

    qltest::CScopedTraceCapture m_trace;

private:
    int32_t m_liveAtStart = 0;
};

// The vtable slot of a virtual member function (Itanium C++ ABI: the pointer holds one
// plus the slot's byte offset).
template <class F> size_t SlotOf(F method)
{
    struct
    {
        uintptr_t ptr;
        ptrdiff_t adj;
    } raw{};
    static_assert(sizeof(F) == sizeof(raw));
    std::memcpy(&raw, &method, sizeof raw);
    return (raw.ptr - 1) / sizeof(void*);
}
} // namespace zbtest
