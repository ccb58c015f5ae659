// Settings reads on the per-touch path, a full parse of the settings file,
// recording pending changes, and writing the map back.

#include "Common.h"
#include "Kwapi.h"
#include "KwapiToolbarFile.h"
#include "PollUntil.h"
#include "SpinUntil.h"
#include "StdoutCapture.h"
#include "Store.h"
#include "SystemCalls.h"
#include "linux.h"
#include "TempFolder.h"
#include "TestSeams.h"
#include "settings.h"
#include "settingsLook.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Empties the pending list as an apply would; returns how many changes it held.
int DropPendingChanges()
{
    const int changes = CStoreData::theData.m_Size;
    CStore::ClearAndDestroy();
    String::OnIdle();
    return changes;
}

// A folder of its own that the settings are read from while this lives.
class SettingsFolder {
public:
    ~SettingsFolder() { ForceSettings(""); }

    std::string folder() const { return folder_.path(); }

protected:
    // Once the folder holds what it should.
    void Use()
    {
        seams_.settingsIn(folder_ / "", folder_ / "");
        Settings::SetSettingPath(folder_.path());
        Settings::SetDriverUpdateDone();
    }

    TempFolder folder_;

private:
    TestSeams seams_;
};

// A settings file of about lineCount lines, then the extra text, in a
// folder of its own.
class ScratchSettings : public SettingsFolder {
public:
    explicit ScratchSettings(int lineCount, const std::string& extra = "")
    {
        std::ofstream file(folder_ / "kwvirp.ini");
        file << "[virp\\parameters]\nnumber of devices=0x00000004\ntuio host=127.0.0.1\n"
                "tuio port=0x00000D05\ntuio send packets at virp rate=false\n";
        for (int line = 5, device = 1; line < lineCount; ++device) {
            file << "[virp\\parameters\\" << device << "]\n";
            for (int value = 0; value < 19 && ++line < lineCount; ++value)
                file << "Setting Number " << value << "=0x" << std::hex << value * 4099 << std::dec
                     << "\n";
            ++line;
        }
        file << extra << "<eof>\n";
        file.close();
        Use();
    }
};

// The floor of an unchanged-file read: the one status read it makes.
void BM_StatOfTheSettingsFile(benchmark::State& state)
{
    ScratchSettings scratch(100);
    const std::string path = myglobs::theInstance().path;
    struct stat status;
    for (auto _ : state)
        benchmark::DoNotOptimize(stat(path.c_str(), &status));
}
BENCHMARK(BM_StatOfTheSettingsFile);

void BM_StoreReadUnchangedFileDWORD(benchmark::State& state)
{
    ScratchSettings scratch(100);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            CStore::Get(HKEY_LOCAL_MACHINE, "virp\\parameters", "tuio port", 3333ul, 1));
}
BENCHMARK(BM_StoreReadUnchangedFileDWORD);

void BM_StoreReadUnchangedFileText(benchmark::State& state)
{
    ScratchSettings scratch(100);
    for (auto _ : state) {
        String host = CStore::Get(HKEY_LOCAL_MACHINE, "virp\\parameters", "tuio host", "", 1);
        benchmark::DoNotOptimize(host.GetLength());
    }
    String::OnIdle();
}
BENCHMARK(BM_StoreReadUnchangedFileText);

// A read of an unchanged file: no status read within the look interval
// after the last.
void BM_SettingReadUnchangedFile(benchmark::State& state)
{
    ScratchSettings scratch(100);
    for (auto _ : state)
        benchmark::DoNotOptimize(Settings::GetSettingSZ("virp\\parameters\\tuio send packets at virp rate", ""));
}
BENCHMARK(BM_SettingReadUnchangedFile);

// The rate preference as the touch receiver reads it for each changed record.
void BM_RatePreferenceReadUnchangedFile(benchmark::State& state)
{
    ScratchSettings scratch(100);
    char text[64];
    for (auto _ : state)
        benchmark::DoNotOptimize(KWApiGetSettingSZ(0, "tuio send packets at virp rate", text, sizeof text));
    String::OnIdle();
}
BENCHMARK(BM_RatePreferenceReadUnchangedFile);

