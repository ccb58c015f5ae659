/*
 * Checks toNormalizedCoordinates, which turns a raw point on the 0 to 0xffff scale by the
 * calibration's angle, turns it back by the reported rotation, and divides by 65535. Each Case
 * gives the raw point, both angles and the expected raw result, which the test divides itself
 * before comparing.
 */
#include <gtest/gtest.h>

#include <string>

#include "KWReceiver.h"

namespace {

struct Case {
    long x;
    long y;
    unsigned rotatedCalibration;
    unsigned rotation;
    long expectedX;   // before the division by 65535
    long expectedY;
};

std::string Describe(const Case& c)
{
    return "(" + std::to_string(c.x) + ", " + std::to_string(c.y) + ") calibration " +
           std::to_string(c.rotatedCalibration) + " rotation " + std::to_string(c.rotation);
}

}  // namespace

TEST(Normalization, TurnsThroughTheCalibrationThenBackThroughTheRotation)
{
    // In these cases a quarter turn by the calibration maps (x, y) to (y, 0xffff - x), so (0x8000,
    // 0x4000) becomes (0x4000, 0x7fff). Angles other than 90, 180 and 270, such as 45 and 360,
    // leave the point as it is.
    const Case cases[] = {
        // the calibration's rotation alone
        {0x8000, 0x4000, 0, 0, 0x8000, 0x4000},
        {0x8000, 0x4000, 90, 0, 0x4000, 0x7fff},
        {0x8000, 0x4000, 180, 0, 0x7fff, 0xbfff},
        {0x8000, 0x4000, 270, 0, 0xbfff, 0x8000},
        {0x8000, 0x4000, 45, 0, 0x8000, 0x4000},
        {0x8000, 0x4000, 360, 0, 0x8000, 0x4000},
        // the reported rotation alone turns the other way
        {0x8000, 0x4000, 0, 90, 0xbfff, 0x8000},
        {0x8000, 0x4000, 0, 180, 0x7fff, 0xbfff},
        {0x8000, 0x4000, 0, 270, 0x4000, 0x7fff},
        {0x8000, 0x4000, 0, 45, 0x8000, 0x4000},
        // equal angles cancel, others compose
        {0x8000, 0x4000, 90, 90, 0x8000, 0x4000},
        {0x8000, 0x4000, 180, 180, 0x8000, 0x4000},
        {0x8000, 0x4000, 270, 270, 0x8000, 0x4000},
        {0x8000, 0x4000, 90, 180, 0xbfff, 0x8000},
        {0x8000, 0x4000, 90, 270, 0x7fff, 0xbfff},
        {0x8000, 0x4000, 45, 90, 0xbfff, 0x8000},
        // corners
        {0, 0, 0, 0, 0, 0},
        {0xffff, 0xffff, 0, 0, 0xffff, 0xffff},
        {0, 0, 90, 0, 0, 0xffff},
        {0xffff, 0, 90, 0, 0, 0},
        {0xffff, 0xffff, 90, 0, 0xffff, 0},
        {0, 0xffff, 180, 0, 0xffff, 0},
        {0xffff, 0, 270, 0, 0xffff, 0xffff},
        {0, 0, 0, 90, 0xffff, 0},
        {0xffff, 0, 0, 270, 0, 0},
        // off the scale: not clamped
        {0x10000, 0, 0, 0, 0x10000, 0},
        {0x10000, 0, 180, 0, -1, 0xffff},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Describe(c));
        // Both outputs start at -2.0, off the scale, so an output the call leaves unset fails the
        // comparison.
        double x = -2.0;
        double y = -2.0;
        toNormalizedCoordinates(x, y, c.x, c.y, c.rotatedCalibration, c.rotation);
        // Exact equality is expected because both sides divide the same integer by 65535.0. At 180
        // degrees, 0x10000 becomes 0xffff - 0x10000 = -1, which is kept unclamped.
        EXPECT_EQ(x, c.expectedX / 65535.0);
        EXPECT_EQ(y, c.expectedY / 65535.0);
    }
}
