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

std::string MachineIdText(zbLib::IMemory* memory)
{
    if (memory == nullptr || memory->GetSize() != sizeof(GUID) || memory->GetData() == nullptr)
        return MemoryHex(memory);
    GUID id;
    std::memcpy(&id, memory->GetData(), sizeof(id));
    return GuidText(id);
}
} // namespace qltools
