/*
 * Exercises the data-callback API against the fixture's daemon. It covers the read-data types that
 * registration and removal send, refusals that send nothing, which entries a record reaches by
 * type mask and device, and how the reader thread starts, stops and copes with callbacks that
 * block or remove themselves. Helpers close and reopen the driver link in a fixed order, count the
 * process's threads, hold a callback inside its call until released, and let a callback unregister
 * itself. Entries are keyed by function and context, and removal is tested by either.
 */
#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "DeliveryFixture.h"
#include "Kwapi.h"

namespace {

size_t ThreadCount()
{
    size_t count = 0;
    // readdir also returns "." and "..", so the count is the thread count plus two; the tests only
    // compare counts, where the two cancel.
    if (DIR* dir = opendir("/proc/self/task")) {
        while (readdir(dir))
            ++count;
        closedir(dir);
    }
    return count;
}

void CloseAsTheApiDoes()
{
    // Reads are blocked before pending requests are flushed and the driver is closed.
    bBlockReads = 1;
    CIOCtl::FlushPendingRequests();
    CIOCtl::CloseDriver();
}

void OpenAsTheApiDoes()
{
    CIOCtl::OpenDriver();
    ASSERT_EQ(CIOCtl::IsDriverOpen(), 1);
    // The block is cleared only after the driver reports that it is open.
    bBlockReads = 0;
}

// A callback that stays in its call until released.
class Gate {
public:
    static void Hold(unsigned long context, _PointerData*)
    {
        // The context is the Gate's own address, as the tests register it.
        auto* gate = reinterpret_cast<Gate*>(context);
        std::unique_lock<std::mutex> lock(gate->mutex_);
        ++gate->calls_;
        // Counting and notifying before waiting lets WaitUntilHeld see the call begin while this
        // thread stays blocked until Release.
        gate->changed_.notify_all();
        gate->changed_.wait(lock, [&] { return gate->released_; });
    }

    bool WaitUntilHeld()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Returns false after 10 seconds if no call began, so a missing delivery fails instead of
        // hanging.
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_ > 0; });
    }

    void Release()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The flag is set under the mutex, so a waiter cannot miss it between checking and
        // sleeping.
        released_ = true;
        changed_.notify_all();
    }

    int Calls()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int calls_ = 0;
    bool released_ = false;
};

void RemoveItself(unsigned long context, _PointerData* record)
{
    // Stores the record first, then removes every entry of this function from inside its own call.
    reinterpret_cast<Inbox*>(context)->Add(*record);
    KWApiUnregisterDataCallback(RemoveItself);
}

}  // namespace

TEST_F(DeliveryTest, ReadDataTypeFollowsRegistrationsAndRemovals)
{
    // The daemon's get answers 0x4000, and each set ORs that answer with every registered mask:
    // 0x4000 | 0x203 = 0x4203, then | 8 = 0x420b.
    daemonType = 0x4000;
    Inbox first, second;
    ASSERT_EQ(KWApiRegisterDataCallback(0, first.Context(), 0x203, Collect<0>), 1);
    ASSERT_EQ(KWApiRegisterDataCallback(3, second.Context(), 8, Collect<1>), 1);
    EXPECT_EQ(TypesSet(), (std::vector<uint64_t>{0x4203, 0x420b}));

    const std::vector<kwvirpwu::Request> requests = daemon.requests();
    ASSERT_EQ(requests.size(), 5u);  // open, then a get and a set per registration
    // The get goes to device 0 with no input and an 8-byte answer; the set sends 8 bytes and
    // expects none back.
    EXPECT_EQ(requests[1].code, kGetReadDataTypeCode);
    EXPECT_EQ(requests[1].device, 0u);
    EXPECT_EQ(requests[1].inLength, 0u);
    EXPECT_EQ(requests[1].outLength, 8u);
    EXPECT_EQ(requests[2].code, kSetReadDataTypeCode);
    EXPECT_EQ(requests[2].device, 0u);
    EXPECT_EQ(requests[2].inLength, 8u);
    EXPECT_EQ(requests[2].outLength, 0u);

    // Removal sets what the remaining entries want, not combined with the daemon's.
    EXPECT_EQ(KWApiUnregisterDataCallback(Collect<0>), 1);
    EXPECT_EQ(KWApiUnregisterDataCallback(Collect<1>), 1);
    // Removing the first entry sets the remaining mask 8, and removing the last sets 0.
    EXPECT_EQ(TypesSet(), (std::vector<uint64_t>{0x4203, 0x420b, 8, 0}));
}

