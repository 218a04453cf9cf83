// The base of the component's test fixtures: each test runs with its own state directory
// and a trace capture, and must leave the module's live-object count where it found it.
#pragma once

#include "core/module_state.h"
#include "tests/support/temp_dir.h"
#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>

namespace qltest
{
class CLiveObjectFixture : public ::testing::Test
{
protected:
    void SetUp() override { m_liveAtStart = rv::core::LiveObjectCount().load(); }
    void TearDown() override
    {
        EXPECT_EQ(m_liveAtStart, rv::core::LiveObjectCount().load()) << "objects of the module leaked";
    }

    int32_t LiveObjects() const { return rv::core::LiveObjectCount().load(); }

    CScopedStateDir m_stateDir;
    CScopedTraceCapture m_trace;

private:
    int32_t m_liveAtStart = 0;
};
} // namespace qltest
