// The sink through which a host hears about its connections: authentication results, errors
// and requests from peers. The host hands it to IServer::Start or IClient::Connect; the
// component calls it on its own callback threads, one call at a time per connection, never
// while holding a lock of the connection.
#pragma once

#include "qlmod/rvcore.h"

namespace zbLib
{
struct IMemory;
} // namespace zbLib

struct IConnectionCallback : IBrxBase
{
    // The component never asks a sink for any interface; hosts may answer this one.
    static constexpr GUID IID = win::MakeGuid("F0C5987E-A8A3-4F77-B5EA-42FB5E71C333");
    using Base = IBrxBase;

    // The peer's certificate passed verification; pAuthnData holds the AuthnDataKey values.
    // The result is not used.
    virtual HRESULT OnAuthenticationComplete(INetworkAddress* pNetworkAddress,
                                             zbLib::KVC* pAuthnData) = 0; // slot 3
    // The connection failed; pErrorData holds the ErrorDataKey values. The result is not used.
    virtual HRESULT OnError(zbLib::KVC* pErrorData) = 0; // slot 4
    // A request from the peer. *ppOutput, when set, goes back as the response; a failure
    // result goes back as the response's result without payload.
    virtual HRESULT OnData(INetworkAddress* pNetworkAddress, zbLib::IMemory* pInput,
                           zbLib::IMemory** ppOutput) = 0; // slot 5
};

namespace qlmod
{
// The keys of the collection handed to OnAuthenticationComplete.
enum AuthnDataKey : DWORD
{
    eAuthnData_MachineID = 0, // memory object: the peer's machine identifier, a 16-byte GUID
    eAuthnData_CertHash = 1,  // memory object: the digest of the peer's certificate
};

// The keys of the collection handed to OnError.
enum ErrorDataKey : DWORD
{
    eErrorData_Result = 0,         // INT: 0x80004005 socket or TLS failure, 0x800704DC peer rejected,
                                   // 0x800704D6 connections refused at the limits (to a server's
                                   // sinks, once per burst of them)
    eErrorData_SocketError = 1,    // DWORD: the connection's last socket error (a Winsock number)
    eErrorData_Description = 2,    // string object: empty; for refused connections why, and how many
    eErrorData_NetworkAddress = 4, // INetworkAddress: the peer
    eErrorData_Flag = 5,           // bool: false
    eErrorData_Kind = 6,           // DWORD: 2
};
} // namespace qlmod
