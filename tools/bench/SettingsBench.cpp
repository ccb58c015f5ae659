// Settings reads on the per-touch path, a full parse of the settings file,
// and writing the map back.

#include "Store.h"
#include "linux.h"
#include "TempFolder.h"
#include "TestSeams.h"
#include "settings.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A settings file of about lineCount lines in a folder of its own.
class ScratchSettings {
public:
    explicit ScratchSettings(int lineCount)
    {
        seams_.settingsIn(folder_ / "", folder_ / "");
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
        file << "<eof>\n";
        file.close();
        Settings::SetSettingPath(folder_.path());
        Settings::SetDriverUpdateDone();
    }
    ~ScratchSettings() { ForceSettings(""); }

private:
    TempFolder folder_;
    TestSeams seams_;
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

}  // namespace

// Writing a map of range(0) sections of one value each, as an older file of
// many devices is flushed by the upgrade merge.
void BM_WriteSettingsOfOneValueSections(benchmark::State& state)
{
    const std::map<std::string, std::string> saved = std::move(settings);
    settings.clear();
    for (int64_t i = 0; i < state.range(0); ++i)
        settings["virp\\parameters\\" + std::to_string(i) + "\\rotate"] = "0x0000005A";
    FILE* sink = std::fopen("/dev/null", "w");
    if (sink == nullptr)
        std::abort();
    for (auto _ : state)
        benchmark::DoNotOptimize(WriteSettingsToFile(sink));
    std::fclose(sink);
    settings = saved;
}
BENCHMARK(BM_WriteSettingsOfOneValueSections)->Arg(2000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);
