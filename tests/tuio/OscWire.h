#pragma once

// The expected bytes of TUIO bundles, written out by hand from the OSC 1.0
// rules so that the server's encoder is checked against an independent one.

#include <cstdint>
#include <string>
#include <vector>

namespace oscwire {

std::string int32(int32_t value);
std::string float32(float value);
std::string string(const std::string& text);   // NUL-terminated, padded to 4

std::string bundle(uint64_t timeTag, const std::vector<std::string>& messages);
uint64_t timeTagOf(const std::string& datagram);

std::string cursorAlive(const std::vector<int32_t>& sessionIds);
std::string cursorSet(int32_t sessionId, float x, float y, float xSpeed, float ySpeed,
                      float accel);
std::string cursorFseq(int32_t fseq);
std::string objectAlive();
std::string objectFseq(int32_t fseq);

} // namespace oscwire
