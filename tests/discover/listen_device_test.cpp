// The listen socket hears its network's broadcasts: on an interface that is not loopback it is
// tied to the interface rather than bound to the address, which would hear only datagrams sent
// to the address itself. Runs in a network namespace of its own (a child process), made and
// gone with that process.
#include "tests/discover/server_test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/live_object_fixture.h"
#include "tests/support/temp_dir.h"

#include <sched.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace
{
using namespace rv::discover;
using namespace qltest;
using rv::SmartPtr;

constexpr char kChildOut[] = "QLDISCOVER_NETNS_OUT";

// The body in the child: "ok", "skip: why" or "fail: why" into the out file.
std::string ListenOnVeth()
{
    if (::unshare(CLONE_NEWNET) != 0)
        return "skip: no right to make a network namespace";
    // The pair lives in this process's namespace alone and goes with it.
    if (std::system("{ ip link add qlsrv0 type veth peer name qlsrv1 && ip link set qlsrv1 up && "
                    "ip addr add 10.77.0.1/24 dev qlsrv0 && ip addr add 10.77.0.2/24 dev qlsrv0 && "
                    "ip link set qlsrv0 up && ip link set lo up; } >/dev/null 2>&1") != 0)
        return "skip: cannot make a veth pair (iproute2)";

    SetUpMachine();
    CScopedTestClock clock;
    const WORD port = FreePort();
    SmartPtr<zbLib::KVC> settings = DiscoverySettings(port, port);
    settings->SetObject(eDMSettings_LocalIPList, AddressList({L"10.77.0.1"}).Get());
    SmartPtr<IIPAddress> bindIP = Address(L"10.77.0.1");
    SmartPtr<CRecordingCallback> callback = CRecordingCallback::Create();
    SmartPtr<CTestServer> server = CTestServer::Create();
    if (server->Initialize(settings.Get()) != S_OK || server->Start(bindIP.Get(), callback.Get()) != S_OK)
        return "fail: the server did not start";

    // A broadcast of the network from the interface's other address; sent until the reader
    // is listening.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in from = V4("10.77.0.2");
    ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
    const sockaddr_in to = V4("10.77.0.255", port);
    const BYTE junk[8] = {};
    const bool heard = WaitFor(
        [&]
        {
            ::sendto(fd, junk, sizeof junk, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            return WaitFor([&] { return server->Entry(L"10.77.0.2").Get() != nullptr; }, 50);
        });
    ::close(fd);
    server->Stop();
    if (!heard)
        return "fail: the broadcast did not reach the server";
    return "ok";
}

TEST(ListenDeviceTest, TheServerHearsBroadcastsOfItsInterfacesNetwork)
{
    // The child makes its machine in this directory.
    CScopedStateDir state;
    CTempDir dir;
    const std::string out = dir.File("child.out");
    ASSERT_EQ(0, RunSelf("ListenDeviceChild.Run", {{kChildOut, out}}));
    std::ifstream in(out);
    std::string result;
    std::getline(in, result);
    if (result.rfind("skip", 0) == 0)
        GTEST_SKIP() << result;
    EXPECT_EQ("ok", result);
}

TEST(ListenDeviceChild, Run)
{
    const char* out = std::getenv(kChildOut);
    if (out == nullptr || *out == '\0')
        GTEST_SKIP() << "runs only as the child process of ListenDeviceTest";
    const int live = rv::core::LiveObjectCount().load();
    const std::string result = ListenOnVeth();
    std::ofstream(out) << result << "\n";
    EXPECT_EQ(live, rv::core::LiveObjectCount().load());
}
} // namespace
