#include "PointerDataQueue.h"

namespace {

constexpr uint64_t kPositionType = 1;
constexpr uint64_t kTouchStateType = 2;
constexpr uint64_t kAlternatePositionType = 0x1000;

bool IsMove(const _PointerData& record)
{
    return record.type == kPositionType || record.type == kAlternatePositionType;
}

}  // namespace

void PointerDataQueue::Push(const _PointerData& record)
{
    const Contact contact(record.device, record.contact);
    if (IsMove(record) && m_Records.size() >= kMergeBound) {
        const auto queued = m_LastMoves.find(contact);
        if (queued != m_LastMoves.end()) {
            *queued->second = record;
            return;
        }
    }
    if (m_Records.size() < kBound) {
        Append(record);
        return;
    }
    if (record.type == kTouchStateType)
        LiftDevice(record.device);
}

bool PointerDataQueue::Pop(_PointerData& record)
{
    if (m_Records.empty())
        return false;
    record = m_Records.front();
    const auto queued = m_LastMoves.find(Contact(record.device, record.contact));
    if (queued != m_LastMoves.end() && queued->second == &m_Records.front())
        m_LastMoves.erase(queued);
    m_Records.pop_front();
    return true;
}

void PointerDataQueue::LiftDownContacts()
{
    const std::set<Contact> down = m_DownContacts;
    for (const Contact& contact : down)
        Lift(contact);
}

void PointerDataQueue::Clear()
{
    std::deque<_PointerData>().swap(m_Records);
    m_LastMoves.clear();
    m_DownContacts.clear();
}

void PointerDataQueue::Append(const _PointerData& record)
{
    m_Records.push_back(record);
    const Contact contact(record.device, record.contact);
    if (IsMove(record)) {
        m_LastMoves[contact] = &m_Records.back();
        return;
    }
    m_LastMoves.erase(contact);
    if (record.type != kTouchStateType)
        return;
    if (record.pd.touching != 0)
        m_DownContacts.insert(contact);
    else
        m_DownContacts.erase(contact);
}

void PointerDataQueue::LiftDevice(uint8_t device)
{
    const auto first = m_DownContacts.lower_bound(Contact(device, 0));
    const auto last = m_DownContacts.upper_bound(Contact(device, 0xff));
    const std::set<Contact> down(first, last);
    for (const Contact& contact : down)
        Lift(contact);
}

void PointerDataQueue::Lift(const Contact& contact)
{
    _PointerData lift{};
    lift.type = kTouchStateType;
    lift.device = contact.first;
    lift.contact = contact.second;
    Append(lift);
}