// The rate preference read as the touch road reads it, range(0) records a
// second for a tenth of a second per iteration: the mean time of one read,
// and the system calls per read (counted in a second pass of the same
// length, since counting slows each call down).
void BM_RatePreferenceReadAtRecordRate(benchmark::State& state)
{
    ScratchSettings scratch(100);
    const auto spacing = std::chrono::nanoseconds(1000000000 / state.range(0));
    const int reads = static_cast<int>(state.range(0) / 10);
    const auto readSpaced = [&](std::chrono::nanoseconds& inReads) {
        char text[64];
        auto next = std::chrono::steady_clock::now();
        for (int i = 0; i < reads; ++i) {
            SpinUntil(next += spacing);
            const auto start = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(KWApiGetSettingSZ(0, "tuio send packets at virp rate", text, sizeof text));
            inReads += std::chrono::steady_clock::now() - start;
        }
    };
    std::chrono::nanoseconds inReads{0};
    size_t calls = 0;
    for (auto _ : state) {
        readSpaced(inReads);
        state.PauseTiming();
        std::chrono::nanoseconds ignored{0};
        calls += SystemCallsOf([&] { readSpaced(ignored); }).size();
        state.ResumeTiming();
    }
    const double all = static_cast<double>(reads) * static_cast<double>(state.iterations());
    state.counters["ns/read"] = static_cast<double>(inReads.count()) / all;
    state.counters["calls/read"] = static_cast<double>(calls) / all;
    String::OnIdle();
}
BENCHMARK(BM_RatePreferenceReadAtRecordRate)
    ->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(5)->Unit(benchmark::kMillisecond);

// The voluntary context switches of the settings looker's thread so far.
double LookerSwitches()
{
    const std::string tasks = "/proc/self/task/";
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        if (name != "kwsettingslook")
            continue;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.compare(0, 24, "voluntary_ctxt_switches:") == 0)
                return std::stod(line.substr(24));
    }
    std::abort();
}

// What the looker costs for 2 s: its wake-ups a second once reads have
// stopped and it has parked (range(0) 0), or while the rate preference is
// read range(0) times a second.
void BM_LookerWakeups(benchmark::State& state)
{
    ScratchSettings scratch(100);
    char text[64];
    KWApiGetSettingSZ(0, "tuio send packets at virp rate", text, sizeof text);
    if (state.range(0) == 0 && !PollUntil(LookerParked, std::chrono::seconds(10)))
        std::abort();
    double switches = 0;
    for (auto _ : state) {
        const double before = LookerSwitches();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        if (state.range(0) == 0) {
            std::this_thread::sleep_until(end);
        } else {
            const auto spacing = std::chrono::nanoseconds(1000000000 / state.range(0));
            for (auto next = std::chrono::steady_clock::now(); next < end; next += spacing) {
                SpinUntil(next);
                benchmark::DoNotOptimize(KWApiGetSettingSZ(0, "tuio send packets at virp rate", text, sizeof text));
            }
        }
        switches += LookerSwitches() - before;
    }
    state.counters["wake-ups/s"] = switches / 2 / static_cast<double>(state.iterations());
    String::OnIdle();
}
BENCHMARK(BM_LookerWakeups)->Arg(0)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ParseSettingsFile(benchmark::State& state)
{
    ScratchSettings scratch(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        Settings::SetDriverUpdateDone();
        benchmark::DoNotOptimize(Settings::GetSettingDWORD("virp\\parameters\\number of devices", 0));
    }
    state.counters["values"] = static_cast<double>(settings.size());
}
BENCHMARK(BM_ParseSettingsFile)->Arg(2000)->Unit(benchmark::kMicrosecond);

void PutLittleEndian(std::ofstream& file, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        file.put(static_cast<char>(value >> (8 * i)));
}

