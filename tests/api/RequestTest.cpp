#include "ApiFixture.h"
#include "IOCtl.h"
#include "PollUntil.h"

#include <optional>
#include <thread>

using kwvirpwu::Bytes;
using kwvirpwu::Request;

class RequestTest : public ApiTest {
protected:
    void SetUp() override
    {
        ApiTest::SetUp();
        WriteSettings({"[virp\\parameters]", "Number Of Devices=0x2"});
    }
};

// The request's shape is in the call catalogue; here what the reply makes of
// the rotation.
TEST_F(RequestTest, GetRotateTakesUpToEightBytesOfTheReply)
{
    struct Case {
        const char* what;
        Bytes reply;
        unsigned long rotation;
    };
    const Case cases[] = {
        {"eight bytes", LittleEndian(0x0807060504030201), 0x0807060504030201},
        {"a longer reply", Bytes{90, 0, 0, 0, 0, 0, 0, 0, 7, 7, 7}, 90},
        {"a short reply", Bytes{0x5A, 0x01}, 0x15A},
        {"an empty reply", Bytes{}, 0},
    };
    InitAndOpen();
    for (const Case& c : cases) {
        daemon.setReply(kGetRotateCode, c.reply);
        unsigned long rotation = 0xDEAD;
        EXPECT_EQ(KWApiGetRotate(0x02, &rotation), 1) << c.what;
        EXPECT_EQ(rotation, c.rotation) << c.what;
    }
}

// Once the link has closed, the call catalogue checks the same.
TEST_F(RequestTest, BeforeTheLinkOpensRequestsFailAtOnceAndLeaveTheirOutputs)
{
    ASSERT_EQ(KWApiInitEx(Folder().c_str()), 1);
    unsigned long rotation = 33;
    EXPECT_EQ(KWApiGetRotate(1, &rotation), 0);
    EXPECT_EQ(rotation, 33u);
    EXPECT_EQ(KWApiMousePortInterfaceEnable(1), 0);
    EXPECT_EQ(daemon.frameCount(), 0u);
}

TEST_F(RequestTest, UnansweredRequestFails)
{
    seams.answersInLinkSeconds();
    InitAndOpen();
    daemon.setNoReply(kGetRotateCode, true);
    unsigned long rotation = 5;
    EXPECT_EQ(KWApiGetRotate(1, &rotation), 0);
    EXPECT_EQ(rotation, 5u) << "no answer, no rotation";
    daemon.setNoReply(kGetRotateCode, false);
    daemon.setReply(kGetRotateCode, LittleEndian(180));
    // The link is renewed after the loss of a reply; a request meanwhile fails at once.
    EXPECT_TRUE(RepeatUntilAnswered(daemon, [&] { return KWApiGetRotate(1, &rotation) == 1; }));
    EXPECT_EQ(rotation, 180u);
}

// Silent: connected, and the calling thread's last request left unanswered.
// A late reply or another thread's answer leaves that so; the thread's next
// answered request ends it.
TEST_F(RequestTest, TheDaemonIsSilentToAThreadWhoseLastRequestWentUnanswered)
{
    seams.answersInLinkSeconds();
    EXPECT_EQ(KWApiIsDaemonSilent(), 0) << "no link";
    InitAndOpen();
    unsigned long value = 0;
    ASSERT_EQ(KWApiGetMaxX(1, &value), 1);
    EXPECT_EQ(KWApiIsDaemonSilent(), 0);
    daemon.setReplyDelay(kGetRotateCode, std::chrono::milliseconds(kSecondMs * 3));
    EXPECT_EQ(KWApiGetRotate(1, &value), 0);
    EXPECT_EQ(KWApiIsDaemonSilent(), 1);
    // The late reply ends the library's silence, not the thread's.
    ASSERT_TRUE(PollUntil([] { return !theDaemonSilent; }, std::chrono::seconds(10)));
    EXPECT_EQ(KWApiIsDaemonSilent(), 1) << "the late reply does not end it";
    std::thread other([this] {
        unsigned long maximum = 0;
        EXPECT_TRUE(RepeatUntilAnswered(daemon, [&] { return KWApiGetMaxX(1, &maximum) == 1; }));
        EXPECT_EQ(KWApiIsDaemonSilent(), 0);
    });
    other.join();
    // A retry of the other thread may have renewed the link: polled until it is back.
    EXPECT_TRUE(PollUntil([] { return KWApiIsDaemonSilent() == 1; }, std::chrono::seconds(10)))
        << "the other thread's answer does not end it";
    ASSERT_TRUE(RepeatUntilAnswered(daemon, [&] { return KWApiGetMaxX(1, &value) == 1; }));
    EXPECT_EQ(KWApiIsDaemonSilent(), 0) << "the thread's next answer ends it";
    daemon.setReplyDelay(kGetRotateCode, std::chrono::milliseconds(0));
    EXPECT_EQ(KWApiGetRotate(1, &value), 1);
    KWApiClose();
    EXPECT_EQ(KWApiIsDaemonSilent(), 0);
}

// The daemon answers each device's rotation with the device number; callers on
// several threads each get their own device's answer.
TEST_F(RequestTest, RequestsOfSeveralThreadsEachGetTheirOwnReply)
{
    InitAndOpen();
    daemon.setCodeHandler(kGetRotateCode, [](const Request& request) -> std::optional<Bytes> {
        return LittleEndian(request.device * 10);
    });
    constexpr int kThreads = 4;
    constexpr int kCalls = 40;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int device = 1; device <= kThreads; ++device) {
        threads.emplace_back([device, &wrong] {
            for (int call = 0; call < kCalls; ++call) {
                unsigned long rotation = 0;
                if (KWApiGetRotate(static_cast<unsigned char>(device), &rotation) != 1 ||
                    rotation != static_cast<unsigned long>(device * 10))
                    ++wrong;
                if (KWApiGetRelativeDevice(0) != 1)
                    ++wrong;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(CountOf(kGetRotateCode), static_cast<size_t>(kThreads * kCalls));
}
