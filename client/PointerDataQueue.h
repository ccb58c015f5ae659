#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <utility>

#include "ReadData.h"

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
class PointerDataQueue {
public:
    static constexpr size_t kMergeBound = 4096;
    static constexpr size_t kBound = 8192;

    void Push(const _PointerData& record);
    // The oldest record into `record`; false when none waits.
    bool Pop(_PointerData& record);
    // Appends an up record for every contact that is down, of every device.
    void LiftDownContacts();
    // Drops every record and forgets the contacts, freeing the memory.
    void Clear();

    size_t size() const { return m_Records.size(); }
    bool empty() const { return m_Records.empty(); }
    const _PointerData& front() const { return m_Records.front(); }

private:
    using Contact = std::pair<uint8_t, uint8_t>;  // device, contact

    void Append(const _PointerData& record);
    void LiftDevice(uint8_t device);
    void Lift(const Contact& contact);

    // Elements of a deque stay where they are while others come and go at
    // its ends, so m_LastMoves may point into it.
    std::deque<_PointerData> m_Records;
    // The queued move that is its contact's latest queued record.
    std::map<Contact, _PointerData*> m_LastMoves;
    // Contacts whose latest queued touch-state record said down.
    std::set<Contact> m_DownContacts;
};
