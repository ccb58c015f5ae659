#pragma once

#include <gtest/gtest.h>

#include <ace/Event_Handler.h>
#include <ace/Reactor.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "Clientsocket.h"
#include "Daemon.h"
#include "IOCtl.h"
#include "PollUntil.h"
#include "ReadData.h"
#include "Request.h"
#include "DaemonRequests.h"
#include "TestSeams.h"

// Runs a step on the reactor thread between its events and waits for it:
// for a seam that the reactor thread reads while the link is up.
class ReactorStep : public ACE_Event_Handler {
public:
    bool Run(std::function<void()> step)
    {
        m_step = std::move(step);
        m_done = std::promise<void>();
        std::future<void> done = m_done.get_future();
        if (theReactor == nullptr || theReactor->notify(this, ACE_Event_Handler::EXCEPT_MASK) == -1)
            return false;
        return done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    }

    int handle_exception(ACE_HANDLE) override
    {
        m_step();
        m_done.set_value();
        return 0;
    }

private:
    std::function<void()> m_step;
    std::promise<void> m_done;
};

// A stand-in daemon on an ephemeral port, and the library's link pointed at
// it with a shortened second.
class LinkTest : public ::testing::Test {
protected:
    static constexpr int kSecondMs = 40;

    void SetUp() override
    {
        ASSERT_TRUE(daemon.start());
        seams.linkTo(daemon.port(), std::chrono::milliseconds(kSecondMs));
    }

    void TearDown() override
    {
        CIOCtl::CloseDriver();
        bBlockReads = 1;
        KWApiUnregisterDataCallback(nullptr);
        EXPECT_TRUE(WaitFor([] { return theReadThreadHandle == 0; }));
        thePDQueue.Clear();
    }

    // Before the link is opened; while it is up, on the reactor thread.
    static void SetSecond(int milliseconds) { theLinkConfig().second = ACE_Time_Value(0, milliseconds * 1000); }

    void Open()
    {
        CIOCtl::OpenDriver();
        ASSERT_EQ(CIOCtl::IsDriverOpen(), 1);
        ASSERT_TRUE(daemon.waitUntil([&] { return daemon.requests().size() == 1; }));
    }

    // A registered callback makes the link queue the records it receives.
    // Reads stay blocked until the reader thread has given up on them, so the
    // records stay in the queue for the test. Sends two requests.
    static void QueueRecords()
    {
        bBlockReads = 1;
        ASSERT_EQ(KWApiRegisterDataCallback(0, 0, ~0ul, [](unsigned long, _PointerData*) {}), 1);
        ASSERT_TRUE(WaitFor([] { return theReadThreadHandle == 0; }));
    }

    // One request with the given input; the reply lands in out (capacity out.size()).
    static int Call(uint64_t code, const std::vector<uint8_t>& input, std::vector<uint8_t>& out,
                    unsigned long& returnLength)
    {
        _IoctlRequest request;
        request.code = code;
        request.device = 3;
        request.inLength = input.size();
        request.outLength = out.size();
        if (!input.empty())
            std::memcpy(request.data, input.data(), input.size());
        request.outBuffer = out.data();
        return CIOCtl::IoControl(request, returnLength);
    }

    bool CallUntilAnswered(uint64_t code, std::vector<uint8_t>& out, unsigned long& returnLength)
    {
        return RepeatUntilAnswered(daemon, [&] { return Call(code, {}, out, returnLength) == 1; });
    }

    std::vector<kwvirpwu::Frame> DataFrames(int connection = 0) const
    {
        std::vector<kwvirpwu::Frame> data;
        for (const kwvirpwu::Frame& frame : daemon.frames())
            if (frame.type == DATA && (connection == 0 || frame.connection == connection))
                data.push_back(frame);
        return data;
    }

    bool AckedByClient(uint16_t id) const
    {
        for (const kwvirpwu::Frame& frame : daemon.frames())
            if (frame.type == ACK && frame.id == id)
                return true;
        return false;
    }

    size_t AcksByClient(uint16_t id) const
    {
        size_t count = 0;
        for (const kwvirpwu::Frame& frame : daemon.frames())
            count += frame.type == ACK && frame.id == id;
        return count;
    }

    // Waits for a state of the library that no daemon event announces.
    static bool WaitFor(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(10))
    {
        return PollUntil(condition, limit);
    }

    kwvirpwu::Daemon daemon{0};
    TestSeams seams;
    // Outlives the reactor thread, which ends in TearDown.
    ReactorStep onReactor;
};
