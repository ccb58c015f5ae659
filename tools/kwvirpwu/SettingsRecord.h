// Settings-change records (request 0x1b2404): one `_KWVIRPReg` of 5,408 little-endian bytes
// per change, decoded into the kwvirp.ini value it sets or removes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kwvirpwu {

constexpr std::size_t kSettingsRecordSize = 5408;
constexpr std::size_t kMaxSettingsRecords = 10;  // records in one request

// `valueType`: 0 DWORD, 1 text, 2 binary; a record of kDeletionType removes the value.
constexpr std::int32_t kDwordType = 0;
constexpr std::int32_t kTextType = 1;
constexpr std::int32_t kBinaryType = 2;
constexpr std::int32_t kDeletionType = -1;

struct SettingsChange {
    std::string section;               // lower-case key path, e.g. "virp\\parameters\\2"
    std::string name;                  // as the record gives it
    std::optional<std::string> value;  // its text in kwvirp.ini; nullopt removes the value
};

// The change that `record` (kSettingsRecordSize bytes) asks for; nullopt, with the reason in
// `refusal`, when the record is malformed or its texts cannot be stored on one ini line.
std::optional<SettingsChange> decodeSettingsRecord(const std::uint8_t* record, std::string& refusal);

}  // namespace kwvirpwu