// Replaying a pending-changes file of range(0) distinct text changes.
void BM_LoadPendingChanges(benchmark::State& state)
{
    ScratchSettings scratch(100);
    char pattern[] = "/tmp/kwbench.XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd < 0)
        std::abort();
    close(fd);
    std::ofstream file(pattern, std::ios::binary);
    PutLittleEndian(file, state.range(0), 8);
    for (int64_t i = 0; i < state.range(0); ++i) {
        PutLittleEndian(file, 0, 8);
        PutLittleEndian(file, 1, 4);
        PutLittleEndian(file, HKEY_LOCAL_MACHINE, 8);
        for (const std::string& text : {std::string("virp\\parameters"), "value " + std::to_string(i), std::string("x")}) {
            PutLittleEndian(file, text.size(), 8);
            file.write(text.c_str(), static_cast<std::streamsize>(text.size() + 1));
        }
    }
    file.close();
    for (auto _ : state) {
        CStore::ClearAndDestroy();
        benchmark::DoNotOptimize(CStore::LoadFromFile(pattern));
        // As the library's next settings read would.
        String::OnIdle();
    }
    CStore::ClearAndDestroy();
    std::remove(pattern);
}
BENCHMARK(BM_LoadPendingChanges)->Arg(20000)->Arg(40000)->Unit(benchmark::kMillisecond);

// Runs the pending-list work of the benchmark under the library lock.
class LibraryLock {
public:
    LibraryLock() { EnterCriticalSection(&KWApiCriticalSection); }
    ~LibraryLock() { LeaveCriticalSection(&KWApiCriticalSection); }
    LibraryLock(const LibraryLock&) = delete;
    LibraryLock& operator=(const LibraryLock&) = delete;
};

