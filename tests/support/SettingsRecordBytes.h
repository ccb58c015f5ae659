// Settings-change records (5,408 bytes each) built field by field for the tests.
#pragma once

#include "Request.h"
#include "TestClient.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace kwtest {

// Every record has this fixed size, and batch places records back to back with nothing between
// them.
constexpr std::size_t kRecordSize = 5408;

struct SettingsRecord {
    std::uint64_t device = 0;
    std::uint64_t subIndex = 0;
    std::int32_t valueType = 0;  // 0 DWORD, 1 text, 2 binary, -1 deletion
    std::int32_t category = 2;
    std::string subKey;
    std::string name = "Value";
    Bytes value;                 // the value field's first bytes; the rest stays 0
    std::uint64_t dwordValue = 0;
};

inline Bytes recordBytes(const SettingsRecord& record)
{
    // The record starts all zero, so a text shorter than its slot is followed by zeros. Slots:
    // subKey 256 bytes from 24, name 1,024 from 280, value 4,096 from 1304, and the 8-byte DWORD
    // from 5400, which ends exactly at 5,408.
    Bytes bytes(kRecordSize, 0);
    const auto put = [&](std::size_t at, const Bytes& field) { std::copy(field.begin(), field.end(), bytes.begin() + at); };
    put(0, LittleEndian(record.device, 8));
    put(8, LittleEndian(record.subIndex, 8));
    // The cast keeps the two's-complement bits, so a deletion's -1 is written as four 0xff bytes.
    put(16, LittleEndian(static_cast<std::uint32_t>(record.valueType), 4));
    put(20, LittleEndian(static_cast<std::uint32_t>(record.category), 4));
    put(24, text(record.subKey));
    put(280, text(record.name));
    put(1304, record.value);
    put(5400, LittleEndian(record.dwordValue, 8));
    return bytes;
}

// valueType stays 0 and the value slot stays zero; only the DWORD field carries the value.
inline SettingsRecord dwordRecord(std::int32_t category, std::uint64_t device, const std::string& name,
                                  std::uint64_t value)
{
    SettingsRecord record;
    record.category = category;
    record.device = device;
    record.name = name;
    record.dwordValue = value;
    return record;
}

inline SettingsRecord textRecord(std::int32_t category, std::uint64_t device, const std::string& name,
                                 const std::string& value)
{
    SettingsRecord record;
    record.category = category;
    record.device = device;
    record.valueType = 1;
    record.name = name;
    // text() copies the characters alone, so the terminating zero is appended here.
    record.value = text(value);
    record.value.push_back(0);
    return record;
}

inline Bytes batch(std::initializer_list<SettingsRecord> records)
{
    Bytes bytes;
    for (const SettingsRecord& record : records) {
        const Bytes one = recordBytes(record);
        bytes.insert(bytes.end(), one.begin(), one.end());
    }
    return bytes;
}

}  // namespace kwtest
