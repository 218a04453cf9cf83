// Installs an in-memory trace sink for the object's lifetime.
#pragma once

#include "platform/zblib/trace.h"

#include <memory>

namespace qltest
{
class CScopedTraceCapture
{
public:
    explicit CScopedTraceCapture(zbLib::TraceLevel level = zbLib::TraceLevel::Info);
    ~CScopedTraceCapture();
    CScopedTraceCapture(const CScopedTraceCapture&) = delete;
    CScopedTraceCapture& operator=(const CScopedTraceCapture&) = delete;

    zbLib::CTraceCapture& Lines() { return *m_capture; }
    zbLib::CTraceCapture* operator->() { return m_capture.get(); }

private:
    std::shared_ptr<zbLib::CTraceCapture> m_capture;
};

constexpr int kError = static_cast<int>(zbLib::TraceLevel::Error);
constexpr int kWarning = static_cast<int>(zbLib::TraceLevel::Warning);
constexpr int kInfo = static_cast<int>(zbLib::TraceLevel::Info);
} // namespace qltest