TEST_F(DeliveryTest, ShortReadDataTypeAnswerKeepsTheTypesRegistered)
{
    Inbox first, second;
    ASSERT_EQ(KWApiRegisterDataCallback(0, first.Context(), 8, Collect<0>), 1);
    // From here on, the get answers with 4 bytes instead of 8.
    daemon.setCodeHandler(kGetReadDataTypeCode, [](const kwvirpwu::Request&) {
        return std::optional<kwvirpwu::Bytes>(kwvirpwu::Bytes{0xff, 0xff, 0xff, 0xff}); });
    ASSERT_EQ(KWApiRegisterDataCallback(0, second.Context(), 0x203, Collect<1>), 1);
    // The short answer is not ORed in, so the second set is just the masks: 0x203 | 8 = 0x20b.
    EXPECT_EQ(TypesSet(), (std::vector<uint64_t>{8, 0x20b}));
}

TEST_F(DeliveryTest, RegistrationRefusalsSendNothing)
{
    struct Row {
        int device;
        bool linkOpen;
        int result;
        std::string trace;
    };
    // Devices 4, 5 and 0x105 are refused while 0x103 is accepted; the last row closes the link
    // first and must fail for that reason.
    const Row rows[] = {
        {5, true, 0, "KWApiRegisterDataCallback failed - invalid device id \n"},
        {4, true, 0, "KWApiRegisterDataCallback failed - invalid device id \n"},
        {0x105, true, 0, "KWApiRegisterDataCallback failed - invalid device id \n"},
        {0x103, true, 1, "KWApiRegisterDataCallback OK - there are now 1 callbacks registered for this process\n"},
        {0, false, 0, "KWApiRegisterDataCallback failed - no connection to driver\n"},
    };
    Inbox inbox;
    // Level 1 makes registration print the traces that are matched below.
    gTraceLevel = 1;
    for (const Row& row : rows) {
        if (!row.linkOpen)
            CIOCtl::CloseDriver();
        const size_t requestsBefore = daemon.requests().size();
        testing::internal::CaptureStdout();
        const int result = KWApiRegisterDataCallback(row.device, inbox.Context(), 1, Collect<0>);
        // Removing after each row undoes an accepted registration, so the count stays at the
        // single entry in the "1 callbacks" trace.
        KWApiUnregisterDataCallback(Collect<0>);
        const std::string output = testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, row.result) << row.device;
        EXPECT_NE(output.find(row.trace), std::string::npos) << row.device << ": " << output;
        // A refusal must not send any request to the daemon.
        if (result == 0) {
            EXPECT_EQ(daemon.requests().size(), requestsBefore) << row.device;
        }
    }
    gTraceLevel = 0;
}

TEST_F(DeliveryTest, ReadDataTypeTracesAtLevelTwo)
{
    daemonType = 0x4000;
    Inbox inbox;
    gTraceLevel = 2;
    testing::internal::CaptureStdout();
    // At level 2 the get and set print their values, and the set shows the answer 0x4000 ORed with
    // 0x203.
    ASSERT_EQ(KWApiRegisterDataCallback(0, inbox.Context(), 0x203, Collect<0>), 1);
    const std::string output = testing::internal::GetCapturedStdout();
    gTraceLevel = 0;
    EXPECT_NE(output.find("GetReadDataType - returns type 0x4000  \n"), std::string::npos) << output;
    EXPECT_NE(output.find("SetReadDataType - specifies type 0x4203  \n"), std::string::npos) << output;
}

