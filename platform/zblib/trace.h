// The library's trace sources and sinks.
//
// A trace source has a name ("qlmod" for the component) and writes lines at three levels.
// Where lines go is chosen once per process: QLMOD_TRACE=stderr|syslog|<file path> picks a
// sink (none by default) and QLMOD_TRACE_LEVEL=error|warning|info (default warning) filters.
// Tests install their own sink with SetTraceSink. Each line reaches the sink whole.
#pragma once

#include "platform/zblib/trace_format.h"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zbLib
{
enum class TraceLevel : int
{
    Error = 1,
    Warning = 2,
    Info = 3,
};

class ITraceSink
{
public:
    virtual ~ITraceSink() = default;
    // line is the text as formatted, without a trailing newline added by the source.
    virtual void WriteLine(TraceLevel level, std::string_view source, std::string_view line) = 0;
};

// Installs sink for the whole process, passing lines up to maxLevel; an empty sink turns
// tracing off. ResetTraceSink goes back to what the environment asks for.
void SetTraceSink(std::shared_ptr<ITraceSink> sink, TraceLevel maxLevel);
void ResetTraceSink();

// "ns::Class::Method" from a compiler's function signature text (__PRETTY_FUNCTION__).
std::string TraceScopeFromSignature(const char* signature);

class CTrace
{
public:
    explicit CTrace(const char* name);
    ~CTrace();
    CTrace(const CTrace&) = delete;
    CTrace& operator=(const CTrace&) = delete;

    const std::string& Name() const { return m_name; }
    bool IsEnabled(TraceLevel level) const;
    void WriteLine(TraceLevel level, std::string_view text) const;

    // A line in the component's form: "scope(line) : text".
    template <class Fmt, class... Args>
    void Write(TraceLevel level, const std::string& scope, int line, const Fmt& fmt,
               const Args&... args) const
    {
        std::string text = scope;
        text += '(';
        text += std::to_string(line);
        text += ") : ";
        text += FormatTrace(fmt, args...);
        WriteLine(level, text);
    }

    // A line without a location prefix.
    template <class Fmt, class... Args>
    void WriteRaw(TraceLevel level, const Fmt& fmt, const Args&... args) const
    {
        WriteLine(level, FormatTrace(fmt, args...));
    }

private:
    std::string m_name;
};

// A sink that keeps every line, for tests.
class CTraceCapture final : public ITraceSink
{
public:
    struct Line
    {
        TraceLevel level;
        std::string source;
        std::string text;
    };
    void WriteLine(TraceLevel level, std::string_view source, std::string_view line) override;
    std::vector<Line> Lines() const;
    // Lines whose text contains the fragment, at the level (any level when level is 0).
    size_t Count(std::string_view fragment, int level = 0) const;
    bool Contains(std::string_view fragment, int level = 0) const { return Count(fragment, level) > 0; }
    void Clear();

private:
    mutable std::mutex m_lock;
    std::vector<Line> m_lines;
};

// The library's own trace source.
const CTrace& LibraryTrace();
} // namespace zbLib

// Writes a line of the component's form to a trace source; the scope is computed once per site.
#define ZB_TRACE(source, level, ...)                                                                         \
    do                                                                                                       \
    {                                                                                                        \
        const ::zbLib::CTrace& zbTraceSource_ = (source);                                                    \
        if (zbTraceSource_.IsEnabled(level))                                                                 \
        {                                                                                                    \
            static const std::string zbTraceScope_ = ::zbLib::TraceScopeFromSignature(__PRETTY_FUNCTION__);  \
            zbTraceSource_.Write(level, zbTraceScope_, __LINE__, __VA_ARGS__);                               \
        }                                                                                                    \
    } while (0)

#define ZB_TRACE_RAW(source, level, ...)                                                                     \
    do                                                                                                       \
    {                                                                                                        \
        const ::zbLib::CTrace& zbTraceSource_ = (source);                                                    \
        if (zbTraceSource_.IsEnabled(level))                                                                 \
            zbTraceSource_.WriteRaw(level, __VA_ARGS__);                                                     \
    } while (0)
