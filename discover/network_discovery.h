// The object through which a host starts and stops discovery. Each start builds the
// discovery settings afresh: a copy of the host's parameters, the adapter's MAC and the
// local IPv4 addresses, the persisted tunables (written with their defaults when missing,
// and winning over the host's values) and the port and password of the product options
// (which never replace the host's).
#pragma once

#include "core/live_object_counter.h"
#include "core/object_impl.h"
#include "core/trusted_interface_loader.h"
#include "core/zb_settings_loader.h"
#include "discover/discover_mode_server.h"
#include "platform/zblib/critical_section.h"
#include "qlmod/discovery.h"
#include "qlmod/ivc.h"
#include "qlmod/kvc.h"
#include "qlmod/rvcore.h"

#include <atomic>

namespace rv::discover
{
class CNetworkDiscovery : public CObjectImpl<CObjectBase, INetworkDiscovery, IAdapterDiscovery>
{
public:
    CNetworkDiscovery();
    ~CNetworkDiscovery() override;

    // INetworkDiscovery: discovery bound to an address (or to any, with BindSenderIP false).
    HRESULT Start(IIPAddress* pBindIP, zbLib::KVC* pParams, IDiscoveryCallback* pCallback) override;
    // IAdapterDiscovery: discovery on an adapter's first IPv4 address.
    HRESULT Start(IAdapter* pAdapter, zbLib::KVC* pParams, IDiscoveryCallback* pCallback) override;
    HRESULT Stop() override;

    // The settings pass of a start. With bClone the host's parameters are copied into the
    // settings first; otherwise the settings already hold that copy.
    HRESULT AddInternalSettings(zbLib::KVC* pParams, bool bClone);
    // Copies the persisted tunables and the product options into pSettings.
    HRESULT GetSettings(zbLib::KVC* pSettings);
    // Writes the default of every persisted tunable that is not stored, in one commit.
    HRESULT CreateDefaultSettings();
    // The port and password of the product options, where pSettings holds none.
    HRESULT GetQuillonSettings(zbLib::KVC* pSettings);
    HRESULT InitSettingsManager();
    HRESULT InitQuillonObject();

    // The adapter's first IPv4 address; S_OK with *ppBindIP left NULL when it has none.
    static HRESULT GetBindIP(IAdapter* pAdapter, IIPAddress** ppBindIP);
    // Every IPv4 address of the machine's adapters.
    static HRESULT GetLocalIPList(zbLib::IVC** ppIPList);

    // The settings of the last start that got past the "already started" test.
    zbLib::KVC* Settings() const { return m_pSettings.Get(); }
    // The server, once a start has made it.
    CDiscoverModeServer* Server() const { return m_pServer.Get(); }

private:
    // Makes the server on first use.
    HRESULT InitDiscoverModeServer();
    // Whether a host callback of this object's discovery is calling: the object's lock may be
    // held by a host thread that waits for that very callback to return.
    bool InDiscoveryCallback() const;
    // A Start made from such a callback: the run it comes from has not ended.
    HRESULT StartFromCallback();
    // A copy of the host's parameters into the settings member.
    HRESULT CloneParameters(zbLib::KVC* pParams);
    // The adapter's MAC and the local IPv4 addresses into the settings.
    HRESULT AddAdapterSettings(IAdapter* pAdapter);
    HRESULT InitializeAndStartServer(IIPAddress* pBindIP, IDiscoveryCallback* pCallback);

    // Serialises the host's Start and Stop calls, and the settings passes.
    zbLib::CCriticalSection m_lock;
    SmartPtr<CDiscoverModeServer> m_pServer;
    // The server as the callback test reads it without the lock; set once it exists.
    std::atomic<CDiscoverModeServer*> m_pServerSeen{nullptr};
    SmartPtr<zbLib::KVC> m_pSettings;
    // Each object goes before the loader that holds its code.
    rv::core::TrustedInterfaceLoader m_optionsLoader;
    SmartPtr<IOptions> m_pOptions;
    rv::core::ZbSettingsLoader m_settingsLoader;
    SmartPtr<IZbSettingsManager> m_pSettingsManager;
    CLiveObjectCounter<CNetworkDiscovery> m_liveCounter;
};
} // namespace rv::discover
