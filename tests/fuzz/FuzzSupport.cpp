/*
 * Helpers the fuzz targets share: writing scratch files, splitting an input at NUL bytes, polling
 * a condition, the run-wide seams and scratch folder, aborting with a message that libFuzzer
 * reports, and an exit hook that shuts the link down.
 */
#include "FuzzSupport.h"

#include "IOCtl.h"
#include "ReadData.h"
#include "PollUntil.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

void WriteBytes(const std::string& path, const void* data, size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out)
        FuzzFailure("cannot write a scratch file");
}

std::vector<std::string> SplitAtNul(const uint8_t* data, size_t size, size_t maxPieces)
{
    std::vector<std::string> pieces(1);
    for (size_t i = 0; i < size; ++i) {
        // Once maxPieces pieces exist, later NULs are kept as bytes of the last piece; an input
        // with no NUL, or an empty input, gives one piece.
        if (data[i] == 0 && pieces.size() < maxPieces)
            pieces.emplace_back();
        else
            pieces.back().push_back(static_cast<char>(data[i]));
    }
    return pieces;
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::seconds limit)
{
    return PollUntil(condition, limit);
}

TestSeams& Seams()
{
    static TestSeams seams;
    return seams;
}

const TempFolder& PlacesFolder()
{
    static const TempFolder folder;
    // Runs only on the first call and points both settings places into the folder.
    static const bool placed = (Seams().settingsIn(folder / "", folder / ""), true);
    (void)placed;
    return folder;
}

void FuzzFailure(const char* what)
{
    std::fprintf(stderr, "fuzz harness: %s\n", what);
    std::abort();
}

void CloseLinkAtExit()
{
    std::atexit([] {
        // Removing the callbacks first lets the reader thread end before the driver closes.
        KWApiUnregisterDataCallback(nullptr);
        WaitUntil([] { return theReadThreadHandle == 0; });
        CIOCtl::CloseDriver();
    });
}
