#pragma once

// Device 2 has one toolbar, Main, with calibration values in the settings
// file; device 3 has two, Left and Right; device 9 is no valid device.

#include "../apply/DriverFixture.h"

#include <algorithm>
#include <string>
#include <vector>

#include "KwapiToolbars.h"

inline const std::vector<std::string> kToolbarSettings = {
    "[virp\\parameters\\2]",
    "Number Of Toolbars=0x00000001",
    "CalX0 Toolbar 0=0x00000010",
    "CalY0 Toolbar 0=0x00000020",
    "[virp\\parameters\\2\\Toolbars\\0]",
    "Toolbar=Main",
    "Edge=None",
    "Styles=*",
    "Columns=0x00000001",
    "Rows=0x00000001",
    "[virp\\parameters\\3]",
    "Number Of Toolbars=0x00000002",
    "[virp\\parameters\\3\\Toolbars\\0]",
    "Toolbar=Left",
    "[virp\\parameters\\3\\Toolbars\\1]",
    "Toolbar=Right",
};

// A stored "Number Of Toolbars" of device 3, with the name Dup on the last
// toolbar that lookups find: they look at the first 256 toolbars at most.
struct StoredToolbarCount {
    const char* text;
    unsigned long count;

    int LastFound() const { return static_cast<int>(std::min(count, kMaxToolbars)) - 1; }
    std::vector<std::string> Lines() const
    {
        return {"[virp\\parameters\\3]", std::string("Number Of Toolbars=") + text,
                "[virp\\parameters\\3\\Toolbars\\" + std::to_string(LastFound()) + "]", "Toolbar=Dup"};
    }
};
inline const StoredToolbarCount kStoredToolbarCounts[] = {
    {"0xFFFFFFFF", 0xFFFFFFFF}, {"0x80000000", 0x80000000}, {"0x12C", 300},
    {"0x101", 257}, {"0x100", 256}, {"0xFF", 255},
};

class ToolbarTest : public DriverTest {
protected:
    static constexpr unsigned char kInvalidDevice = 9;

    void SetUp() override
    {
        DriverTest::SetUp();
        WriteToolbarSettings({});
    }

    // The driver's settings, the toolbars above and the extra lines; then
    // the library initialised on them, the link closed.
    void WriteToolbarSettings(const std::vector<std::string>& extra)
    {
        std::string text;
        for (const std::string& line : kDriverSettings)
            text += line + "\n";
        for (const std::string& line : kToolbarSettings)
            text += line + "\n";
        for (const std::string& line : extra)
            text += line + "\n";
        WriteFile(scratch / "conf/kwvirp.ini", text + "<eof>\n");
        Settings::SetDriverUpdateDone();
        ASSERT_EQ(KWApiInitEx(Folder().c_str()), 1);
    }

    void Open()
    {
        const size_t opened = CountOf(kOpenRequestCode);
        ASSERT_EQ(KWApiOpen(), 1);
        ASSERT_TRUE(daemon.waitUntil([&] { return CountOf(kOpenRequestCode) > opened; }));
    }

    static std::string Text(unsigned char device, const char* subKey, const char* name)
    {
        char buffer[4096] = "";
        EXPECT_EQ(KWApiGetSettingSZEx(device, subKey, name, buffer, sizeof buffer), 1) << name;
        return buffer;
    }

    static unsigned long DWORD(unsigned char device, const char* subKey, const char* name)
    {
        unsigned long value = 0;
        EXPECT_EQ(KWApiGetSettingDWORDEx(device, subKey, name, &value), 1) << name;
        return value;
    }

    static unsigned long DeviceDWORD(unsigned char device, const std::string& name)
    {
        unsigned long value = 0;
        KWApiGetSettingDWORD(device, name.c_str(), &value);
        return value;
    }

    // The pending change of the value, null when none.
    static const CStoreData* PendingChange(const std::string& path, const std::string& name)
    {
        for (int i = 0; i < CStoreData::theData.m_Size; ++i) {
            const CStoreData* record = CStoreData::theData.m_Data[i];
            if (stricmp(record->path, path.c_str()) == 0 && stricmp(record->name, name.c_str()) == 0)
                return record;
        }
        return nullptr;
    }
};
