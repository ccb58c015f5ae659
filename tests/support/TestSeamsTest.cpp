// The seams a test points elsewhere are the shipped ones again once it ends.
#include "Daemon.h"
#include "TestSeams.h"

#include <gtest/gtest.h>

TEST(TestSeams, RestoreTheShippedPlacesPauseAndLink)
{
    {
        TempFolder scratch;
        kwvirpwu::Daemon daemon{0};
        ASSERT_TRUE(daemon.start());
        TestSeams seams;
        seams.settingsIn(scratch);
        seams.linkTo(daemon.port(), std::chrono::milliseconds(40));
        EXPECT_EQ(GetSettingsFolder(), scratch / "opt/");
        EXPECT_EQ(theLinkConfig().port, daemon.port());
        EXPECT_EQ(theLinkConfig().second, ACE_Time_Value(0, 40 * 1000));
    }
    EXPECT_EQ(GetSettingsFolder(), "/opt/kwvirplx/");
    EXPECT_EQ(GetTempFolder(), "/tmp/");
    // A later retry on an incomplete file pauses instead of throwing
    // std::bad_function_call.
    EXPECT_TRUE(TheSettingsPlaces().pauseBetweenAttempts);
    EXPECT_EQ(theLinkConfig().host, "127.0.0.1");
    EXPECT_EQ(theLinkConfig().port, 4141);
    EXPECT_EQ(theLinkConfig().second, ACE_Time_Value(1));
}