TEST_F(DeliveryTest, RecordReachesTheEntriesOfItsTypeAndDevice)
{
    Inbox everyDevice, deviceThree;
    // The device 0 entry takes records from any device, while the device 3 entry takes only device
    // 3's.
    ASSERT_EQ(KWApiRegisterDataCallback(0, everyDevice.Context(), 0x203, Collect<0>), 1);
    ASSERT_EQ(KWApiRegisterDataCallback(3, deviceThree.Context(), 8, Collect<1>), 1);
    AddSentinel();
    struct Row {
        uint8_t device;
        uint64_t type;
        bool toEveryDevice;
        bool toDeviceThree;
    };
    // A record reaches an entry when its type shares a bit with the mask. Type 8 on device 3
    // reaches only deviceThree, type 2 (a bit of 0x203) reaches everyDevice, and types 0x1000 and
    // 0 reach neither.
    const Row rows[] = {
        {3, 8, false, true},    {3, 1, true, false},  {2, 8, false, false}, {1, 2, true, false},
        {5, 0x200, true, false}, {3, 0x1000, false, false}, {3, 0, false, false},
    };
    std::vector<kwvirpwu::PointerRecord> sent;
    for (const Row& row : rows) {
        kwvirpwu::PointerRecord record = kwvirpwu::makePointerRecord(row.device, 7, row.type, 0x1234, 0xfedc, 1);
        record[0] = 0xa5;  // bytes the library does not read pass through
        record[0x50] = 0x5a;
        sent.push_back(record);
    }
    ASSERT_TRUE(daemon.sendPointerData(sent));
    Sync();

    // Picks the sent records that a row marks for a given entry, in sending order, for the
    // bytewise comparison.
    auto expected = [&](bool Row::*to) {
        std::vector<kwvirpwu::PointerRecord> records;
        for (size_t i = 0; i < std::size(rows); ++i)
            if (rows[i].*to)
                records.push_back(sent[i]);
        return records;
    };
    auto received = [](const Inbox& inbox) {
        std::vector<kwvirpwu::PointerRecord> records;
        for (const _PointerData& record : inbox.Records()) {
            kwvirpwu::PointerRecord bytes;
            std::memcpy(bytes.data(), &record, sizeof record);
            records.push_back(bytes);
        }
        return records;
    };
    EXPECT_EQ(received(everyDevice), expected(&Row::toEveryDevice));
    EXPECT_EQ(received(deviceThree), expected(&Row::toDeviceThree));
}

TEST_F(DeliveryTest, EachRegistrationOfTheSameFunctionIsItsOwnEntry)
{
    Inbox inbox;
    // Two identical registrations make two entries, so one record is delivered twice.
    ASSERT_EQ(KWApiRegisterDataCallback(0, inbox.Context(), 1, Collect<0>), 1);
    ASSERT_EQ(KWApiRegisterDataCallback(0, inbox.Context(), 1, Collect<0>), 1);
    AddSentinel();
    ASSERT_TRUE(daemon.sendPointerData({kwvirpwu::makePointerRecord(1, 1, 1)}));
    Sync();
    EXPECT_EQ(inbox.Count(), 2u);

    EXPECT_EQ(KWApiUnregisterDataCallback(Collect<0>), 1);
    // The first removal took both entries, so the second finds none and returns 0, and nothing
    // further is delivered.
    EXPECT_EQ(KWApiUnregisterDataCallback(Collect<0>), 0);
    ASSERT_TRUE(daemon.sendPointerData({kwvirpwu::makePointerRecord(1, 1, 1)}));
    Sync();
    EXPECT_EQ(inbox.Count(), 2u);
}

