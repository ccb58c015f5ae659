#pragma once

// Pieces of the request tables: a call's outcome as one line, and the input
// bytes the daemon is expected to receive.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

constexpr unsigned long kPreset = 99;  // what an output holds before the call

// A call's result and what it left in its outputs, as one line.
inline std::string Outcome(unsigned long result, const std::string& outputs = "")
{
    return outputs.empty() ? std::to_string(result) : std::to_string(result) + " | " + outputs;
}

template <class Function, class... Arguments>
std::function<std::string()> Plain(Function function, Arguments... arguments)
{
    return [=] { return Outcome(function(arguments...)); };
}

// A driver-wide value preset with kPreset.
template <class Function>
std::function<std::string()> DriverValue(Function function)
{
    return [=] {
        unsigned long value = kPreset;
        const unsigned long result = function(&value);
        return Outcome(result, std::to_string(value));
    };
}

// A device's value preset with kPreset.
template <class Function>
std::function<std::string()> DeviceValue(Function function, unsigned char device)
{
    return [=] {
        unsigned long value = kPreset;
        const unsigned long result = function(device, &value);
        return Outcome(result, std::to_string(value));
    };
}

inline std::vector<uint8_t> Joined(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> joined;
    for (const std::vector<uint8_t>& part : parts)
        joined.insert(joined.end(), part.begin(), part.end());
    return joined;
}

inline std::vector<uint8_t> TextBytes(const std::string& text, bool withZero)
{
    std::vector<uint8_t> bytes(text.begin(), text.end());
    if (withZero)
        bytes.push_back(0);
    return bytes;
}

// The text in 32-bit little-endian characters, without sign extension (ASCII only).
inline std::vector<uint8_t> Wide(const std::string& text, bool withZero = true)
{
    std::vector<uint8_t> bytes;
    for (const char c : text)
        bytes.insert(bytes.end(), {static_cast<uint8_t>(c), 0, 0, 0});
    if (withZero)
        bytes.insert(bytes.end(), {0, 0, 0, 0});
    return bytes;
}

inline std::string Hex(const unsigned char* bytes, size_t length)
{
    std::string text;
    char digits[3];
    for (size_t i = 0; i < length; ++i) {
        std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
        text += digits;
    }
    return text;
}

