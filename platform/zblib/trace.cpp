/*
 * Routes trace lines from named sources to one process-wide sink, which is stderr, syslog, a file
 * or one installed by the caller. The sink and its highest level sit in a single shared state,
 * filled from the environment on first use unless a sink was set before. IsEnabled is a cheap
 * early check, mostly without the lock. WriteLine checks the level again under the lock, takes its
 * own reference to the sink and writes after the lock is released. Sinks can therefore be called
 * from several threads at once and must do their own locking where they need it.
 */
#include "platform/zblib/trace.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <syslog.h>
#include <unistd.h>

namespace zbLib
{
namespace
{
const char* LevelName(TraceLevel level)
{
    switch (level)
    {
    case TraceLevel::Error:
        return "error";
    case TraceLevel::Warning:
        return "warning";
    default:
        return "info";
    }
}

// Builds "source level: text\n" and hands it to write(2) in one call, so lines never interleave.
std::string SinkLine(TraceLevel level, std::string_view source, std::string_view line)
{
    std::string out;
    out.reserve(source.size() + line.size() + 16);
    out += source;
    out += ' ';
    out += LevelName(level);
    out += ": ";
    out += line;
    if (out.empty() || out.back() != '\n')
        out += '\n';
    return out;
}

// Carries on after a partial write or an interrupting signal. Other errors, and a write of 0
// bytes, drop the rest of the line, so tracing cannot loop forever on a dead descriptor.
void WriteAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size())
    {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

class CStderrSink final : public ITraceSink
{
public:
    void WriteLine(TraceLevel level, std::string_view source, std::string_view line) override
    {
        WriteAll(STDERR_FILENO, SinkLine(level, source, line));
    }
};

class CFileSink final : public ITraceSink
{
public:
    // O_APPEND puts each write at the current end of the file, also when several processes share
    // it, and O_CLOEXEC keeps the descriptor out of programs started by exec. Mode 0600 applies
    // only when the file is created. Check IsOpen before using the sink.
    explicit CFileSink(const char* path) : m_fd(::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600))
    {
    }
    ~CFileSink() override
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    CFileSink(const CFileSink&) = delete;
    CFileSink& operator=(const CFileSink&) = delete;
    bool IsOpen() const { return m_fd >= 0; }
    void WriteLine(TraceLevel level, std::string_view source, std::string_view line) override
    {
        WriteAll(m_fd, SinkLine(level, source, line));
    }

private:
    int m_fd;
};

class CSyslogSink final : public ITraceSink
{
public:
    void WriteLine(TraceLevel level, std::string_view source, std::string_view line) override
    {
        const int priority = level == TraceLevel::Error     ? LOG_ERR
                             : level == TraceLevel::Warning ? LOG_WARNING
                                                            : LOG_INFO;
        std::string text(line);
        // Each syslog call is a record of its own, so the line needs no newline at its end.
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        // No openlog: the host's own syslog identity and options stay as they are.
        ::syslog(LOG_USER | priority, "%.*s: %s", static_cast<int>(source.size()), source.data(),
                 text.c_str());
    }
};

// lock guards sink and every change to the other fields. maxLevel and configured are atomic so
// that IsEnabled can read them without it; maxLevel 0 lies below Error (1) and so turns all levels
// off.
struct SinkState
{
    std::mutex lock;
    std::shared_ptr<ITraceSink> sink;
    std::atomic<int> maxLevel{0};
    std::atomic<bool> configured{false};
};

SinkState& State()
{
    // The library unloads after every module that links it, so its state outlives their
    // static destructors and the lines they trace.
    static SinkState state;
    return state;
}

// The value is compared without regard to case; unset or unknown text gives Warning.
TraceLevel LevelFromEnvironment()
{
    const char* v = std::getenv("QLMOD_TRACE_LEVEL");
    if (v == nullptr)
        return TraceLevel::Warning;
    if (strcasecmp(v, "error") == 0)
        return TraceLevel::Error;
    if (strcasecmp(v, "info") == 0)
        return TraceLevel::Info;
    return TraceLevel::Warning;
}

// The caller must hold s.lock. Target names are case-sensitive, so "STDERR" is taken as a file
// path. If the file cannot be opened, the sink stays empty and tracing is off.
void ConfigureFromEnvironment(SinkState& s)
{
    s.sink.reset();
    s.maxLevel.store(0);
    const char* target = std::getenv("QLMOD_TRACE");
    if (target != nullptr && *target != '\0')
    {
        if (std::strcmp(target, "stderr") == 0)
            s.sink = std::make_shared<CStderrSink>();
        else if (std::strcmp(target, "syslog") == 0)
            s.sink = std::make_shared<CSyslogSink>();
        else
        {
            auto file = std::make_shared<CFileSink>(target);
            if (file->IsOpen())
                s.sink = file;
        }
    }
    if (s.sink)
        s.maxLevel.store(static_cast<int>(LevelFromEnvironment()));
    // Stored last: a thread that sees configured as true without taking the lock then also sees
    // the maxLevel set above.
    s.configured = true;
}

// Returns a counted reference, so the sink lives through the caller's write even if another thread
// replaces it meanwhile. With maxLevel Warning (2), an Info line (3) gets null.
std::shared_ptr<ITraceSink> CurrentSink(TraceLevel level)
{
    SinkState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!s.configured)
        ConfigureFromEnvironment(s);
    if (static_cast<int>(level) > s.maxLevel.load())
        return nullptr;
    return s.sink;
}
} // namespace

