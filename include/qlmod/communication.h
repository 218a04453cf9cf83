// The connection layer as a host sees it: the communication manager that starts and ends it
// and makes servers and clients, the server that listens for paired machines, the client that
// connects to one, and the network node the host describes a machine with.
//
// A host initializes a communication manager, creates a server for its own node (listening on
// every IPv4 address of that node) or a client for a paired machine's node (connecting to each
// of its IPv4 addresses), then starts the server or connects the client with its
// IConnectionCallback, and sends requests. Every connection is mutually authenticated TLS; a
// peer is accepted only when its certificate stands in the trust list that pairing filled.
#pragma once

#include "qlmod/class_ids.h"
#include "qlmod/connection_callback.h"
#include "qlmod/kvc.h"
#include "qlmod/memory.h"
#include "qlmod/result_codes.h"
#include "qlmod/rvcore.h"

namespace qlmod
{
// The keys of the node attributes (INetworkNode::GetAttributes). The attributes that
// IDiscoveryCallback::OnNodeDiscovered hands over carry the machine identifier under the same
// key, so they serve as they stand.
enum NetworkNodeKey : DWORD
{
    // GUID, optional: the local adapter whose first IPv4 address a client connects from.
    eNetworkNode_AdapterID = 5,
    // Memory object of 16 bytes (a GUID), optional: the machine identifier of the node. A
    // client that is given one accepts only a peer whose certificate names that machine.
    eNetworkNode_MachineID = 7,
};

// The keys of the configuration handed to CreateServer and CreateClient.
enum ConnectionConfigurationKey : DWORD
{
    eConnectionConfig_Port = 0, // DWORD, required: the TCP port to listen on or connect to
};

// Results a host may see besides the usual E_INVALIDARG, E_FAIL, E_OUTOFMEMORY, E_POINTER.
// The node has no usable IPv4 address, no MAC, or the configuration no port.
constexpr HRESULT HRESULT_NODE_NOT_SUPPORTED = MakeHresult(0x80070032);
// A server or client of that node is registered already (until it is stopped or disconnected).
constexpr HRESULT HRESULT_NODE_ALREADY_PRESENT = MakeHresult(0x80071392);
// IServer::Start on a started server, or IClient::Connect on a connected client (also one whose
// connection ended since): refused, nothing changes. Stop or Disconnect first.
constexpr HRESULT HRESULT_ALREADY_STARTED = HRESULT_FROM_WIN32(ERROR_ALREADY_INITIALIZED);
// The communication manager was cleaned up while the call waited.
constexpr HRESULT HRESULT_SHUTTING_DOWN = MakeHresult(0x8007045B);
// A synchronous request got no response in time.
constexpr HRESULT HRESULT_TIMED_OUT = MakeHresult(0x800705B4);
// The peer's certificate was not accepted (not trusted, or another machine than the node's).
constexpr HRESULT HRESULT_PEER_NOT_AUTHENTICATED = MakeHresult(0x80070575);
} // namespace qlmod

// Implemented by the host: one machine, its attributes and its network address.
struct INetworkNode : IBrxBase
{
    static constexpr GUID IID = win::MakeGuid("67A5E372-B223-4B93-9522-D6E18D4A57F0");
    using Base = IBrxBase;

    // A collection with the NetworkNodeKey values (one reference for the caller).
    virtual HRESULT GetAttributes(zbLib::KVC** ppAttributes) = 0; // slot 3
    // The host's own; the component never calls it.
    virtual HRESULT HostSlot4() = 0;
    // The node's MAC and IP addresses (one reference for the caller).
    virtual HRESULT GetNetworkAddress(INetworkAddress** ppAddress) = 0; // slot 5
};

// Listens on every IPv4 address of the local node and answers the peers that connect.
struct IServer : IBrxBase
{
    static constexpr GUID IID = win::MakeGuid("50921C2F-0C9C-40C0-AB19-2DD4B753FB8A");
    using Base = IBrxBase;

    // Listens; requests, authentications and errors of every accepted connection reach pCallback.
    // HRESULT_ALREADY_STARTED while started.
    virtual HRESULT Start(IConnectionCallback* pCallback) = 0; // slot 3
    // Closes the listeners; connections accepted before stay open. S_OK when not started.
    virtual HRESULT Stop() = 0; // slot 4
    // Sends pInput as a request to the peer pClientAddress (the address its sinks received).
    // ppSyncOutput NULL: asynchronous; otherwise blocks until the response, whose payload it
    // receives (one reference; what *ppSyncOutput held is released).
    virtual HRESULT SendData(INetworkAddress* pClientAddress, zbLib::IMemory* pInput,
                             zbLib::IMemory** ppSyncOutput) = 0; // slot 5
    virtual IObjectOwner* GetOwner() = 0;                        // slot 6
    virtual void SetOwner(IObjectOwner* owner) = 0;              // slot 7
    virtual void SetOwnerAndNotify(IObjectOwner* owner) = 0;     // slot 8
};

// Connects to a paired machine's node and sends it requests.
struct IClient : IBrxBase
{
    static constexpr GUID IID = win::MakeGuid("E4D2AD4F-B6F7-497F-870E-BC4C7D2E62C4");
    using Base = IBrxBase;

    // Connects to each IPv4 address of the node in turn; blocks until TLS is up or a step
    // failed or timed out. A failure at a later address keeps the earlier connections.
    // HRESULT_ALREADY_STARTED while connected.
    virtual HRESULT Connect(IConnectionCallback* pCallback) = 0; // slot 3
    // Closes the connections. S_OK when not connected.
    virtual HRESULT Disconnect() = 0; // slot 4
    // As IServer::SendData, to the node.
    virtual HRESULT SendData(zbLib::IMemory* pInput, zbLib::IMemory** ppSyncOutput) = 0; // slot 5
    virtual IObjectOwner* GetOwner() = 0;                                                // slot 6
    virtual void SetOwner(IObjectOwner* owner) = 0;                                      // slot 7
    virtual void SetOwnerAndNotify(IObjectOwner* owner) = 0;                             // slot 8
};

// The communication manager; its identifier is also its class identifier. The connection layer
// behind it is one per process: Cleanup through any communication manager ends every
// connection of the process. Releasing one that was initialized ends them only when no other
// initialized communication manager is left.
struct ICommunicationManager : IBrxBase
{
    static constexpr GUID IID = qlmod::CLSID_CommunicationManager;
    using Base = IBrxBase;

    // Brings the connection layer up (again after a Cleanup): the machine's credential, the
    // network-event thread, the thread pools.
    virtual HRESULT Initialize() = 0; // slot 3
    // Ends every connection and wakes every waiting caller; always S_OK.
    virtual HRESULT Cleanup() = 0; // slot 4
    // pConfiguration: the ConnectionConfigurationKey values. *pp is released first and holds
    // the new object (one reference) on success.
    virtual HRESULT CreateServer(INetworkNode* pNetworkNode, zbLib::KVC* pConfiguration,
                                 IServer** ppServer) = 0; // slot 5
    virtual HRESULT CreateClient(INetworkNode* pNetworkNode, zbLib::KVC* pConfiguration,
                                 IClient** ppClient) = 0; // slot 6
    // The next client connect reads the machine's adapters again. Both arguments are ignored.
    virtual HRESULT RefreshAdapters(DWORD reserved1, DWORD reserved2) = 0; // slot 7
    virtual IObjectOwner* GetOwner() = 0;                                  // slot 8
    virtual void SetOwner(IObjectOwner* owner) = 0;                        // slot 9
    virtual void SetOwnerAndNotify(IObjectOwner* owner) = 0;               // slot 10
};