TEST_F(DeliveryTest, RemovalTakesEveryMatchingEntryAndSetsTheRemainingTypes)
{
    enum Remover { ByFunction, ByFunctionAndContext };
    struct Row {
        const char* name;
        Remover remover;
        PointerDataCallback function;
        int contextOf;  // inbox index, for ByFunctionAndContext
        int result;
        std::optional<uint64_t> typeSet;
        std::vector<int> remaining;  // inboxes still served
    };
    // Entries: F/0 mask 1, F/1 mask 2, G/2 mask 4, F/3 mask 8, H/4 mask 0x10.
    PointerDataCallback F = Collect<0>, G = Collect<1>, H = Collect<2>;
    // After removing F, 4 | 0x10 = 0x14 remains; F with context 1 drops mask 2, leaving 0x1d; any
    // function with context 3 drops mask 8, leaving 0x17.
    const Row rows[] = {
        {"adjacent and later entries of one function", ByFunction, F, 0, 1, 0x14, {2, 4}},
        {"one function with one context", ByFunctionAndContext, F, 1, 1, 0x1d, {0, 2, 3, 4}},
        {"any function with one context", ByFunctionAndContext, nullptr, 3, 1, 0x17, {0, 1, 2, 4}},
        {"every entry", ByFunction, nullptr, 0, 1, 0, {}},
        {"a context nobody has", ByFunctionAndContext, G, 0, 0, std::nullopt, {0, 1, 2, 3, 4}},
        {"a function nobody registered", ByFunction, Collect<3>, 0, 0, std::nullopt, {0, 1, 2, 3, 4}},
    };
    for (const Row& row : rows) {
        // Fresh inboxes and entries each row; the removal at the end of the loop clears every
        // entry before these inboxes go out of scope.
        Inbox inboxes[5];
        const PointerDataCallback functions[5] = {F, F, G, F, H};
        for (int i = 0; i < 5; ++i)
            ASSERT_EQ(KWApiRegisterDataCallback(0, inboxes[i].Context(), 1ul << i, functions[i]), 1);
        const size_t typesBefore = TypesSet().size();

        const int result = row.remover == ByFunction
            ? KWApiUnregisterDataCallback(row.function)
            : KWApiUnregisterDataCallbackContext(row.function, inboxes[row.contextOf].Context());
        EXPECT_EQ(result, row.result) << row.name;
        const std::vector<uint64_t> types = TypesSet();
        // A removal that matched something sends exactly one more set, and a miss sends none.
        if (row.typeSet) {
            ASSERT_EQ(types.size(), typesBefore + 1) << row.name;
            EXPECT_EQ(types.back(), *row.typeSet) << row.name;
        } else {
            EXPECT_EQ(types.size(), typesBefore) << row.name;
        }
        if (row.remaining.empty()) {
            // With no entry left, the reader thread must end.
            EXPECT_TRUE(WaitFor([] { return theReadThreadHandle == 0; })) << row.name;
        }

        AddSentinel();
        // Type 0x1f shares a bit with every mask, so each remaining entry receives exactly one
        // record.
        ASSERT_TRUE(daemon.sendPointerData({kwvirpwu::makePointerRecord(1, 1, 0x1f)}));
        Sync();
        for (int i = 0; i < 5; ++i) {
            const bool served = std::find(row.remaining.begin(), row.remaining.end(), i) != row.remaining.end();
            EXPECT_EQ(inboxes[i].Count(), served ? 1u : 0u) << row.name << ", entry " << i;
        }
        KWApiUnregisterDataCallback(nullptr);
    }
}

