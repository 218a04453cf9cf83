// qlhost's output: event lines on stdout, each written whole, and the progress line on
// stderr (only when stderr is a terminal), kept out of the way of the event lines.
#pragma once

#include <mutex>
#include <string>

namespace qlhost
{
class COutput
{
public:
    COutput();

    // One event line (with its line end), written whole.
    void Event(const std::string& line);
    // Replaces the progress line; nothing when stderr is no terminal.
    void Progress(const std::string& text);
    void ClearProgress();

private:
    void ClearProgressLocked();

    std::mutex m_lock;
    bool m_progressShown = false;
    const bool m_stderrIsTerminal;
};

// Writes all of text to the descriptor (retrying short writes); false on an error.
bool WriteAll(int fd, const std::string& text);
} // namespace qlhost
