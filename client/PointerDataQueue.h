#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include <semaphore.h>

#include "Kwapi.h"

// The received pointer-data records, oldest first, on their way from the
// reactor thread to the reader thread. Not locked itself: every user holds
// theSecondaryRequestMutex.
//
// The queue is bounded. Below kMergeBound every record is queued. From there
// on a move (types 1 and 0x1000) overwrites the contact's queued move when
// that is still the contact's latest queued record, so the newest position
// wins; otherwise it is queued while fewer than kBound records wait, else
// dropped. Every other record is queued while fewer than kBound wait. A
// touch-state record (type 2) that finds the queue at kBound is dropped and
// every contact of its device that is down, as far as the queued records
// say, is lifted by an appended up record, so no cursor is left stuck; the
// lifts may go beyond the bound, at most one per contact down. Other records
// beyond the bound are dropped.
//
// The records lie in one ring that grows by doubling and is kept until
// Clear, so queuing and taking a record allocate nothing once it has grown.
class PointerDataQueue {
public:
    static constexpr size_t kMergeBound = 4096;
    static constexpr size_t kBound = 8192;

    void Push(const _PointerData& record);
    // The oldest record into `record`; false when none waits.
    bool Pop(_PointerData& record);
    // The oldest records, at most `capacity`, into `records`; how many.
    size_t Pop(_PointerData* records, size_t capacity);
    // Appends an up record for every contact that is down, of every device.
    void LiftDownContacts();
    // Drops every record and forgets the contacts, freeing the memory.
    void Clear();

    size_t size() const { return static_cast<size_t>(m_Pushed - m_Popped); }
    bool empty() const { return m_Pushed == m_Popped; }
    const _PointerData& front() const { return At(m_Popped); }

private:
    using Contact = std::pair<uint8_t, uint8_t>;  // device, contact
    // Records are numbered in the order queued; a number stays with its
    // record while it waits.
    static constexpr uint64_t kNone = UINT64_MAX;

    _PointerData& At(uint64_t number) const { return m_Ring[number & (m_Capacity - 1)]; }
    void Append(const _PointerData& record);
    void Grow();
    void LiftDevice(uint8_t device);
    void Lift(const Contact& contact);

    std::unique_ptr<_PointerData[]> m_Ring;
    size_t m_Capacity = 0;  // a power of two
    uint64_t m_Pushed = 0;
    uint64_t m_Popped = 0;
    // The number of the queued move that is its contact's latest queued
    // record; kNone or a number already taken when there is none. Entries
    // stay until Clear, so a known contact costs no allocation.
    std::map<Contact, uint64_t> m_LastMoves;
    // Contacts whose latest queued touch-state record said down.
    std::set<Contact> m_DownContacts;
};

// Where the reader thread sleeps while the received queue is empty, and how
// it is woken: a semaphore, rung only when a reader sleeps. A reader woken
// from a condition wait would take the queue's mutex back marked as
// contended, and its next unlock would enter the kernel once more, though
// nobody waits. The count of sleepers is guarded by theSecondaryRequestMutex;
// Sleep and Ring are called with the mutex released.
class ReaderDoorbell {
public:
    ReaderDoorbell();
    ~ReaderDoorbell();
    ReaderDoorbell(const ReaderDoorbell&) = delete;
    ReaderDoorbell& operator=(const ReaderDoorbell&) = delete;

    // Under the mutex, before it is released to sleep: this reader will.
    void ExpectSleeper() { ++m_Sleepers; }
    // Under the mutex: how many sleepers to ring, at most `most`; they are
    // then no longer counted.
    int TakeSleepers(int most);
    // Without the mutex.
    void Sleep();
    void Ring(int sleepers);

private:
    sem_t m_Semaphore;
    int m_Sleepers = 0;
};
