#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "../link/LinkFixture.h"
#include "DaemonRequests.h"
#include "LittleEndian.h"
#include "TempFolder.h"
#include "ReadData.h"
#include "Request.h"
#include "Store.h"
#include "settings.h"
#include "strings.h"

// Records handed to one callback entry, taken on the reader thread.
class Inbox {
public:
    void Add(const _PointerData& record)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.push_back(record);
        changed_.notify_all();
    }

    bool WaitForCount(size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return records_.size() >= count; });
    }

    std::vector<_PointerData> Records() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_;
    }

    size_t Count() const { return Records().size(); }

    unsigned long Context() { return reinterpret_cast<unsigned long>(this); }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<_PointerData> records_;
};

// Distinct callback functions; the context is the Inbox.
template <int N>
void Collect(unsigned long context, _PointerData* record)
{
    static_assert(N >= 0, "one function per number");
    reinterpret_cast<Inbox*>(context)->Add(*record);
}

// An open link with reads allowed, a daemon that keeps the process's
// read-data type, and a settings file in which devices 1 to 3 are valid,
// 4 is logically deleted and 5 has no controller.
class DeliveryTest : public LinkTest {
protected:
    static constexpr uint64_t kMarkerType = 0x40000000;

    void SetUp() override
    {
        LinkTest::SetUp();
        seams.settingsIn(scratch_ / "", scratch_ / "");
        WriteFile(scratch_ / "kwvirp.ini",
                  "[virp\\parameters]\nnumber of devices=0x00000005\n"
                  "[virp\\parameters\\1]\ncontroller type=TS\n"
                  "[virp\\parameters\\2]\ncontroller type=TS\n"
                  "[virp\\parameters\\3]\ncontroller type=TS\n"
                  "[virp\\parameters\\4]\ncontroller type=TS\nlogically deleted=0x00000001\n"
                  "<eof>\n");
        Settings::SetSettingPath(scratch_.path());
        Settings::SetDriverUpdateDone();

        daemon.setCodeHandler(kGetReadDataTypeCode, [this](const kwvirpwu::Request&) {
            return std::optional<kwvirpwu::Bytes>(LittleEndian(daemonType)); });
        daemon.setCodeHandler(kSetReadDataTypeCode, [this](const kwvirpwu::Request& request) {
            daemonType = FromLittleEndian(request.input);
            return std::optional<kwvirpwu::Bytes>(kwvirpwu::Bytes{}); });
        Open();
        bBlockReads = 0;
    }

    void TearDown() override
    {
        LinkTest::TearDown();
        ForceSettings("");
        String::OnIdle();
    }

    // The types the process has told the daemon, in order.
    std::vector<uint64_t> TypesSet() const
    {
        std::vector<uint64_t> types;
        for (const kwvirpwu::Request& request : RequestsOf(daemon, kSetReadDataTypeCode))
            types.push_back(FromLittleEndian(request.input));
        return types;
    }

    // A callback for marker records only: once it has one, every record sent
    // before the marker has been dispatched.
    void AddSentinel()
    {
        ASSERT_EQ(KWApiRegisterDataCallback(0, sentinel.Context(), kMarkerType, Collect<99>), 1);
    }

    void Sync()
    {
        const size_t markers = sentinel.Count();
        ASSERT_TRUE(daemon.sendPointerData({kwvirpwu::makePointerRecord(1, 0, kMarkerType)}));
        ASSERT_TRUE(sentinel.WaitForCount(markers + 1));
    }

    std::atomic<uint64_t> daemonType{0};
    Inbox sentinel;
    TempFolder scratch_;
};
