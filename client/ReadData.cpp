#include "ReadData.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "Clientsocket.h"
#include "Common.h"
#include "IOCtl.h"
#include "Kwapi.h"
#include "Request.h"
#include "linux.h"
#include "strings.h"
#include "zlib.h"

std::atomic<uint32_t> theReadThreadHandle{0};
std::atomic<int> nErr{0};

namespace {

using NetworkFragment = _PointerData::_pd::_networkdata;

constexpr int kRecordsPerFetch = 32;
constexpr int kFailedFetchesTolerated = 10;  // a failure after more than these ends the reader
constexpr int kRetryPauseMicroseconds = 10000;
constexpr int kReaderEndPauseMicroseconds = 2000;
constexpr uint64_t kMaxNetworkMessageSize = 1 << 20;  // decompressed

// Registration, removal, the reader's end and the reader's copy of the
// registry take this lock; callbacks are called without it. Never held
// while a link lock is taken.
std::mutex theDataCallbackMutex;
std::condition_variable theReaderEnded;  // the reader has cleared theReadThreadHandle
KWCArray<_PointerDataCB*, _PointerDataCB*&> theDataCallbacks;
uint64_t theLastSerial = 0;
// Changed with the registry, under its lock; read without it.
std::atomic<int> theCallbackCount{0};
std::atomic<uint64_t> theRegistryVersion{0};
std::atomic<unsigned long> theRegisteredTypes{0};  // the union of the registered masks

std::vector<NetworkFragment> theNetworkDataQueue;

using Lock = std::lock_guard<std::mutex>;

unsigned long UnionOfMasks()
{
    unsigned long mask = 0;
    for (int i = 0; i < theDataCallbacks.m_Size; ++i)
        mask |= theDataCallbacks.m_Data[i]->typeMask;
    return mask;
}

bool IsDeviceAccepted(int device)
{
    const uint8_t low = static_cast<uint8_t>(device);
    return low == 0 || KWApiValidateDevice(low);
}

// The caller holds the registry lock.
void RegistryChanged()
{
    theCallbackCount = theDataCallbacks.m_Size;
    theRegisteredTypes = UnionOfMasks();
    ++theRegistryVersion;
}

void AnnounceWith(unsigned long typeMask)
{
    unsigned long type = theRegisteredTypes;  // kept when the daemon gives no full answer
    GetReadDataType(&type);
    SetReadDataType(type | typeMask);
}

// Appends the entry and makes sure a reader runs: the first registration
// starts it, and so does one that finds the last reader gone after its
// failed fetches. 0 when no reader could be started; the entry is then
// taken out again.
int AppendAndStartReader(_PointerDataCB* entry)
{
    Lock lock(theDataCallbackMutex);
    entry->serial = ++theLastSerial;
    theDataCallbacks.SetAtGrow(theDataCallbacks.m_Size, entry);
    RegistryChanged();
    if (theReadThreadHandle == 0) {
        const unsigned long handle = KWApi_CreateThread(nullptr, 0, _ReadPointerDataThread, nullptr, 0, nullptr);
        if (handle == 0) {
            theDataCallbacks.RemoveAt(theDataCallbacks.m_Size - 1, 1);
            RegistryChanged();
            delete entry;
            return 0;
        }
        theReadThreadHandle = static_cast<uint32_t>(handle);
        SetThreadPriority(handle, 0);
    }
    return theDataCallbacks.m_Size;
}

struct Removal {
    bool removedAny = false;
    unsigned long remainingMask = 0;
    bool wakeReader = false;
};

bool Matches(const _PointerDataCB& entry, PointerDataCallback callback, unsigned long context, bool ignoreContext)
{
    return (!callback || entry.callback == callback) && (ignoreContext || entry.context == context);
}

Removal RemoveMatching(PointerDataCallback callback, unsigned long context, bool ignoreContext)
{
    Removal removal;
    Lock lock(theDataCallbackMutex);
    for (int i = 0; i < theDataCallbacks.m_Size;) {
        _PointerDataCB* entry = theDataCallbacks.m_Data[i];
        if (Matches(*entry, callback, context, ignoreContext)) {
            theDataCallbacks.RemoveAt(i, 1);
            delete entry;
            removal.removedAny = true;
        } else {
            removal.remainingMask |= entry->typeMask;
            ++i;
        }
    }
    if (removal.removedAny)
        RegistryChanged();
    removal.wakeReader = theDataCallbacks.m_Size == 0 && theReadThreadHandle != 0;
    return removal;
}

// The reader thread's copy of the registry, taken again under the lock only
// when a registration or removal has changed the registry since. The walk
// over it goes by serial, so it survives removals and additions made by the
// callbacks it calls, and sees them from the next call on.
class RegistryCopy {
public:
    // The position of the first entry registered after the one with serial
    // `after`, in a copy brought up to date.
    size_t PositionAfter(uint64_t after)
    {
        if (!IsCurrent()) {
            Lock lock(theDataCallbackMutex);
            m_Version = theRegistryVersion;
            m_Entries.clear();
            for (int i = 0; i < theDataCallbacks.m_Size; ++i)
                m_Entries.push_back(*theDataCallbacks.m_Data[i]);
        }
        const auto found = std::upper_bound(m_Entries.begin(), m_Entries.end(), after,
                                            [](uint64_t serial, const _PointerDataCB& entry) {
                                                return serial < entry.serial;
                                            });
        return static_cast<size_t>(found - m_Entries.begin());
    }
    bool IsCurrent() const { return m_Version == theRegistryVersion; }
    size_t size() const { return m_Entries.size(); }
    const _PointerDataCB& operator[](size_t position) const { return m_Entries[position]; }

