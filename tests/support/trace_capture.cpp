#include "tests/support/trace_capture.h"

namespace qltest
{
CScopedTraceCapture::CScopedTraceCapture(zbLib::TraceLevel level)
    : m_capture(std::make_shared<zbLib::CTraceCapture>())
{
    zbLib::SetTraceSink(m_capture, level);
}

CScopedTraceCapture::~CScopedTraceCapture()
{
    zbLib::SetTraceSink(nullptr, zbLib::TraceLevel::Error);
}
} // namespace qltest
