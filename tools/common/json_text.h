// The JSON the host programs write for scripts: strings, and one object written as one line
// (members in the order they are added).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qltools
{
class CJsonLine
{
public:
    CJsonLine& Add(std::string_view key, std::string_view text);
    CJsonLine& Add(std::string_view key, const char* text) { return Add(key, std::string_view(text)); }
    CJsonLine& Add(std::string_view key, uint64_t number);
    CJsonLine& Add(std::string_view key, bool value);
    CJsonLine& Add(std::string_view key, const std::vector<std::string>& texts);

    // The object with its closing brace and the line end.
    std::string Line() const;

private:
    void Key(std::string_view key);

    std::string m_body;
};

// Text as a JSON string, quotes included. Bytes that are not valid UTF-8 become U+FFFD, so
// that the line stays valid JSON whatever a peer sent.
std::string JsonString(std::string_view text);
} // namespace qltools
