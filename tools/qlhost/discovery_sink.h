// The host's discovery callback: writes every event it is told as a line, counts the
// datagrams and the paired machines for the progress line, and wakes the main thread when
// discovery has ended.
#pragma once

#include "host_object.h"
#include "host_output.h"
#include "qlmod/discovery.h"

#include <atomic>
#include <string>

namespace qlhost
{
class CDiscoverySink final : public CHostObject<rv::discover::IDiscoveryPacketCallback>
{
public:
    // A new sink with one reference for the caller; NULL when its event cannot be made.
    static CDiscoverySink* Create(COutput& output, bool json);

    HRESULT OnNodeDiscovered(INetworkAddress* pNetworkAddress, zbLib::KVC* pAttributes) override;
    HRESULT OnError(zbLib::KVC* pErrorInfo) override;
    HRESULT OnSendingPacket(zbLib::KVC* pPacketData) override;
    HRESULT OnPacketReceived(zbLib::KVC* pPacketData) override;

    // Readable once discovery has ended.
    int EndEvent() const { return m_endEvent; }
    bool Ended() const { return m_ended.load(); }
    // The outer result of the end (S_OK for a normal end).
    HRESULT EndResult() const { return m_endResult.load(); }
    // A pairing that completed here could not be stored (the event is readable then too): the
    // peer's MAC as text and the cause. Read once NotStored() is true.
    bool NotStored() const { return m_notStored.load(); }
    const std::string& NotStoredMac() const { return m_notStoredMac; }
    HRESULT NotStoredCause() const { return m_notStoredCause; }
    uint64_t PacketsSeen() const { return m_packets.load(); }
    uint64_t PeersPaired() const { return m_paired.load(); }

private:
    CDiscoverySink(COutput& output, bool json, int endEvent);
    ~CDiscoverySink() override;

    COutput& m_output;
    const bool m_json;
    const int m_endEvent;
    std::atomic<bool> m_ended{false};
    // Written before m_notStored is set, once.
    std::string m_notStoredMac;
    HRESULT m_notStoredCause = S_OK;
    std::atomic<bool> m_notStored{false};
    std::atomic<HRESULT> m_endResult{S_OK};
    std::atomic<uint64_t> m_packets{0};
    std::atomic<uint64_t> m_paired{0};
};
} // namespace qlhost
