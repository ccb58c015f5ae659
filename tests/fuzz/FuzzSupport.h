#pragma once

// Helpers shared by the fuzz targets.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "TempFolder.h"
#include "TestSeams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

void WriteBytes(const std::string& path, const void* data, size_t size);

// The input cut at its NUL bytes (n NULs give n + 1 pieces), into at most
// maxPieces: the last one keeps the remaining NULs.
std::vector<std::string> SplitAtNul(const uint8_t* data, size_t size, size_t maxPieces = SIZE_MAX);

// Polls condition, yielding between polls; false when limit passes first.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(10));

// The seams of the whole run.
TestSeams& Seams();

// The run's scratch folder, made at the first call; the fixed places of the
// settings file lie in it from then on.
const TempFolder& PlacesFolder();

// Ends the process with a message, for libFuzzer to report as a finding.
[[noreturn]] void FuzzFailure(const char* what);

// At exit, before the library's globals go: the data callbacks removed, the
// reader thread ended and the link closed.
void CloseLinkAtExit();
