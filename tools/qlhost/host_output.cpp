#include "host_output.h"

#include <cerrno>
#include <unistd.h>

namespace qlhost
{
bool WriteAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size())
    {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

COutput::COutput() : m_stderrIsTerminal(isatty(STDERR_FILENO) == 1) {}

void COutput::Event(const std::string& line)
{
    std::lock_guard guard(m_lock);
    ClearProgressLocked();
    WriteAll(STDOUT_FILENO, line);
}

void COutput::Progress(const std::string& text)
{
    if (!m_stderrIsTerminal)
        return;
    std::lock_guard guard(m_lock);
    WriteAll(STDERR_FILENO, "\r\033[K" + text);
    m_progressShown = true;
}

void COutput::ClearProgress()
{
    std::lock_guard guard(m_lock);
    ClearProgressLocked();
}

void COutput::ClearProgressLocked()
{
    if (m_progressShown)
        WriteAll(STDERR_FILENO, "\r\033[K");
    m_progressShown = false;
}
} // namespace qlhost