void SetTraceSink(std::shared_ptr<ITraceSink> sink, TraceLevel maxLevel)
{
    SinkState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.sink = std::move(sink);
    s.maxLevel.store(s.sink ? static_cast<int>(maxLevel) : 0);
    // Marks the state as settled, so a later first line does not replace this sink with the one
    // from the environment.
    s.configured = true;
}

void ResetTraceSink()
{
    SinkState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    ConfigureFromEnvironment(s);
}

// For example, "void ns::A<int>::F(int) const [with T = int]" loses its tail at " [with ", the
// last ')' is matched to the '(' after F, and the walk back stops at the blank after "void",
// giving "ns::A<int>::F".
std::string TraceScopeFromSignature(const char* signature)
{
    if (signature == nullptr)
        return {};
    std::string_view sig(signature);
    // Template arguments listed after the signature, and the lambda part of a signature,
    // say nothing the line needs: the scope is the enclosing function.
    if (size_t with = sig.find(" [with "); with != std::string_view::npos)
        sig = sig.substr(0, with);
    for (std::string_view lambda : {std::string_view("::<lambda"), std::string_view("::(lambda")})
        if (size_t at = sig.find(lambda); at != std::string_view::npos)
            sig = sig.substr(0, at);

    size_t close = sig.rfind(')');
    if (close == std::string_view::npos)
        return std::string(sig);
    int depth = 0;
    size_t open = std::string_view::npos;
    // Counts nesting from the last ')' backwards, so that in "void F(void (*)(int))" the inner
    // pairs are passed over and the '(' after F is found.
    for (size_t i = close + 1; i-- > 0;)
    {
        if (sig[i] == ')')
            ++depth;
        else if (sig[i] == '(' && --depth == 0)
        {
            open = i;
            break;
        }
    }
    if (open == std::string_view::npos)
        return std::string(sig);
    // Walk back over the name to the blank that ends the return type (outside templates).
    size_t begin = 0;
    int angle = 0;
    for (size_t i = open; i-- > 0;)
    {
        const char c = sig[i];
        if (c == '>')
            ++angle;
        else if (c == '<')
            --angle;
        else if ((c == ' ' || c == '*' || c == '&') && angle <= 0)
        {
            begin = i + 1;
            break;
        }
    }
    return std::string(sig.substr(begin, open - begin));
}

CTrace::CTrace(const char* name) : m_name(name != nullptr ? name : "") {}

CTrace::~CTrace() = default;

// Once configured, this takes no lock, which keeps disabled trace sites cheap. The answer may be
// outdated by the time the line is written, so CurrentSink decides again.
bool CTrace::IsEnabled(TraceLevel level) const
{
    SinkState& s = State();
    if (s.configured.load(std::memory_order_acquire))
        return s.maxLevel.load(std::memory_order_relaxed) >= static_cast<int>(level);
    // Before the first line the environment has not been read yet.
    std::lock_guard<std::mutex> guard(s.lock);
    if (!s.configured)
        ConfigureFromEnvironment(s);
    return s.maxLevel.load() >= static_cast<int>(level);
}

void CTrace::WriteLine(TraceLevel level, std::string_view text) const
{
    if (std::shared_ptr<ITraceSink> sink = CurrentSink(level))
        sink->WriteLine(level, m_name, text);
}

void CTraceCapture::WriteLine(TraceLevel level, std::string_view source, std::string_view line)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Copies both texts, since the views need not outlive the call.
    m_lines.push_back(Line{level, std::string(source), std::string(line)});
}

// Returns a copy, so the caller can walk the lines while other threads go on tracing.
std::vector<CTraceCapture::Line> CTraceCapture::Lines() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_lines;
}

// Searches the text only, not the source name; an empty fragment matches each line at the level.
size_t CTraceCapture::Count(std::string_view fragment, int level) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    size_t n = 0;
    for (const Line& l : m_lines)
        if ((level == 0 || static_cast<int>(l.level) == level) && l.text.find(fragment) != std::string::npos)
            ++n;
    return n;
}

void CTraceCapture::Clear()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_lines.clear();
}

// Built on the first call, so it can be used during static initialisation of other files too.
const CTrace& LibraryTrace()
{
    static const CTrace trace("zbLib");
    return trace;
}
} // namespace zbLib
