// A narrow string for secrets: it wipes its whole buffer when it is cleared, reassigned or
// destroyed. It reserves before it copies, so that no unwiped copy is left behind by growth.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

class CSecureStringA
{
public:
    CSecureStringA() = default;
    virtual ~CSecureStringA();
    CSecureStringA(const CSecureStringA&) = delete;
    CSecureStringA& operator=(const CSecureStringA&) = delete;

    // Wipes the old text, then holds text up to its first NUL within length characters.
    // False (and empty) when memory runs out.
    bool Assign(const char* text, size_t length);
    bool Assign(std::string_view text) { return Assign(text.data(), text.size()); }
    void Clear();
    void Swap(CSecureStringA& other) noexcept { m_text.swap(other.m_text); }

    const char* c_str() const { return m_text.c_str(); }
    size_t Length() const { return m_text.size(); }
    bool IsEmpty() const { return m_text.empty(); }
    std::string_view View() const { return m_text; }

private:
    std::string m_text;
};