// Recording range(0) distinct text changes into an empty pending list.
void BM_RecordDistinctChanges(benchmark::State& state)
{
    ScratchSettings scratch(100);
    std::vector<std::string> names;
    for (int64_t i = 0; i < state.range(0); ++i)
        names.push_back("value " + std::to_string(i));
    const LibraryLock lock;
    for (auto _ : state) {
        for (const std::string& name : names)
            CStore::Set(HKEY_LOCAL_MACHINE, "virp\\parameters\\1", name.c_str(), "x");
        state.PauseTiming();
        CStore::ClearAndDestroy();
        String::OnIdle();
        state.ResumeTiming();
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_RecordDistinctChanges)
    ->RangeMultiplier(2)
    ->Range(1 << 10, 1 << 14)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

// Device 1 with one toolbar, Grid, of size x size cells whose values are all
// set, so that clearing each of them records a change.
std::string FilledToolbar(int size)
{
    static const char* const texts[] = {"ActionData", "ActionData2", "ActionType", "ImageNormal",
                                        "ImagePressed", "ImageToggled", "Press", "Sound",
                                        "ReleaseSound", "toggleitem", "togglevalue"};
    static const char* const numbers[] = {"toggle", "SoundRelease", "Enabled", "Confirm", "OSK",
                                          "Rotate0", "Rotate180", "Rotate270", "Rotate90"};
    std::ostringstream text;
    text << "[virp\\parameters\\1\\Toolbars\\0]\nToolbar=Grid\nRows=0x" << std::hex << size
         << "\nColumns=0x" << size << std::dec << "\n";
    for (int row = 0; row < size; ++row)
        for (int column = 0; column < size; ++column) {
            const std::string cell = ":" + std::to_string(row) + ":" + std::to_string(column);
            for (const char* key : texts)
                text << key << cell << "=set\n";
            for (const char* key : numbers)
                text << key << cell << "=0x1\n";
        }
    return text.str();
}

// Removing the last (and only) toolbar of device 1, whose grid is
// range(0) x range(0) cells: one pending change per cell value.
void BM_RemoveLastToolbarOfAFilledGrid(benchmark::State& state)
{
    const int size = static_cast<int>(state.range(0));
    ScratchSettings scratch(0, "[virp\\parameters\\1]\nController Type=Touch controller\n"
                               "Number Of Toolbars=0x1\n" + FilledToolbar(size));
    if (KWApiInitEx(scratch.folder().c_str()) != 1)
        std::abort();
    int changes = 0;
    for (auto _ : state) {
        if (KWApiRemoveToolbar(1, "Grid") != 1)
            std::abort();
        state.PauseTiming();
        {
            const LibraryLock lock;
            changes = DropPendingChanges();
        }
        state.ResumeTiming();
    }
    state.counters["changes"] = changes;
}
BENCHMARK(BM_RemoveLastToolbarOfAFilledGrid)->Arg(8)->Arg(22)->Arg(36)->Unit(benchmark::kMillisecond);

// Writing a map of range(0) sections of one value each, as an older file of
// many devices is flushed by the upgrade merge.
void BM_WriteSettingsOfOneValueSections(benchmark::State& state)
{
    SettingsMap saved;
    saved.swap(settings);
    for (int64_t i = 0; i < state.range(0); ++i)
        settings.Assign("virp\\parameters\\" + std::to_string(i) + "\\rotate", "0x0000005A");
    FILE* sink = std::fopen("/dev/null", "w");
    if (sink == nullptr)
        std::abort();
    for (auto _ : state)
        benchmark::DoNotOptimize(WriteSettingsToFile(sink));
    std::fclose(sink);
    settings.swap(saved);
}
BENCHMARK(BM_WriteSettingsOfOneValueSections)->Arg(2000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);

// Resident memory of the process in bytes.
double ResidentBytes()
{
    long pages = 0, resident = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr || std::fscanf(statm, "%ld %ld", &pages, &resident) != 2)
        std::abort();
    std::fclose(statm);
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// Text reads of the general key, as the program's touch road makes them,
// with no getter that runs String::OnIdle in between: what the reads leave
// for it, per read, and how far resident memory grew.
void BM_TextReadsWithoutOnIdle(benchmark::State& state)
{
    ScratchSettings scratch(100);
    if (KWApiInitEx(scratch.folder().c_str()) != 1)
        std::abort();
    String::OnIdle();
    const double before = ResidentBytes();
    char value[64];
    for (auto _ : state)
        benchmark::DoNotOptimize(KWApiGetSettingSZ(0, "tuio send packets at virp rate", value, sizeof value));
    state.counters["waiting/read"] =
        static_cast<double>(String::IdleListSize()) / static_cast<double>(state.iterations());
    state.counters["grown MB"] = (ResidentBytes() - before) / 1e6;
    String::OnIdle();
}
BENCHMARK(BM_TextReadsWithoutOnIdle)->Iterations(1000000)->Unit(benchmark::kNanosecond);

// Removing the first of two toolbars of device 1 whose grids are range(0)
// x range(0) cells holding no values: the changes it records, the bodies
// it leaves for String::OnIdle and how far resident memory grew.
void BM_RemoveFirstOfTwoEmptyGrids(benchmark::State& state)
{
    char size[16];
    std::snprintf(size, sizeof size, "0x%X", static_cast<unsigned>(state.range(0)));
    std::string toolbars = "[virp\\parameters\\1]\nController Type=Touch controller\nNumber Of Toolbars=0x2\n";
    for (const char* name : {"First", "Second"}) {
        toolbars += std::string("[virp\\parameters\\1\\Toolbars\\") + (name[0] == 'F' ? "0" : "1") + "]\nToolbar=" +
                    name + "\nRows=" + size + "\nColumns=" + size + "\n";
    }
    ScratchSettings scratch(0, toolbars);
    if (KWApiInitEx(scratch.folder().c_str()) != 1)
        std::abort();
    int changes = 0;
    int waiting = 0;
    double grown = 0;
    for (auto _ : state) {
        const double before = ResidentBytes();
        if (KWApiRemoveToolbar(1, "First") != 1)
            std::abort();
        state.PauseTiming();
        {
            const LibraryLock lock;
            grown = ResidentBytes() - before;
            changes = CStoreData::theData.m_Size;
            waiting = String::IdleListSize();
            CStore::ClearAndDestroy();
            String::OnIdle();
        }
        state.ResumeTiming();
    }
    state.counters["changes"] = changes;
    state.counters["waiting"] = waiting;
    state.counters["grown MB"] = grown / 1e6;
}
BENCHMARK(BM_RemoveFirstOfTwoEmptyGrids)->Arg(64)->Arg(128)->Arg(256)->Iterations(1)->Unit(benchmark::kMillisecond);

// A 1777 settings folder without kwvirp.ini where another user planted
// range(0) empty backups; the folder is left out of the timing.
class PlantedFolder : public SettingsFolder {
public:
    explicit PlantedFolder(int names)
    {
        constexpr uid_t kPlanter = 4244;
        chmod(folder_.path().c_str(), 01777);
        for (int name = 0; name < names; ++name) {
            const std::string path = folder_ / ("kwvirp.ini.bak.2" + std::to_string(name));
            const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd < 0 || fchown(fd, kPlanter, kPlanter) != 0)
                std::abort();
            close(fd);
        }
        Use();
    }
};

