// Fuzzes the datagram parser. Whatever it accepts must write back to the very same bytes:
// the wire form has exactly one encoding of each packet.
#include "discover/packet_parser.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{
bool InitializeOnce()
{
    const rv::discover::PacketHeader expected{0, 0, 0, rv::discover::kPacketType, 0};
    return SUCCEEDED(rv::discover::CPacket::InitializeStaticValues(&expected));
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool initialized = InitializeOnce();
    if (!initialized || size > 0xFFFFFFFFu)
        return 0;
    // A copy of exactly the input, so that any read beyond it is caught.
    std::vector<BYTE> datagram(data, data + size);
    rv::discover::CPacketParser parser;
    rv::discover::CPacket* raw = nullptr;
    const HRESULT hr = parser.ParseData(datagram.empty() ? nullptr : datagram.data(),
                                        static_cast<DWORD>(datagram.size()), &raw);
    if (FAILED(hr))
    {
        if (raw != nullptr)
            std::abort(); // a refused datagram leaves no packet
        return 0;
    }
    rv::SmartPtr<rv::discover::CPacket> packet;
    packet.Attach(raw);
    rv::SmartPtr<zbLib::MemoryStream> blob;
    if (FAILED(packet->CreateBLOB(blob.GetAddressOf())) || blob->GetLength() != size ||
        std::memcmp(blob->GetBuffer(), data, size) != 0)
        std::abort();
    std::wstring dump;
    packet->DumpPayload(dump);
    return 0;
}
