/*
 * Reads a password line from standard input into the caller's buffer. On a terminal it turns echo
 * off, prompts on stderr, reads the line twice and compares; otherwise it reads one line without
 * prompting. The echo guard lives until ReadNetworkPassword returns, so each way out puts the
 * terminal's settings back.
 */
#include "tools/qlctl/password_prompt.h"

#include <cerrno>
#include <cstring>
#include <openssl/crypto.h>
#include <termios.h>
#include <unistd.h>

namespace qlctl
{
namespace
{
constexpr size_t kMaxPasswordBytes = 1024;

// Turns echo off on the terminal for its lifetime.
class CNoEcho
{
public:
    explicit CNoEcho(int fd) : m_fd(fd)
    {
        // On failure m_active stays false, so the destructor does not write the zeroed m_saved to
        // the terminal.
        if (tcgetattr(m_fd, &m_saved) != 0)
            return;
        termios quiet = m_saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // The Enter key still shows as a line break, so the next prompt starts on its own line.
        quiet.c_lflag |= ECHONL;
        m_active = tcsetattr(m_fd, TCSAFLUSH, &quiet) == 0;
    }
    ~CNoEcho()
    {
        if (m_active)
            tcsetattr(m_fd, TCSAFLUSH, &m_saved);
    }
    CNoEcho(const CNoEcho&) = delete;
    CNoEcho& operator=(const CNoEcho&) = delete;

    bool Active() const { return m_active; }

private:
    int m_fd;
    termios m_saved = {};
    bool m_active = false;
};

void Say(const char* text)
{
    const size_t length = std::strlen(text);
    ssize_t ignored = write(STDERR_FILENO, text, length);
    (void)ignored;
}

// One line, read a byte at a time so that no stdio buffer keeps a copy.
bool ReadLine(int fd, rv::CSecureBytes& out, std::string& error)
{
    out.clear();
    // Room for the longest password up front, so the buffer need not move and copy the bytes as it
    // grows.
    out.reserve(kMaxPasswordBytes + 1);
    for (;;)
    {
        char c = 0;
        const ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
        {
            error = std::string("cannot read the password: ") + std::strerror(errno);
            return false;
        }
        // End of input closes the line too, so a file without a final newline works.
        if (n == 0 || c == '\n')
            break;
        // Tested before the append: 1024 bytes are accepted, a 1025th is refused.
        if (out.size() == kMaxPasswordBytes)
        {
            error = "the password is too long";
            return false;
        }
        out.push_back(static_cast<BYTE>(c));
        c = 0;
    }
    // Input with CRLF line ends would otherwise make '\r' part of the password.
    if (!out.empty() && out.back() == '\r')
        out.pop_back();
    if (out.empty())
    {
        error = "the password is empty";
        return false;
    }
    return true;
}
} // namespace

bool ReadNetworkPassword(rv::CSecureBytes& out, std::string& error)
{
    if (!isatty(STDIN_FILENO))
        return ReadLine(STDIN_FILENO, out, error);

    CNoEcho quiet(STDIN_FILENO);
    if (!quiet.Active())
    {
        error = "cannot turn off echo on the terminal";
        return false;
    }
    Say("Network password: ");
    if (!ReadLine(STDIN_FILENO, out, error))
        return false;
    Say("Again: ");
    rv::CSecureBytes again;
    if (!ReadLine(STDIN_FILENO, again, error))
        return false;
    // The sizes go first because CRYPTO_memcmp reads the same length from both buffers.
    if (again.size() != out.size() || CRYPTO_memcmp(again.data(), out.data(), out.size()) != 0)
    {
        error = "the two passwords differ";
        out.clear();
        return false;
    }
    return true;
}
} // namespace qlctl
