#include "json_text.h"

#include <cstdio>

namespace qltools
{
namespace
{
// The length of the UTF-8 sequence that starts at text[i], or 0 when it is not valid
// (overlong forms, surrogates and values above U+10FFFF included).
size_t Utf8SequenceLength(std::string_view text, size_t i)
{
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    size_t length = 0;
    uint32_t value = 0;
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
    {
        length = 2;
        value = lead & 0x1F;
    }
    else if (lead >= 0xE0 && lead <= 0xEF)
    {
        length = 3;
        value = lead & 0x0F;
    }
    else if (lead >= 0xF0 && lead <= 0xF4)
    {
        length = 4;
        value = lead & 0x07;
    }
    else
        return 0;
    if (i + length > text.size())
        return 0;
    for (size_t k = 1; k < length; ++k)
    {
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
        value = (value << 6) | (byte(i + k) & 0x3F);
    }
    if ((length == 3 && value < 0x800) || (length == 4 && value < 0x10000) || value > 0x10FFFF ||
        (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    return length;
}
} // namespace

std::string JsonString(std::string_view text)
{
    std::string out = "\"";
    for (size_t i = 0; i < text.size();)
    {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\')
        {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        }
        else if (c == '\n')
        {
            out += "\\n";
            ++i;
        }
        else if (c == '\r')
        {
            out += "\\r";
            ++i;
        }
        else if (c == '\t')
        {
            out += "\\t";
            ++i;
        }
        else if (c < 0x20 || c == 0x7F)
        {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
            out += escaped;
            ++i;
        }
        else if (const size_t length = Utf8SequenceLength(text, i); length == 0)
        {
            out += "\xEF\xBF\xBD";
            ++i;
        }
        else
        {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    out += '"';
    return out;
}

void CJsonLine::Key(std::string_view key)
{
    m_body += m_body.empty() ? "{" : ",";
    m_body += JsonString(key);
    m_body += ':';
}

CJsonLine& CJsonLine::Add(std::string_view key, std::string_view text)
{
    Key(key);
    m_body += JsonString(text);
    return *this;
}

CJsonLine& CJsonLine::Add(std::string_view key, uint64_t number)
{
    Key(key);
    m_body += std::to_string(number);
    return *this;
}

CJsonLine& CJsonLine::Add(std::string_view key, bool value)
{
    Key(key);
    m_body += value ? "true" : "false";
    return *this;
}

CJsonLine& CJsonLine::Add(std::string_view key, const std::vector<std::string>& texts)
{
    Key(key);
    m_body += '[';
    for (size_t i = 0; i < texts.size(); ++i)
    {
        if (i != 0)
            m_body += ',';
        m_body += JsonString(texts[i]);
    }
    m_body += ']';
    return *this;
}

std::string CJsonLine::Line() const
{
    return (m_body.empty() ? std::string("{") : m_body) + "}\n";
}
} // namespace qltools
