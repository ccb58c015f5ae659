// Loading the registry image: one key that holds many values, and many keys
// that hold one value each.

#include "StdoutCapture.h"
#include "TempFolder.h"
#include "linux.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// An image in a folder of its own that the registry loads from.
class ScratchImage {
public:
    explicit ScratchImage(const std::string& text)
    {
        WriteFile(folder_ / "kwvirp.reg", text);
        TheRegistryPlaces().image = folder_ / "kwvirp.reg";
    }
    ~ScratchImage()
    {
        TheRegistryPlaces() = RegistryPlaces{folder_ / "absent.reg", folder_ / "absent.reg"};
        Load();
        TheRegistryPlaces() = RegistryPlaces();
    }
    ScratchImage(const ScratchImage&) = delete;
    ScratchImage& operator=(const ScratchImage&) = delete;

    // Loads the image again, without its line on standard output.
    void Load() const
    {
        StdoutCapture quiet(folder_ / "out.txt");
        AlInitRegistry();
    }

private:
    TempFolder folder_;
};

// Texts and numbers in turn, each name distinct.
std::string Values(int64_t count)
{
    std::string lines;
    for (int64_t i = 0; i < count; ++i) {
        const std::string number = std::to_string(i);
        lines += "\"Name " + number + "\"=" +
                 (i % 2 == 0 ? "\"text " + number + "\"" : "dword:" + number) + "\n";
    }
    return lines;
}

// Loads the image of the text for as long as the benchmark runs.
void Load(benchmark::State& state, const std::string& text)
{
    const ScratchImage image(text);
    for (auto _ : state)
        image.Load();
    state.SetComplexityN(state.range(0));
}

void Sizes(benchmark::internal::Benchmark* bench)
{
    for (int count : {5000, 10000, 20000, 40000})
        bench->Arg(count);
    bench->Unit(benchmark::kMillisecond)->Complexity();
}

void BM_LoadOneKeyOfManyValues(benchmark::State& state)
{
    Load(state, "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Control Panel\\International]\n" +
                    Values(state.range(0)));
}
BENCHMARK(BM_LoadOneKeyOfManyValues)->Apply(Sizes);

void BM_LoadManyKeysOfOneValue(benchmark::State& state)
{
    std::string text = "REGEDIT4\n";
    for (int64_t i = 0; i < state.range(0); ++i)
        text += "[HKEY_LOCAL_MACHINE\\Software\\Key " + std::to_string(i) + "]\n\"v\"=\"1\"\n";
    Load(state, text);
}
BENCHMARK(BM_LoadManyKeysOfOneValue)->Apply(Sizes);

}  // namespace