    bool AnyEntryWants(uint64_t type)
    {
        PositionAfter(0);
        return std::any_of(m_Entries.begin(), m_Entries.end(),
                           [type](const _PointerDataCB& entry) { return (entry.typeMask & type) != 0; });
    }

private:
    std::vector<_PointerDataCB> m_Entries;
    uint64_t m_Version = UINT64_MAX;
};

template <typename Wanted>
void CallEach(RegistryCopy& registry, _PointerData& record, Wanted wanted)
{
    for (size_t position = registry.PositionAfter(0); position < registry.size();) {
        const _PointerDataCB entry = registry[position];
        if (wanted(entry))
            entry.callback(entry.context, &record);
        position = registry.IsCurrent() ? position + 1 : registry.PositionAfter(entry.serial);
    }
}

void DeliverNetworkWords(RegistryCopy& registry, const std::vector<unsigned char>& message)
{
    for (size_t offset = 0; offset < message.size(); offset += sizeof(uint32_t)) {
        _PointerData record{};
        std::memcpy(&record.pd.networkWord, message.data() + offset,
                    std::min(sizeof(uint32_t), message.size() - offset));
        record.type = kNetworkDataType;
        CallEach(registry, record,
                 [](const _PointerDataCB& entry) { return (entry.typeMask & kNetworkDataType) != 0; });
    }
}

uint64_t MaxNetworkFragments()
{
    static const uint64_t fragments = (compressBound(kMaxNetworkMessageSize) + 3) / 4;
    return fragments;
}

// A fragment belongs to the message being reassembled when it is the next
// one of it and its totals are sane and the same as its first fragment's.
bool ContinuesMessage(const NetworkFragment& fragment)
{
    if (fragment.total == 0 || fragment.total > MaxNetworkFragments() || fragment.index >= fragment.total
        || fragment.size > kMaxNetworkMessageSize || fragment.index != theNetworkDataQueue.size())
        return false;
    return theNetworkDataQueue.empty()
        || (fragment.total == theNetworkDataQueue.front().total && fragment.size == theNetworkDataQueue.front().size);
}

// The message completed by its last fragment; empty when it does not
// decompress into its size.
std::vector<unsigned char> DecompressMessage(const NetworkFragment& last)
{
    std::vector<unsigned char> stream;
    stream.reserve((theNetworkDataQueue.size() + 1) * sizeof last.value);
    auto append = [&](const NetworkFragment& fragment) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(&fragment.value);
        stream.insert(stream.end(), bytes, bytes + sizeof fragment.value);
    };
    std::for_each(theNetworkDataQueue.begin(), theNetworkDataQueue.end(), append);
    append(last);

    std::vector<unsigned char> message(last.size);
    unsigned long length = message.size();
    if (buff_uncompress(message.data(), &length, stream.data(), stream.size()) != Z_OK)
        return {};
    message.resize(length);
    return message;
}

void DropFragments()
{
    std::vector<NetworkFragment>().swap(theNetworkDataQueue);
}

void HandleNetworkFragment(RegistryCopy& registry, const NetworkFragment& fragment)
{
    if (fragment.index == 0)
        DropFragments();  // a new message: what is left of an unfinished one goes
    if (!ContinuesMessage(fragment)) {
        DropFragments();
        return;
    }
    if (fragment.index + 1 != fragment.total) {
        theNetworkDataQueue.push_back(fragment);
        return;
    }
    const std::vector<unsigned char> message = DecompressMessage(fragment);
    DropFragments();
    DeliverNetworkWords(registry, message);
}

void Dispatch(RegistryCopy& registry, _PointerData& record)
{
    if (record.type == kNetworkDataType) {
        if (registry.AnyEntryWants(kNetworkDataType))
            HandleNetworkFragment(registry, record.pd.networkdata);
        return;
    }
    CallEach(registry, record, [&record](const _PointerDataCB& entry) {
        return (entry.typeMask & record.type) != 0 && (entry.device == 0 || entry.device == record.device);
    });
}

// The caller holds the registry lock. The handle is cleared last: whoever
// sees it cleared, with or without the lock, sees the reader done with the
// condition as well.
void EndReader()
{
    theReaderEnded.notify_all();
    theReadThreadHandle = 0;
}

