/*
 * Keeps the queued records in a power-of-two ring indexed by ever-growing record numbers, and puts
 * the reader's doorbell semaphore beside them. Push chooses between merging, appending and
 * lifting, and Append is the only way into the ring. Append keeps m_LastMoves and m_DownContacts
 * in step with each record it writes. Pop only advances m_Popped, so a taken record's slot is
 * simply reused later.
 */
#include "PointerDataQueue.h"

#include <algorithm>
#include <cerrno>

namespace {

constexpr size_t kFirstCapacity = 64;

bool IsMove(const _PointerData& record)
{
    return record.type == kPositionType || record.type == kAlternatePositionType;
}

}  // namespace

void PointerDataQueue::Push(const _PointerData& record)
{
    const Contact contact(record.device, record.contact);
    if (IsMove(record) && size() >= kMergeBound) {
        const auto queued = m_LastMoves.find(contact);
        // A number below m_Popped was already taken by the reader, so its slot may hold a newer
        // record; kNone also compares above m_Popped, hence its own test.
        if (queued != m_LastMoves.end() && queued->second != kNone && queued->second >= m_Popped) {
            At(queued->second) = record;
            return;
        }
    }
    if (size() < kBound) {
        Append(record);
        return;
    }
    // Only a touch-state record gets a reaction once full; any other record falls through and is
    // dropped.
    if (record.type == kTouchStateType)
        LiftDevice(record.device);
}

bool PointerDataQueue::Pop(_PointerData& record)
{
    return Pop(&record, 1) == 1;
}

size_t PointerDataQueue::Pop(_PointerData* records, size_t capacity)
{
    const size_t count = std::min(capacity, size());
    for (size_t i = 0; i < count; ++i)
        records[i] = At(m_Popped++);
    return count;
}

void PointerDataQueue::LiftDownContacts()
{
    // Copied first, because each Lift appends an up record that erases its contact from
    // m_DownContacts during the walk.
    const std::set<Contact> down = m_DownContacts;
    for (const Contact& contact : down)
        Lift(contact);
}

void PointerDataQueue::Clear()
{
    m_Ring.reset();
    m_Capacity = 0;
    m_Pushed = m_Popped = 0;
    m_LastMoves.clear();
    m_DownContacts.clear();
}

void PointerDataQueue::Append(const _PointerData& record)
{
    // Growing before writing keeps the mask in At valid, because capacity only ever doubles from
    // 64.
    if (size() == m_Capacity)
        Grow();
    const uint64_t number = m_Pushed++;
    At(number) = record;
    const Contact contact(record.device, record.contact);
    if (IsMove(record)) {
        m_LastMoves[contact] = number;
        return;
    }
    // Any other record of the contact stops later moves from merging into an older one, so order
    // around it stays intact.
    const auto queued = m_LastMoves.find(contact);
    if (queued != m_LastMoves.end())
        queued->second = kNone;
    if (record.type != kTouchStateType)
        return;
    if (record.pd.touching != 0)
        m_DownContacts.insert(contact);
    else
        m_DownContacts.erase(contact);
}

// Each waiting record keeps its number: it moves to its place in the larger ring.
void PointerDataQueue::Grow()
{
    // Waiting numbers 60 to 70 in 64 slots move to 128 slots, so number 65 goes from slot 1 to
    // slot 65.
    const size_t capacity = m_Capacity == 0 ? kFirstCapacity : 2 * m_Capacity;
    std::unique_ptr<_PointerData[]> ring(new _PointerData[capacity]);
    for (uint64_t number = m_Popped; number != m_Pushed; ++number)
        ring[number & (capacity - 1)] = At(number);
    m_Ring = std::move(ring);
    m_Capacity = capacity;
}

void PointerDataQueue::LiftDevice(uint8_t device)
{
    // Pairs sort by device first, so these bounds cover every contact number of the device.
    const auto first = m_DownContacts.lower_bound(Contact(device, 0));
    const auto last = m_DownContacts.upper_bound(Contact(device, 0xff));
    const std::set<Contact> down(first, last);
    for (const Contact& contact : down)
        Lift(contact);
}

void PointerDataQueue::Lift(const Contact& contact)
{
    // Zeroed, so touching is 0 and Append records the contact as up.
    _PointerData lift{};
    lift.type = kTouchStateType;
    lift.device = contact.first;
    lift.contact = contact.second;
    Append(lift);
}

ReaderDoorbell::ReaderDoorbell()
{
    sem_init(&m_Semaphore, 0, 0);
}

ReaderDoorbell::~ReaderDoorbell()
{
    sem_destroy(&m_Semaphore);
}

int ReaderDoorbell::TakeSleepers(int most)
{
    // For example, with 3 counted and most 5, 3 are taken and the count drops to 0.
    const int taken = std::min(most, m_Sleepers);
    m_Sleepers -= taken;
    return taken;
}

void ReaderDoorbell::Sleep()
{
    // Only an interrupted wait is retried; any other failure returns without a post.
    while (sem_wait(&m_Semaphore) != 0 && errno == EINTR) {
    }
}

void ReaderDoorbell::Ring(int sleepers)
{
    for (int i = 0; i < sleepers; ++i)
        sem_post(&m_Semaphore);
}