size_t RefusalLines(const std::string& text)
{
    size_t lines = 0;
    for (size_t at = text.find("Refused "); at != std::string::npos; at = text.find("Refused ", at + 1))
        ++lines;
    return lines;
}

// One settings read, the first in the planted folder: the refusal lines it
// prints, per read.
void BM_FirstReadAmongPlantedBackups(benchmark::State& state)
{
    if (geteuid() != 0) {
        state.SkipWithError("plants files of another user's: run as root");
        return;
    }
    TempFolder out;
    size_t lines = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto planted = std::make_unique<PlantedFolder>(static_cast<int>(state.range(0)));
        StdoutCapture capture(out / "out.txt");
        state.ResumeTiming();
        benchmark::DoNotOptimize(Settings::GetSettingSZ("s\\k", "default"));
        state.PauseTiming();
        lines += RefusalLines(capture.Text());
        planted.reset();
        state.ResumeTiming();
    }
    state.counters["refusal lines"] = benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FirstReadAmongPlantedBackups)->Arg(20000)->Iterations(3)->Unit(benchmark::kMillisecond);

// The reads after the first in the same planted folder, each of the folder
// named again, as a read after a failed one is.
void BM_LaterReadAmongPlantedBackups(benchmark::State& state)
{
    if (geteuid() != 0) {
        state.SkipWithError("plants files of another user's: run as root");
        return;
    }
    TempFolder out;
    PlantedFolder planted(static_cast<int>(state.range(0)));
    {
        StdoutCapture first(out / "first.txt");
        Settings::GetSettingSZ("s\\k", "default");
    }
    StdoutCapture capture(out / "out.txt");
    size_t reads = 0;
    for (auto _ : state) {
        Settings::SetSettingPath(planted.folder());
        Settings::SetDriverUpdateDone();
        benchmark::DoNotOptimize(Settings::GetSettingSZ("s\\k", "default"));
        ++reads;
    }
    const double lines = static_cast<double>(RefusalLines(capture.Text()));
    state.counters["refusal lines"] = lines / static_cast<double>(reads);
}
BENCHMARK(BM_LaterReadAmongPlantedBackups)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace

// Peak resident memory since the last ResetPeakMemory, in bytes.
double PeakBytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmHWM:") == 0)
            return std::stod(line.substr(6)) * 1024;
    std::abort();
}

// Starts the peak over from the memory resident now, which it returns. The
// memory the set-up freed goes back to the system first, so that the start
// is what stays in use (the settings above all) and not what the set-up
// once held.
double ResetPeakMemory()
{
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    return PeakBytes();
}

// Device 1 with the toolbars named, each a full grid of 256 x 256 cells of
// all 20 values.
std::string FullToolbars(const std::vector<std::string>& names)
{
    std::string text = "[virp\\parameters\\1]\nController Type=Touch controller\nNumber Of Toolbars=0x" +
                       std::to_string(names.size()) + "\n";
    for (size_t t = 0; t < names.size(); ++t) {
        std::string toolbar = FilledToolbar(256);
        const size_t header = toolbar.find(']');
        toolbar.replace(0, header, "[virp\\parameters\\1\\Toolbars\\" + std::to_string(t));
        toolbar.replace(toolbar.find("Toolbar=Grid"), 12, "Toolbar=" + names[t]);
        text += toolbar;
    }
    return text;
}

