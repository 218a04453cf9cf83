/*
 * Drives a task queue by hand on one thread: tasks are added, taken as entries and run through the
 * list. The second argument of `Add` puts a task ahead of the others, and the third hands its
 * ownership to the list. A shared journal shows the order of execution, and a counter shows when
 * tasks are destroyed.
 */
#include "platform/zblib/task_list.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace
{
// Records its runs and its destruction in the test's journal.
class CJournalTask : public zbLib::CTask
{
public:
    CJournalTask(std::vector<int>& journal, int id, int* destroyed = nullptr)
        : m_journal(journal), m_id(id), m_destroyed(destroyed)
    {
    }
    // Counts only if the test passed a counter. It overrides the base destructor, so a delete
    // through `CTask` reaches it.
    ~CJournalTask() override
    {
        if (m_destroyed != nullptr)
            ++*m_destroyed;
    }
    void Execute(HANDLE) override { m_journal.push_back(m_id); }

private:
    // The journal and the counter belong to the test and must outlive the task, so tests declare
    // them before the list.
    std::vector<int>& m_journal;
    int m_id;
    int* m_destroyed;
};

void RunAll(zbLib::CTaskList& list)
{
    // An entry tests false once the list is empty, which ends the loop.
    while (zbLib::CTaskList::CEntry entry = list.TakeNext())
        list.RunItem(entry, nullptr);
}

TEST(CTaskListTest, RunsFirstInFirstOutAndAheadTasksFirst)
{
    std::vector<int> journal;
    CJournalTask one(journal, 1), two(journal, 2), three(journal, 3);
    zbLib::CTaskList list;
    ASSERT_TRUE(list.Add(&one, 0, 0));
    ASSERT_TRUE(list.Add(&two, 0, 0));
    ASSERT_TRUE(list.Add(&three, 1, 0));
    EXPECT_EQ(3u, list.GetLength());
    RunAll(list);
    // Task 3 was added last but ahead, so it overtakes 1 and 2, which keep their order.
    EXPECT_EQ((std::vector<int>{3, 1, 2}), journal);
    EXPECT_EQ(0u, list.GetLength());
    EXPECT_FALSE(list.TakeNext());
}

TEST(CTaskListTest, OwnedTasksAreDestroyedAfterTheyRanOrWithTheList)
{
    std::vector<int> journal;
    int destroyed = 0;
    CJournalTask kept(journal, 1, &destroyed);
    {
        zbLib::CTaskList list;
        ASSERT_TRUE(list.Add(&kept, 0, 0));
        // `release` gives up the pointer because the list now owns the task and will destroy it.
        ASSERT_TRUE(list.Add(std::make_unique<CJournalTask>(journal, 2, &destroyed).release(), 0, 1));
        ASSERT_TRUE(list.Add(std::make_unique<CJournalTask>(journal, 3, &destroyed).release(), 0, 1));
        zbLib::CTaskList::CEntry first = list.TakeNext();
        list.RunItem(first, nullptr);
        EXPECT_EQ(0, destroyed) << "a task the list does not own is never destroyed by it";
        zbLib::CTaskList::CEntry second = list.TakeNext();
        EXPECT_TRUE(second.IsOwned());
        list.RunItem(second, nullptr);
        EXPECT_EQ(1, destroyed) << "destroyed once it ran";
        // Running an owned task empties its entry, so the entry cannot lead back to the destroyed
        // task.
        EXPECT_FALSE(second);
    }
    EXPECT_EQ(2, destroyed) << "the unrun owned task goes with the list";
    EXPECT_EQ((std::vector<int>{1, 2}), journal);
}

TEST(CTaskListTest, FullListRefusesTasksAndLeavesThemWithTheCaller)
{
    std::vector<int> journal;
    int destroyed = 0;
    zbLib::CTaskList list;
    list.SetMaxLength(2);
    EXPECT_EQ(2u, list.GetMaxLength());
    ASSERT_TRUE(list.Add(std::make_unique<CJournalTask>(journal, 1, &destroyed).release(), 0, 1));
    ASSERT_TRUE(list.Add(std::make_unique<CJournalTask>(journal, 2, &destroyed).release(), 0, 1));
    // Held by a smart pointer until an add succeeds. A refused add takes no ownership, so `get` is
    // passed here and `release` only below.
    auto refused = std::make_unique<CJournalTask>(journal, 3, &destroyed);
    EXPECT_FALSE(list.Add(refused.get(), 0, 1));
    EXPECT_FALSE(list.Add(refused.get(), 1, 1)) << "ahead does not pass the bound";
    EXPECT_EQ(0, destroyed);
    EXPECT_FALSE(list.Add(nullptr, 0, 1));

    // Taking a task frees its place at once, before it has run.
    zbLib::CTaskList::CEntry entry = list.TakeNext();
    EXPECT_TRUE(list.Add(refused.release(), 0, 1)) << "room again once a task was taken";
    list.RunItem(entry, nullptr);
    RunAll(list);
    EXPECT_EQ((std::vector<int>{1, 2, 3}), journal);
    EXPECT_EQ(3, destroyed);
}

TEST(CTaskListTest, RemoveAllDestroysOwnedTasksOnly)
{
    std::vector<int> journal;
    int destroyed = 0;
    CJournalTask kept(journal, 1, &destroyed);
    zbLib::CTaskList list;
    ASSERT_TRUE(list.Add(&kept, 0, 0));
    ASSERT_TRUE(list.Add(std::make_unique<CJournalTask>(journal, 2, &destroyed).release(), 0, 1));
    list.RemoveAll();
    // Only the owned task 2 is counted; `kept` lives on the stack until the test ends.
    EXPECT_EQ(1, destroyed);
    EXPECT_EQ(0u, list.GetLength());
    EXPECT_TRUE(journal.empty());
}
} // namespace
