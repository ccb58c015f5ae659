#pragma once

// The library against the stand-in daemon running its driver model on the
// library's own settings folder: what the daemon stores is what the library
// reads back.

#include "../api/ApiFixture.h"
#include "DriverModel.h"
#include "LogLines.h"
#include "SettingsRecordBytes.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

using kwvirpwu::Bytes;
using kwvirpwu::Request;

// Devices 1 and 2 are enabled and initialised, 3 is not enabled, 4 is not
// initialised; device 9 has no controller type and is no valid device.
inline const std::initializer_list<std::string> kDriverSettings = {
    "[virp\\parameters]",
    "Number Of Devices=0x4",
    "[virp\\parameters\\1]",
    "Controller Type=Touch controller",
    "Enabled=0x1",
    "Initialise=0x1",
    "[virp\\parameters\\2]",
    "Controller Type=Touch controller",
    "Enabled=0x1",
    "Initialise=0x1",
    "[virp\\parameters\\3]",
    "Controller Type=Touch controller",
    "Enabled=0x0",
    "[virp\\parameters\\4]",
    "Controller Type=Touch controller",
    "Enabled=0x1",
    "Initialise=0x0",
};

class DriverTest : public ApiTest {
protected:

    void SetUp() override
    {
        ApiTest::SetUp();
        model.install(daemon);
        WriteSettings(kDriverSettings);
    }

    void TearDown() override
    {
        gInstalling = 0;
        CStore::theProgressCallback = nullptr;
        CStore::SetPropertyPageModifiedCallback(nullptr);
        ApiTest::TearDown();
    }

    // Runs a store operation under the library lock, as the KWApi functions do.
    static void Locked(const std::function<void()>& operation)
    {
        EnterCriticalSection(&KWApiCriticalSection);
        operation();
        LeaveCriticalSection(&KWApiCriticalSection);
    }

    static int Pending() { return CStoreData::theData.m_Size; }

    // The codes of every request the daemon received, in order.
    std::vector<uint64_t> Codes() const { return CodesOf(daemon); }

    // Every settings-change record received, in order.
    std::vector<Bytes> RecordsSent() const
    {
        std::vector<Bytes> records;
        for (const Request& request : RequestsOf(kSettingsChangesCode))
            for (size_t at = 0; at + kwtest::kRecordSize <= request.input.size(); at += kwtest::kRecordSize)
                records.emplace_back(request.input.begin() + at, request.input.begin() + at + kwtest::kRecordSize);
        return records;
    }

    // The named value as the settings file holds it, read again from the file.
    static unsigned long StoredDWORD(int device, const char* name)
    {
        Settings::SetDriverUpdateDone();
        unsigned long value = 0;
        KWApiGetSettingDWORD(device, name, &value);
        return value;
    }

    kwvirpwu::DriverModel model{Folder()};
};

// A record's fields in words, for failure messages.
inline std::string Described(const Bytes& record)
{
    auto number = [&](size_t at, size_t width) { return FromLittleEndian(record, at, width); };
    auto text = [&](size_t at, size_t size) {
        const char* field = reinterpret_cast<const char*>(&record[at]);
        return std::string(field, strnlen(field, size));
    };
    std::ostringstream out;
    out << "device " << number(0, 8) << ", sub-index " << number(8, 8) << ", type " << number(16, 4)
        << ", category " << number(20, 4) << ", sub-key '" << text(24, 256) << "', name '"
        << text(280, 1024) << "', value '" << text(1304, 4096) << "', dword " << number(5400, 8);
    return out.str();
}