// The peak, and how far it rose above the memory resident at its start.
void ReportPeak(benchmark::State& state, double start)
{
    state.counters["peak MB"] = PeakBytes() / 1e6;
    state.counters["rise MB"] = (PeakBytes() - start) / 1e6;
}

// Exporting a full 256 x 256 toolbar.
void BM_ExportFullToolbar(benchmark::State& state)
{
    ScratchSettings scratch(0, FullToolbars({"Grid"}));
    if (KWApiInitEx(scratch.folder().c_str()) != 1)
        std::abort();
    const std::string path = scratch.folder() + "/exported.ini";
    const double start = ResetPeakMemory();
    for (auto _ : state)
        if (KWApiSaveToolbar(1, 0, path.c_str()) != 1)
            std::abort();
    ReportPeak(state, start);
    struct stat status;
    stat(path.c_str(), &status);
    state.counters["file MB"] = static_cast<double>(status.st_size) / 1e6;
}
BENCHMARK(BM_ExportFullToolbar)->Iterations(1)->Unit(benchmark::kMillisecond);

// Importing the export of a full 256 x 256 toolbar as a second toolbar: the
// changes it records.
void BM_ImportFullToolbar(benchmark::State& state)
{
    ScratchSettings scratch(0, FullToolbars({"Grid"}));
    if (KWApiInitEx(scratch.folder().c_str()) != 1)
        std::abort();
    const std::string path = scratch.folder() + "/exported.ini";
    {
        std::ofstream file(path);
        file << "[extra-CONTROLLER_NAME]\n";
        for (const char* name : {"calx0", "calx1", "caly0", "caly1"})
            file << name << " toolbar TOOLBAR_NUMBER=0x00000000\n";
        file << "\n[extra-toolbar-CONTROLLER_NAME\\TOOLBAR_NUMBER]\n";
        std::istringstream toolbar(FilledToolbar(256));
        std::string line;
        std::getline(toolbar, line);
        std::vector<std::string> lines;
        while (std::getline(toolbar, line)) {
            std::string name = line.substr(0, line.find('='));
            for (char& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            lines.push_back(name == "toolbar" ? "toolbar=Imported" : name + line.substr(line.find('=')));
        }
        std::sort(lines.begin(), lines.end());
        for (const std::string& sorted : lines)
            file << sorted << "\n";
    }
    int changes = 0;
    const double start = ResetPeakMemory();
    for (auto _ : state) {
        const LibraryLock lock;
        if (ImportToolbarFromFile(1, path.c_str()) != 1)
            std::abort();
        state.PauseTiming();
        ReportPeak(state, start);
        changes = DropPendingChanges();
        state.ResumeTiming();
    }
    state.counters["changes"] = changes;
}
BENCHMARK(BM_ImportFullToolbar)->Iterations(1)->Unit(benchmark::kMillisecond);

// Removing the first of two full 256 x 256 toolbars: every value of the
// second moves.
void BM_RemoveFirstOfTwoFullToolbars(benchmark::State& state)
{
    ScratchSettings scratch(0, FullToolbars({"First", "Second"}));
    if (KWApiInitEx(scratch.folder().c_str()) != 1)
        std::abort();
    int changes = 0;
    const double start = ResetPeakMemory();
    for (auto _ : state) {
        if (KWApiRemoveToolbar(1, "First") != 1)
            std::abort();
        state.PauseTiming();
        ReportPeak(state, start);
        {
            const LibraryLock lock;
            changes = DropPendingChanges();
        }
        state.ResumeTiming();
    }
    state.counters["changes"] = changes;
}
BENCHMARK(BM_RemoveFirstOfTwoFullToolbars)->Iterations(1)->Unit(benchmark::kMillisecond);
