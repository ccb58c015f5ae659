// Pointer-data payloads through the real link to the reader thread: the input
// is the body of one pointer-data frame (112-byte records, the last one
// possibly cut short), among them network-data fragments to reassemble and
// decompress. Callbacks for every type, for device 1's touches and for
// network data take what is dispatched.
#include "FuzzSupport.h"

#include "Clientsocket.h"
#include "Daemon.h"
#include "IOCtl.h"
#include "ReadData.h"
#include "settings.h"

#include <condition_variable>
#include <cstring>
#include <mutex>

namespace {

constexpr uint64_t kMarkerType = 0x40000000;
constexpr unsigned char kPointerDataKind = 2;

const char kSettings[] =
    "[virp\\parameters]\nnumber of devices=0x00000001\n"
    "[virp\\parameters\\1]\ncontroller type=TS\n"
    "<eof>\n";

// Every record has passed the reader once the marker with the awaited number has.
class Marker {
public:
    void Seen(uint64_t number)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_last = number;
        m_changed.notify_all();
    }
    bool WaitFor(uint64_t number)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_last == number; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    uint64_t m_last = 0;
};

Marker theMarker;
volatile uint64_t theChecksum = 0;  // keeps the callbacks' reads

void ReadWhole(unsigned long, _PointerData* record)
{
    uint64_t sum = 0;
    for (unsigned char byte : record->pd.bytes)
        sum += byte;
    theChecksum = theChecksum + sum + record->device + record->contact + record->type;
}

// Registered for device 1's touches only.
void ReadTouch(unsigned long, _PointerData* record)
{
    if (record->device != 1 || (record->type & 0x1001) == 0)
        FuzzFailure("a record of another device or type reached a device's callback");
    theChecksum = theChecksum + record->pd.x + record->pd.y + record->pd.touching;
}

// Decoded words, and records of other types that share the network-data bit.
void ReadWord(unsigned long, _PointerData* record)
{
    if ((record->type & kNetworkDataType) == 0)
        FuzzFailure("a record of another type reached the network-data callback");
    theChecksum = theChecksum + record->pd.networkWord;
}

void NoteMarker(unsigned long, _PointerData* record)
{
    theMarker.Seen(record->pd.x);
}

kwvirpwu::Bytes RecordBytes(const kwvirpwu::PointerRecord& record)
{
    return kwvirpwu::Bytes(record.begin(), record.end());
}

// A network-data fragment of no message: the reassembly starts afresh.
kwvirpwu::Bytes ReassemblyReset()
{
    return RecordBytes(kwvirpwu::makePointerRecord(0, 0, kNetworkDataType));
}

kwvirpwu::Daemon& OpenLink()
{
    const TempFolder& folder = PlacesFolder();
    WriteBytes(folder / "kwvirp.ini", kSettings, sizeof kSettings - 1);
    Settings::SetSettingPath(folder.path());

    static kwvirpwu::Daemon daemon(0);
    if (!daemon.start())
        FuzzFailure("the stand-in daemon did not start");
    daemon.setKeepLogs(false);
    Seams().linkTo(daemon.port(), std::chrono::milliseconds(40));
    CIOCtl::OpenDriver();
    CloseLinkAtExit();
    bBlockReads = 0;
    const bool registered = KWApiRegisterDataCallback(0, 0, ~kMarkerType, ReadWhole) &&
                            KWApiRegisterDataCallback(1, 0, 0x1001, ReadTouch) &&
                            KWApiRegisterDataCallback(0, 0, kNetworkDataType, ReadWord) &&
                            KWApiRegisterDataCallback(0, 0, kMarkerType, NoteMarker);
    if (!registered)
        FuzzFailure("the data callbacks could not be registered");
    return daemon;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static kwvirpwu::Daemon& daemon = OpenLink();
    static uint64_t markers = 0;
    kwvirpwu::Bytes payload{kPointerDataKind};
    const kwvirpwu::Bytes reset = ReassemblyReset();
    payload.insert(payload.end(), reset.begin(), reset.end());
    payload.insert(payload.end(), data, data + size);
    const uint64_t marker = ++markers;
    if (!daemon.sendPayload(payload) || !daemon.sendPointerData({kwvirpwu::makePointerRecord(0, 0, kMarkerType, marker)}))
        FuzzFailure("the link is down");
    if (!theMarker.WaitFor(marker))
        FuzzFailure("the records did not reach the callbacks");
    return 0;
}
