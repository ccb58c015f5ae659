// The bounded received queue: what gives way under overload.
#include "PointerDataQueue.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr uint64_t kMove = 1;
constexpr uint64_t kTouchState = 2;
constexpr uint64_t kRawByte = 8;

// Touch-state records carry pd.touching and all others carry pd.x, which is how the tests read
// them back.
_PointerData Record(uint64_t type, uint8_t device, uint8_t contact, uint64_t x = 0, bool down = false)
{
    _PointerData record{};
    record.type = type;
    record.device = device;
    record.contact = contact;
    if (type == kTouchState)
        record.pd.touching = down ? 1 : 0;
    else
        record.pd.x = x;
    return record;
}

// Raw-byte records of a device no test looks at, up to `count` queued.
void FillTo(PointerDataQueue& queue, size_t count)
{
    // Pushes only while the size is below count, so a queue already at or past count gets nothing
    // added.
    while (queue.size() < count)
        queue.Push(Record(kRawByte, 9, 0));
}

std::vector<_PointerData> Drain(PointerDataQueue& queue)
{
    std::vector<_PointerData> records;
    _PointerData record;
    // Pops until Pop reports an empty queue, keeping the records of every device but the filler's
    // in queue order.
    while (queue.Pop(record))
        if (record.device != 9)
            records.push_back(record);
    return records;
}

TEST(PointerDataQueue, BelowTheMergeBoundEveryRecordIsQueuedInOrder)
{
    PointerDataQueue queue;
    queue.Push(Record(kMove, 1, 0, 10));
    queue.Push(Record(kMove, 1, 0, 20));
    queue.Push(Record(kTouchState, 1, 0, 0, true));
    const std::vector<_PointerData> records = Drain(queue);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].pd.x, 10u);
    EXPECT_EQ(records[1].pd.x, 20u);
    EXPECT_EQ(records[2].type, kTouchState);
}

TEST(PointerDataQueue, UnderOverloadAContactsMovesMergeAndTheNewestPositionWins)
{
    PointerDataQueue queue;
    queue.Push(Record(kTouchState, 1, 0, 0, true));
    queue.Push(Record(kMove, 1, 0, 10));
    // The queue now holds kMergeBound records, and from here a contact's move may merge instead of
    // being queued.
    FillTo(queue, PointerDataQueue::kMergeBound);
    // Its latest queued record is a move before the filler: merged there.
    queue.Push(Record(kMove, 1, 0, 20));
    // x = 30 overwrites 20 in the same queued record, so contact 0's drained move reads 30 in its
    // original place at index 1.
    queue.Push(Record(kMove, 1, 0, 30));
    // Another contact's latest record is its touch-down: its first move is
    // queued, the next merges into it.
    queue.Push(Record(kTouchState, 1, 1, 0, true));
    queue.Push(Record(kMove, 1, 1, 40));
    queue.Push(Record(kMove, 1, 1, 50));
    // Only contact 1's touch-down and its first move grew the queue, giving kMergeBound + 2.
    EXPECT_EQ(queue.size(), PointerDataQueue::kMergeBound + 2);

    const std::vector<_PointerData> records = Drain(queue);
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[1].type, kMove);
    EXPECT_EQ(records[1].pd.x, 30u);
    EXPECT_EQ(records[2].type, kTouchState);
    EXPECT_EQ(records[3].pd.x, 50u);
}

TEST(PointerDataQueue, AMoveAfterItsMergedRecordWasTakenIsQueuedAfresh)
{
    PointerDataQueue queue;
    queue.Push(Record(kMove, 1, 0, 10));
    // Pop takes the x = 10 move from the front, so the later move finds no queued record to merge
    // into.
    FillTo(queue, PointerDataQueue::kMergeBound);
    _PointerData taken;
    ASSERT_TRUE(queue.Pop(taken));
    FillTo(queue, PointerDataQueue::kMergeBound);
    queue.Push(Record(kMove, 1, 0, 20));
    EXPECT_EQ(taken.pd.x, 10u);
    // After refilling, the x = 20 move is queued as a new record, which grows the queue to
    // kMergeBound + 1.
    EXPECT_EQ(queue.size(), PointerDataQueue::kMergeBound + 1);
    const std::vector<_PointerData> records = Drain(queue);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].pd.x, 20u);
}

TEST(PointerDataQueue, ATouchStateBeyondTheBoundLiftsTheContactsOfItsDeviceThatAreDown)
{
    PointerDataQueue queue;
    queue.Push(Record(kTouchState, 1, 0, 0, true));
    queue.Push(Record(kTouchState, 1, 2, 0, true));
    queue.Push(Record(kTouchState, 1, 3, 0, true));
    queue.Push(Record(kTouchState, 1, 3, 0, false));
    queue.Push(Record(kTouchState, 2, 0, 0, true));
    // Device 1 now has contacts 0 and 2 down (contact 3 went back up), and device 2 has contact 0
    // down.
    FillTo(queue, PointerDataQueue::kBound);

    queue.Push(Record(kTouchState, 1, 0, 0, false));
    queue.Push(Record(kTouchState, 1, 5, 0, true));
    queue.Push(Record(kRawByte, 1, 0));
    queue.Push(Record(kMove, 1, 7, 10));
    // Past kBound, the four pushes added only two records: not-touching states for device 1's
    // contacts 0 and 2. Contact 5's touch-down, the raw byte and the move add nothing, and device
    // 2's contact is left down.
    EXPECT_EQ(queue.size(), PointerDataQueue::kBound + 2);

    const std::vector<_PointerData> records = Drain(queue);
    ASSERT_EQ(records.size(), 7u);
    for (size_t i = 5; i < 7; ++i) {
        EXPECT_EQ(records[i].type, kTouchState);
        EXPECT_EQ(records[i].device, 1);
        EXPECT_EQ(records[i].pd.touching, 0);
    }
    EXPECT_EQ(records[5].contact, 0);
    EXPECT_EQ(records[6].contact, 2);
}

TEST(PointerDataQueue, LiftingTakesEveryContactDownOnceAndClearingForgetsThem)
{
    PointerDataQueue queue;
    queue.Push(Record(kTouchState, 1, 0, 0, true));
    queue.Push(Record(kTouchState, 3, 4, 0, true));
    queue.LiftDownContacts();
    // The second call adds nothing, because each down contact is lifted once: four records in all.
    queue.LiftDownContacts();
    const std::vector<_PointerData> records = Drain(queue);
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[2].device, 1);
    EXPECT_EQ(records[3].device, 3);
    EXPECT_EQ(records[3].pd.touching, 0);

    queue.Push(Record(kTouchState, 1, 0, 0, true));
    queue.Push(Record(kMove, 1, 0, 10));
    queue.Clear();
    EXPECT_TRUE(queue.empty());
    // Clear drops the down-contact state as well as the records, so lifting afterwards queues
    // nothing.
    queue.LiftDownContacts();
    EXPECT_TRUE(queue.empty());
}

}  // namespace