// Decided under the registry lock with the handle cleared in the same step,
// so a registration either finds this reader still running or starts the next.
bool ReaderGoesOn()
{
    Lock lock(theDataCallbackMutex);
    if (theDataCallbacks.m_Size > 0)
        return true;
    EndReader();
    return false;
}

void ReaderGivesUp()
{
    Lock lock(theDataCallbackMutex);
    EndReader();
}

// false once the failures in a row are too many.
bool RetryAfterFailedFetch()
{
    Trace("_ReadPointerDataThread failed - waiting 10ms before retry", 1);
    OurSleep(kRetryPauseMicroseconds);
    return nErr++ <= kFailedFetchesTolerated;
}

}  // namespace

int KWApiRegisterDataCallback(int device, unsigned long context, unsigned long typeMask, PointerDataCallback callback)
{
    if (!IsDeviceAccepted(device)) {
        Trace("KWApiRegisterDataCallback failed - invalid device id ", 1);
        return 0;
    }
    if (!CIOCtl::IsDriverOpen()) {
        Trace("KWApiRegisterDataCallback failed - no connection to driver", 1);
        return 0;
    }
    // Registered before the daemon is told: a connection renewed meanwhile
    // is told the registered types, this entry's among them.
    auto* entry = new _PointerDataCB{static_cast<uint8_t>(device), context, typeMask, callback, 0};
    const int count = AppendAndStartReader(entry);
    if (count == 0)
        return 0;
    AnnounceWith(typeMask);
    TraceWithInt(1, "KWApiRegisterDataCallback OK - there are now %d callbacks registered for this process\n", count);
    return 1;
}

int _KWApiUnregisterDataCallback(PointerDataCallback callback, unsigned long context, bool ignoreContext)
{
    const Removal removal = RemoveMatching(callback, context, ignoreContext);
    if (!removal.removedAny)
        return 0;
    SetReadDataType(removal.remainingMask);
    if (removal.wakeReader) {
        CIOCtl::FlushPendingRequests();
        WaitForReaderEnd(kReaderEndPauseMicroseconds);
    }
    return 1;
}

int KWApiUnregisterDataCallback(PointerDataCallback callback)
{
    return _KWApiUnregisterDataCallback(callback, 0, true);
}

int KWApiUnregisterDataCallbackContext(PointerDataCallback callback, unsigned long context)
{
    return _KWApiUnregisterDataCallback(callback, context, false);
}

bool WaitForReaderEnd(int microseconds)
{
    std::unique_lock<std::mutex> lock(theDataCallbackMutex);
    return theReaderEnded.wait_for(lock, std::chrono::microseconds(microseconds),
                                   [] { return theReadThreadHandle == 0; });
}

bool AnyDataCallbacks()
{
    return theCallbackCount > 0;
}

int GetReadDataType(unsigned long* type)
{
    uint64_t answer = 0;
    unsigned long returnLength = 0;
    if (!SendRequest(kGetReadDataTypeCode, 0, {}, OutputInto(&answer), returnLength) ||
        returnLength < sizeof answer)
        return 0;
    *type = answer;
    TraceWithInt(2, "GetReadDataType - returns type 0x%x  \n", static_cast<int>(answer));
    return 1;
}

int SetReadDataType(unsigned long type)
{
    TraceWithInt(2, "SetReadDataType - specifies type 0x%x  \n", static_cast<int>(type));
    const uint64_t value = type;
    return SendRequest(kSetReadDataTypeCode, 0, InputOf(value));
}

// A new connection knows no read-data type: while callbacks are registered
// it is told theirs before anything else. On the reactor thread, so no lock.
bool FirstRequestCallback(std::vector<char>& payload, int& flags)
{
    const uint64_t type = theRegisteredTypes;
    if (type == 0)
        return false;
    const uint64_t header[] = {kSetReadDataTypeCode, 0, sizeof type, 0};
    static_assert(sizeof header == kIoctlHeaderLength, "a request's header");
    payload.resize(sizeof header + sizeof type);
    std::memcpy(payload.data(), header, sizeof header);
    std::memcpy(payload.data() + sizeof header, &type, sizeof type);
    flags = kNoCallerSerial;
    return true;
}

unsigned long _ReadPointerDataThread(void*)
{
    Trace("entered _ReadPointerDataThread ", 1);
    std::vector<_PointerData> records(kRecordsPerFetch);
    RegistryCopy registry;
    while (ReaderGoesOn()) {
        Trace("_ReadPointerDataThread waiting ...", 2);
        int count = kRecordsPerFetch;
        if (GetPointerData(&count, records.data()) == 0) {
            if (!RetryAfterFailedFetch()) {
                ReaderGivesUp();
                break;
            }
        } else {
            nErr = 0;
        }
        TraceWithInt(2, "_ReadPointerDataThread Read %d packets from driver\n", count);
        for (int i = 0; i < count; ++i)
            Dispatch(registry, records[i]);
    }
    return 0;
}
