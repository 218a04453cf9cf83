#include "modules/brxneti/system_adapters.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <map>
#include <memory>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/evp.h>

namespace brxneti
{
namespace
{
// The namespace of adapter identifiers, in the UUID's own (big-endian) byte order.
constexpr BYTE kAdapterIdNamespace[16] = {0x63, 0x0B, 0x20, 0xA1, 0x64, 0x0C, 0x47, 0xF6,
                                          0x8A, 0xF2, 0xF8, 0xB2, 0x7C, 0xF2, 0x75, 0x09};

// The neighbour table's "complete" flag.
constexpr unsigned kNeighbourComplete = 0x2;

DWORD PrefixOf(const sockaddr* mask)
{
    if (mask == nullptr || mask->sa_family != AF_INET)
        return 32;
    const uint32_t bits = ntohl(reinterpret_cast<const sockaddr_in*>(mask)->sin_addr.s_addr);
    DWORD prefix = 0;
    for (uint32_t m = bits; (m & 0x80000000u) != 0; m <<= 1)
        ++prefix;
    return prefix;
}

bool ParseMac(const char* text, std::array<BYTE, 6>& mac)
{
    unsigned v[6] = {};
    char tail = 0;
    if (std::sscanf(text, "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail) != 6)
        return false;
    for (int i = 0; i < 6; ++i)
        mac[i] = static_cast<BYTE>(v[i]);
    return std::any_of(mac.begin(), mac.end(), [](BYTE b) { return b != 0; });
}
} // namespace

bool ReadSystemAdapters(std::vector<AdapterRecord>& adapters)
{
    adapters.clear();
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, &freeifaddrs);

    std::map<std::string, AdapterRecord> byName;
    for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next)
    {
        if (ifa->ifa_addr == nullptr || ifa->ifa_name == nullptr || (ifa->ifa_flags & IFF_LOOPBACK) != 0)
            continue;
        if (ifa->ifa_addr->sa_family != AF_PACKET)
            continue;
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
        if (ll->sll_halen != 6)
            continue;
        AdapterRecord record;
        record.name = ifa->ifa_name;
        record.index = static_cast<DWORD>(ll->sll_ifindex);
        std::memcpy(record.mac.data(), ll->sll_addr, 6);
        record.up = (ifa->ifa_flags & IFF_UP) != 0;
        if (std::all_of(record.mac.begin(), record.mac.end(), [](BYTE b) { return b == 0; }))
            continue;
        byName.emplace(record.name, std::move(record));
    }
    for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next)
    {
        if (ifa->ifa_addr == nullptr || ifa->ifa_name == nullptr || ifa->ifa_addr->sa_family != AF_INET)
            continue;
        // Alias labels ("eth0:1") belong to their interface.
        std::string name(ifa->ifa_name);
        const size_t colon = name.find(':');
        if (colon != std::string::npos)
            name.resize(colon);
        auto found = byName.find(name);
        if (found == byName.end())
            continue;
        IPv4Entry entry;
        entry.address = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr.s_addr;
        entry.prefix = PrefixOf(ifa->ifa_netmask);
        found->second.ipv4.push_back(entry);
    }
    for (auto& [name, record] : byName)
        adapters.push_back(std::move(record));
    std::sort(adapters.begin(), adapters.end(),
              [](const AdapterRecord& a, const AdapterRecord& b) { return a.index < b.index; });
    return true;
}

bool FindNeighbourMAC(DWORD addressNetworkOrder, const std::string& interfaceName, std::array<BYTE, 6>& mac)
{
    // The table of the network namespace the process is in.
    std::unique_ptr<FILE, decltype(&std::fclose)> table(std::fopen("/proc/net/arp", "re"), &std::fclose);
    if (!table)
        return false;
    char line[512];
    if (std::fgets(line, sizeof(line), table.get()) == nullptr) // the heading
        return false;
    while (std::fgets(line, sizeof(line), table.get()) != nullptr)
    {
        char ip[64] = {}, hwType[32] = {}, flags[32] = {}, hw[64] = {}, mask[64] = {}, device[64] = {};
        if (std::sscanf(line, "%63s %31s %31s %63s %63s %63s", ip, hwType, flags, hw, mask, device) != 6)
            continue;
        in_addr parsed = {};
        if (inet_pton(AF_INET, ip, &parsed) != 1 || parsed.s_addr != addressNetworkOrder)
            continue;
        if (interfaceName != device)
            continue;
        const unsigned long flagBits = std::strtoul(flags, nullptr, 16);
        if ((flagBits & kNeighbourComplete) == 0)
            continue;
        if (ParseMac(hw, mac))
            return true;
    }
    return false;
}

bool AdapterIdFromName(const std::string& name, GUID& id)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    BYTE digest[EVP_MAX_MD_SIZE] = {};
    unsigned int length = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), kAdapterIdNamespace, sizeof(kAdapterIdNamespace)) != 1 ||
        EVP_DigestUpdate(ctx.get(), name.data(), name.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1 || length < 16)
        return false;
    digest[6] = static_cast<BYTE>((digest[6] & 0x0F) | 0x50); // version 5
    digest[8] = static_cast<BYTE>((digest[8] & 0x3F) | 0x80); // RFC 4122 variant

    id.Data1 =
        (uint32_t{digest[0]} << 24) | (uint32_t{digest[1]} << 16) | (uint32_t{digest[2]} << 8) | digest[3];
    id.Data2 = static_cast<uint16_t>((digest[4] << 8) | digest[5]);
    id.Data3 = static_cast<uint16_t>((digest[6] << 8) | digest[7]);
    std::memcpy(id.Data4, digest + 8, 8);
    return true;
}

QWORD MacToNumber(const std::array<BYTE, 6>& mac)
{
    QWORD value = 0;
    for (BYTE b : mac)
        value = (value << 8) | b;
    return value;
}
} // namespace brxneti
