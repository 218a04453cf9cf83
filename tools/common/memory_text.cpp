#include "memory_text.h"

#include <cstdio>
#include <cstring>

namespace qltools
{
std::string HexBytes(const BYTE* data, size_t size)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    if (data == nullptr)
        return out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i)
    {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 0x0F];
    }
    return out;
}

std::string MemoryHex(zbLib::IMemory* memory)
{
    return memory == nullptr ? std::string() : HexBytes(memory->GetData(), memory->GetSize());
}

std::string GuidText(const GUID& g)
{
    char text[39];
    std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2,
                  g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                  g.Data4[7]);
    return text;
}

bool ParseGuid(const std::string& text, GUID& guid)
{
    std::string body = text;
    if (body.size() == 38 && body.front() == '{' && body.back() == '}')
        body = body.substr(1, 36);
    if (body.size() != 36)
        return false;
    std::string hex;
    for (size_t i = 0; i < body.size(); ++i)
    {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash != (body[i] == '-'))
            return false;
        if (dash)
            continue;
        const char c = body[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
        hex += c;
    }
    auto field = [&hex](size_t at, size_t digits)
    {
        uint32_t value = 0;
        for (size_t i = at; i < at + digits; ++i)
        {
            const char c = hex[i];
            value = (value << 4) | static_cast<uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        }
        return value;
    };
    guid.Data1 = field(0, 8);
    guid.Data2 = static_cast<uint16_t>(field(8, 4));
    guid.Data3 = static_cast<uint16_t>(field(12, 4));
    for (size_t i = 0; i < 8; ++i)
        guid.Data4[i] = static_cast<uint8_t>(field(16 + 2 * i, 2));
    return true;
}

std::string MachineIdText(zbLib::IMemory* memory)
{
    if (memory == nullptr || memory->GetSize() != sizeof(GUID) || memory->GetData() == nullptr)
        return MemoryHex(memory);
    GUID id;
    std::memcpy(&id, memory->GetData(), sizeof(id));
    return GuidText(id);
}
} // namespace qltools
