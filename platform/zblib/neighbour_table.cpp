#include "platform/zblib/neighbour_table.h"

#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace zbLib
{
namespace
{
// Room for a request: its header, its body and one 4-byte address attribute.
template <class Body> struct Request
{
    nlmsghdr header;
    Body body;
    char attributes[RTA_SPACE(sizeof(uint32_t))];
};

// A request with its body, asking for one object (no dump).
template <class Body> Request<Body> NewRequest(uint16_t type)
{
    Request<Body> request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(Body));
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    return request;
}

// Whether a whole message starts at message, with left bytes read from there on.
bool Holds(const nlmsghdr* message, size_t left)
{
    return left >= sizeof(nlmsghdr) && message->nlmsg_len >= sizeof(nlmsghdr) && message->nlmsg_len <= left;
}

// The message after this one; left counts what remains after it (none past the end).
nlmsghdr* Next(nlmsghdr* message, size_t& left)
{
    const size_t step = NLMSG_ALIGN(message->nlmsg_len);
    if (step >= left)
    {
        left = 0;
        return message;
    }
    left -= step;
    return reinterpret_cast<nlmsghdr*>(reinterpret_cast<char*>(message) + step);
}

// Appends an IPv4 address attribute to the request.
void AddAddress(nlmsghdr* header, uint16_t type, uint32_t ipv4)
{
    auto* attribute =
        reinterpret_cast<rtattr*>(reinterpret_cast<char*>(header) + NLMSG_ALIGN(header->nlmsg_len));
    attribute->rta_type = type;
    attribute->rta_len = RTA_LENGTH(sizeof ipv4);
    std::memcpy(RTA_DATA(attribute), &ipv4, sizeof ipv4);
    header->nlmsg_len = NLMSG_ALIGN(header->nlmsg_len) + RTA_SPACE(sizeof ipv4);
}

// The answers are small: one route or one neighbour.
constexpr size_t kAnswerRoom = 8192;
} // namespace

CNeighbourTable::~CNeighbourTable()
{
    if (m_socket >= 0)
        ::close(m_socket);
}

bool CNeighbourTable::Ask(void* request, uint32_t length, uint16_t answerType, void* answer,
                          uint32_t* pAnswerLength)
{
    if (m_socket < 0)
    {
        m_socket = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (m_socket < 0)
            return false;
    }
    auto* header = static_cast<nlmsghdr*>(request);
    header->nlmsg_seq = ++m_sequence;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(m_socket, request, length, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(length))
        return false;
    // The kernel answers a routing request within the send: the answer is there to be read,
    // and reading never waits.
    alignas(nlmsghdr) char buffer[kAnswerRoom];
    for (;;)
    {
        const ssize_t got = ::recv(m_socket, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got <= 0)
            return false;
        size_t left = static_cast<size_t>(got);
        for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); Holds(message, left);
             message = Next(message, left))
        {
            // Left over from an earlier request that was given up.
            if (message->nlmsg_seq != m_sequence)
                continue;
            // The kernel's refusal, ENOENT for an address it holds nothing about.
            if (message->nlmsg_type == NLMSG_ERROR)
                return false;
            if (message->nlmsg_type == answerType && message->nlmsg_len <= *pAnswerLength)
            {
                std::memcpy(answer, message, message->nlmsg_len);
                *pAnswerLength = message->nlmsg_len;
                return true;
            }
        }
    }
}

bool CNeighbourTable::IsResolving(DWORD ipv4)
{
    alignas(nlmsghdr) char answer[kAnswerRoom];
    uint32_t answerLength = sizeof answer;

    // The route gives the interface and the next hop: the address itself on its own network,
    // else the gateway.
    auto route = NewRequest<rtmsg>(RTM_GETROUTE);
    route.body.rtm_family = AF_INET;
    route.body.rtm_dst_len = 32;
    AddAddress(&route.header, RTA_DST, ipv4);
    if (!Ask(&route, route.header.nlmsg_len, RTM_NEWROUTE, answer, &answerLength))
        return false;
    auto* found = static_cast<rtmsg*>(NLMSG_DATA(reinterpret_cast<nlmsghdr*>(answer)));
    if (found->rtm_type != RTN_UNICAST)
        return false;
    int interfaceIndex = 0;
    uint32_t nextHop = ipv4;
    int left = static_cast<int>(RTM_PAYLOAD(reinterpret_cast<nlmsghdr*>(answer)));
    for (rtattr* attribute = RTM_RTA(found); RTA_OK(attribute, left); attribute = RTA_NEXT(attribute, left))
    {
        if (attribute->rta_type == RTA_OIF && RTA_PAYLOAD(attribute) >= sizeof(int))
            std::memcpy(&interfaceIndex, RTA_DATA(attribute), sizeof interfaceIndex);
        else if (attribute->rta_type == RTA_GATEWAY && RTA_PAYLOAD(attribute) == sizeof(uint32_t))
            std::memcpy(&nextHop, RTA_DATA(attribute), sizeof nextHop);
    }
    if (interfaceIndex == 0)
        return false;

    auto neighbour = NewRequest<ndmsg>(RTM_GETNEIGH);
    neighbour.body.ndm_family = AF_INET;
    neighbour.body.ndm_ifindex = interfaceIndex;
    AddAddress(&neighbour.header, NDA_DST, nextHop);
    answerLength = sizeof answer;
    // No entry (ENOENT): nobody has asked for the next hop yet.
    if (!Ask(&neighbour, neighbour.header.nlmsg_len, RTM_NEWNEIGH, answer, &answerLength))
        return false;
    const auto* entry = static_cast<const ndmsg*>(NLMSG_DATA(reinterpret_cast<nlmsghdr*>(answer)));
    return (entry->ndm_state & NUD_INCOMPLETE) != 0;
}
} // namespace zbLib
