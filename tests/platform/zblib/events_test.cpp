#include "platform/win/win_errors.h"
#include "platform/zblib/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace
{
TEST(Events, ManualResetStaysSetUntilReset)
{
    zbLib::CEvent e;
    ASSERT_EQ(TRUE, e.Create(TRUE));
    EXPECT_EQ(TRUE, e.IsCreated());
    EXPECT_EQ(FALSE, e.IsSignalled());
    e.Set();
    e.Set(); // setting twice is still one signal
    HANDLE h = e.GetHandle();
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(h, 0));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(h, 0));
    e.Reset();
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(h, 0));
}

TEST(Events, AutoResetReleasesOneWaitOnly)
{
    zbLib::CEvent e;
    ASSERT_EQ(TRUE, e.Create(FALSE));
    e.Set();
    EXPECT_EQ(TRUE, e.IsSignalled()); // looking does not consume it
    HANDLE h = e.GetHandle();
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(h, 0));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(h, 0));
}

TEST(Events, AutoResetWakesExactlyOneOfManyWaiters)
{
    zbLib::CEvent e;
    ASSERT_EQ(TRUE, e.Create(FALSE));
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back(
            [&]
            {
                if (WaitForSingleObject(e.GetHandle(), 300) == WAIT_OBJECT_0)
                    ++woken;
            });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    e.Set();
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(1, woken.load());
}

TEST(Events, WaitAnyGivesTheLowestSignalledIndex)
{
    std::vector<zbLib::CEvent> events(MAXIMUM_WAIT_OBJECTS);
    std::vector<HANDLE> handles;
    for (auto& e : events)
    {
        ASSERT_EQ(TRUE, e.Create(TRUE));
        handles.push_back(e.GetHandle());
    }
    events[63].Set();
    events[17].Set();
    EXPECT_EQ(WAIT_OBJECT_0 + 17, zbLib::WaitForAny(handles.data(), MAXIMUM_WAIT_OBJECTS, 0));
    events[17].Reset();
    EXPECT_EQ(WAIT_OBJECT_0 + 63, zbLib::WaitForAny(handles.data(), MAXIMUM_WAIT_OBJECTS, 0));
}

TEST(Events, WaitAnyTimesOutAfterItsTime)
{
    zbLib::CEvent a, b;
    ASSERT_EQ(TRUE, a.Create(TRUE));
    ASSERT_EQ(TRUE, b.Create(FALSE));
    HANDLE handles[] = {a.GetHandle(), b.GetHandle()};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WAIT_TIMEOUT, zbLib::WaitForAny(handles, 2, 60));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(55));
}

TEST(Events, WaitAnyWakesWhenAnotherThreadSets)
{
    zbLib::CEvent a, b;
    ASSERT_EQ(TRUE, a.Create(FALSE));
    ASSERT_EQ(TRUE, b.Create(FALSE));
    HANDLE handles[] = {a.GetHandle(), b.GetHandle()};
    std::thread setter(
        [&]
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            b.Set();
        });
    EXPECT_EQ(WAIT_OBJECT_0 + 1, zbLib::WaitForAny(handles, 2, INFINITE));
    setter.join();
}

TEST(Events, BadWaitsFail)
{
    zbLib::CEvent a;
    ASSERT_EQ(TRUE, a.Create(TRUE));
    HANDLE handles[MAXIMUM_WAIT_OBJECTS + 1] = {};
    for (auto& h : handles)
        h = a.GetHandle();
    EXPECT_EQ(WAIT_FAILED, zbLib::WaitForAny(handles, 0, 0));
    EXPECT_EQ(WAIT_FAILED, zbLib::WaitForAny(handles, MAXIMUM_WAIT_OBJECTS + 1, 0));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, win::GetLastError());
    int notAnEvent = 0;
    HANDLE bogus[] = {&notAnEvent};
    EXPECT_EQ(WAIT_FAILED, zbLib::WaitForAny(bogus, 1, 0));
    EXPECT_EQ(FALSE, SetEvent(nullptr));
}

TEST(Events, ShutdownFlagStaysSet)
{
    zbLib::CShutdownFlag flag;
    EXPECT_EQ(FALSE, flag.IsSet());
    flag.Set();
    EXPECT_EQ(TRUE, flag.IsSet());
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(flag.GetHandle(), 0));
    EXPECT_EQ(TRUE, flag.IsSet());
}
} // namespace
