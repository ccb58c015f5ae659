// The pending-changes file read by CStore::LoadFromFile. What it loads must
// survive a save and a second load.
#include "FuzzSupport.h"

#include "Store.h"
#include "settings.h"

#include <string>

namespace {

const char kSettings[] =
    "[virp\\parameters]\n"
    "number of devices=0x00000001\n"
    "tuio host=127.0.0.1\n"
    "[virp\\parameters\\1]\n"
    "device name=Main\n"
    "<eof>\n";

// A settings file the replayed writes compare with.
const TempFolder& Folder()
{
    static const TempFolder& folder = PlacesFolder();
    static const bool placed = [] {
        WriteBytes(folder / "kwvirp.ini", kSettings, sizeof kSettings - 1);
        Settings::SetSettingPath(folder.path());
        return true;
    }();
    (void)placed;
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const TempFolder& folder = Folder();
    const std::string input = folder / "pending.bin";
    const std::string saved = folder / "saved.bin";
    WriteBytes(input, data, size);
    CStore::ClearAndDestroy();
    if (CStore::LoadFromFile(input.c_str())) {
        if (!CStore::SaveToFile(saved.c_str()))
            FuzzFailure("the loaded changes could not be saved");
        CStore::ClearAndDestroy();
        if (!CStore::LoadFromFile(saved.c_str()))
            FuzzFailure("the saved changes could not be loaded again");
    }
    CStore::ClearAndDestroy();
    return 0;
}
