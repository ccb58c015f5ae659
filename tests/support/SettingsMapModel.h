#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Runs the operations the bytes spell on a SettingsMap and on a std::map
// beside it, checking after each that the two agree: lookups, walks from a
// prefix, sizes and, now and then, the whole content. Keys come from a few
// characters, backslashes among them, so that they share their parts, collide
// and sort across the split the map makes at the last backslash. Returns an
// empty text, or what disagreed.
std::string CheckSettingsMapAgainstModel(const uint8_t* data, size_t size);
