// What every qlhost command that talks to other machines does first: load the component and
// the sibling modules beside it, pick the network adapter, read the product options and run
// the component's initial setup; and the small pieces they share (failure lines, signals).
#pragma once

#include "module_library.h"
#include "qlmod/brxneti.h"
#include "qlmod/kvc.h"
#include "qlmod/memory.h"
#include "qlmod/smart_ptr.h"

#include <string>
#include <vector>

namespace qlhost
{
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Writes "qlhost: <message>" on stderr; kExitFailed.
int Fail(const std::string& message);
// "0x800705B4 (discovery timed out)".
std::string HrText(HRESULT hr);
// The same in the words of connections: "0x800705B4 (no answer came in time)".
std::string ConnectionHrText(HRESULT hr);

// The memory object under key of kvc, held in holder; NULL when there is none.
zbLib::IMemory* MemoryAt(zbLib::KVC* kvc, DWORD key, rv::SmartPtr<zbLib::IMemory>& holder);
// The configuration of a server or client: the TCP port alone. NULL without memory.
rv::SmartPtr<zbLib::KVC> PortConfiguration(DWORD port);

// The component and the sibling modules a host needs beside it. Declared before any object of
// theirs, so that every object goes before the code that holds it.
struct CHostModules
{
    CModuleLibrary component;
    CModuleLibrary rvcore;
    CModuleLibrary brxneti;
    rv::SmartPtr<IBrxNetServices> services;

    // The component from libraryPath, its store checked (a lost one is said on stderr and its
    // firewall rules made anew), the modules from its directory, the network-driver services
    // started; false with a message.
    bool Load(const std::string& libraryPath, std::string& error);
};

// The adapter chosen for a command, with its name and its first IPv4 address.
struct ChosenAdapter
{
    rv::SmartPtr<IAdapter> adapter;
    std::string name;
    std::string ipv4;
};

// The named adapter, or the first with an IPv4 address; false with a message.
bool ChooseAdapter(IBrxNetServices* services, const std::string& wanted, ChosenAdapter& out,
                   std::string& error);
// Every IPv4 address of the adapter, in its order.
std::vector<std::string> IPv4Addresses(IAdapter* adapter);

// The port and the password must both be set before discovery can pair with anybody.
bool CheckDiscoveryOptions(const CModuleLibrary& rvcore, std::string& error);
// The port set with qlctl; false with a message when none is.
bool ReadPort(const CModuleLibrary& rvcore, DWORD& port, std::string& error);
// The component's initial setup (configuration, credential, firewall block rule).
bool RunInitialSetup(const CModuleLibrary& component, std::string& error);

// A signalfd for SIGINT and SIGTERM (blocked in every thread by main); -1 on failure.
int OpenSignalFd();

class CFd
{
public:
    explicit CFd(int fd) : m_fd(fd) {}
    ~CFd();
    CFd(const CFd&) = delete;
    CFd& operator=(const CFd&) = delete;
    int Get() const { return m_fd; }

private:
    int m_fd;
};
} // namespace qlhost