TEST_F(DeliveryTest, CallbackMayRemoveItselfWithoutCostingTheNextEntryItsRecord)
{
    Inbox removing, next;
    // With masks 5 and 3, the sets are 5, then 5 | 3 = 7, then 3 once the first entry has removed
    // itself.
    ASSERT_EQ(KWApiRegisterDataCallback(0, removing.Context(), 5, RemoveItself), 1);
    ASSERT_EQ(KWApiRegisterDataCallback(0, next.Context(), 3, Collect<0>), 1);
    ASSERT_TRUE(daemon.sendPointerData({kwvirpwu::makePointerRecord(1, 1, 1), kwvirpwu::makePointerRecord(1, 2, 1)}));
    // Removing itself during the first record must not make the next entry miss records: next gets
    // both, while the removing entry gets only the first.
    ASSERT_TRUE(next.WaitForCount(2));
    ASSERT_EQ(removing.Count(), 1u);
    EXPECT_EQ(removing.Records()[0].contact, 1);
    EXPECT_EQ(next.Records()[0].contact, 1);
    EXPECT_EQ(next.Records()[1].contact, 2);
    EXPECT_EQ(TypesSet(), (std::vector<uint64_t>{5, 7, 3}));
}

TEST_F(DeliveryTest, LastCallbackRemovingItselfEndsTheReader)
{
    Inbox removing;
    ASSERT_EQ(KWApiRegisterDataCallback(0, removing.Context(), 1, RemoveItself), 1);
    ASSERT_TRUE(daemon.sendPointerData({kwvirpwu::makePointerRecord(1, 1, 1)}));
    ASSERT_TRUE(removing.WaitForCount(1));
    // The reader ends once no entry remains, and the last type set is 0.
    EXPECT_TRUE(WaitFor([] { return theReadThreadHandle == 0; }));
    EXPECT_FALSE(AnyDataCallbacks());
    EXPECT_EQ(TypesSet().back(), 0u);
}

TEST_F(DeliveryTest, ReaderEndsAfterTwelveBlockedFetchesAndTheNextRegistrationRestartsIt)
{
    Inbox first, second;
    ASSERT_EQ(KWApiRegisterDataCallback(0, first.Context(), 1, Collect<0>), 1);
    ASSERT_TRUE(daemon.sendPointerData({kwvirpwu::makePointerRecord(1, 1, 1)}));
    ASSERT_TRUE(first.WaitForCount(1));

    // With reads blocked, the reader's fetches fail and it stops after twelve of them, leaving the
    // entries registered.
    CloseAsTheApiDoes();
    ASSERT_TRUE(WaitFor([] { return theReadThreadHandle == 0; }));
    EXPECT_EQ(nErr, 12);
    EXPECT_TRUE(AnyDataCallbacks());

    OpenAsTheApiDoes();
    // Registering again after reopening starts a new reader, which serves both entries and resets
    // nErr to 0.
    ASSERT_EQ(KWApiRegisterDataCallback(0, second.Context(), 1, Collect<1>), 1);
    ASSERT_TRUE(daemon.sendPointerData({kwvirpwu::makePointerRecord(1, 2, 1)}));
    ASSERT_TRUE(first.WaitForCount(2));
    ASSERT_TRUE(second.WaitForCount(1));
    EXPECT_EQ(first.Records()[1].contact, 2);
    EXPECT_EQ(second.Records()[0].contact, 2);
    EXPECT_EQ(nErr, 0);
}

TEST_F(DeliveryTest, WaitForReaderEndReturnsOnlyOnceTheReaderHasLeftItsLastCall)
{
    Gate gate;
    ASSERT_EQ(KWApiRegisterDataCallback(0, reinterpret_cast<unsigned long>(&gate), 1, Gate::Hold), 1);
    ASSERT_TRUE(daemon.sendPointerData({kwvirpwu::makePointerRecord(1, 0, 1)}));
    ASSERT_TRUE(gate.WaitUntilHeld());
    // The entry is gone, but the reader is still inside Hold's call.
    ASSERT_EQ(KWApiUnregisterDataCallback(Gate::Hold), 1);
    // The reader cannot end while the call is held, so the short wait times out and the handle
    // stays set.
    EXPECT_FALSE(WaitForReaderEnd(1000));
    EXPECT_NE(theReadThreadHandle, 0u);
    gate.Release();
    // After the release, the reader leaves the call and the longer wait sees it end.
    EXPECT_TRUE(WaitForReaderEnd(10 * 1000 * 1000));
    EXPECT_EQ(theReadThreadHandle, 0u);
}

TEST_F(DeliveryTest, OneReaderWhenCallbacksAreReplacedAndTheLinkReopenedDuringACall)
{
    const size_t withoutReader = ThreadCount();
    Gate gate;
    ASSERT_EQ(KWApiRegisterDataCallback(0, reinterpret_cast<unsigned long>(&gate), 1, Gate::Hold), 1);
    ASSERT_TRUE(daemon.sendPointerData({kwvirpwu::makePointerRecord(1, 0, 1)}));
    ASSERT_TRUE(gate.WaitUntilHeld());

    // The reader is still inside its last callback's call meanwhile.
    ASSERT_EQ(KWApiUnregisterDataCallback(Gate::Hold), 1);
    CloseAsTheApiDoes();
    OpenAsTheApiDoes();
    Inbox inbox;
    ASSERT_EQ(KWApiRegisterDataCallback(0, inbox.Context(), 1, Collect<0>), 1);
    // Released after the new entry exists, so the record still being dispatched reaches it as
    // well: contact 0 arrives first, then contacts 1 to 50.
    gate.Release();

    // Registered during the call, the new entry also has the record in flight.
    std::vector<kwvirpwu::PointerRecord> records;
    for (int i = 1; i <= 50; ++i)
        records.push_back(kwvirpwu::makePointerRecord(1, static_cast<uint8_t>(i), 1));
    ASSERT_TRUE(daemon.sendPointerData(records));
    ASSERT_TRUE(inbox.WaitForCount(51));
    const std::vector<_PointerData> received = inbox.Records();
    ASSERT_EQ(received.size(), 51u);
    for (int i = 0; i <= 50; ++i)
        EXPECT_EQ(received[i].contact, i);
    // Exactly one thread more than before any registration, so closing, reopening and registering
    // during the call left a single reader.
    EXPECT_TRUE(WaitFor([&] { return ThreadCount() == withoutReader + 1; }));
    // The removed Hold is never called again.
    EXPECT_EQ(gate.Calls(), 1);
}

TEST_F(DeliveryTest, RecordsKeepFlowingWhileOtherEntriesComeAndGo)
{
    Inbox steady, passing;
    ASSERT_EQ(KWApiRegisterDataCallback(0, steady.Context(), 1, Collect<0>), 1);
    constexpr int kFrames = 200, kPerFrame = 10;
    // The sender numbers its records through x, from 0 to 1999, across 200 frames of 10.
    std::thread sender([&] {
        for (int frame = 0; frame < kFrames; ++frame) {
            std::vector<kwvirpwu::PointerRecord> records;
            for (int i = 0; i < kPerFrame; ++i)
                records.push_back(kwvirpwu::makePointerRecord(1, 0, 1, static_cast<uint64_t>(frame * kPerFrame + i)));
            daemon.sendPointerData(records);
        }
    });
    // Registrations and removals of another entry run at the same time as the sender.
    for (int round = 0; round < 100; ++round) {
        EXPECT_EQ(KWApiRegisterDataCallback(0, passing.Context(), 1, Collect<1>), 1);
        EXPECT_EQ(KWApiUnregisterDataCallback(Collect<1>), 1);
    }
    sender.join();
    ASSERT_TRUE(steady.WaitForCount(kFrames * kPerFrame));
    const std::vector<_PointerData> received = steady.Records();
    ASSERT_EQ(received.size(), static_cast<size_t>(kFrames * kPerFrame));
    // Each record reaches the steady entry exactly once and in order, despite the concurrent
    // changes.
    for (size_t i = 0; i < received.size(); ++i)
        ASSERT_EQ(received[i].pd.x, i);
}
