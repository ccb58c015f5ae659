// The program's command line: the input's pieces between NUL bytes are the arguments.
#include "FuzzSupport.h"
#include "cmdline.h"

#include <QtGlobal>

#include <string>
#include <vector>

namespace {

// The usage text goes to the message handler on every refused line.
void Silent(QtMsgType, const QMessageLogContext&, const QString&) {}

}  // namespace

// The overrides parseArgs stores are one per option, each replaced by the
// next: the map stays bounded from input to input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool silenced = (qInstallMessageHandler(Silent), true);
    (void)silenced;
    std::vector<std::string> arguments = SplitAtNul(data, size);
    arguments.insert(arguments.begin(), "virp-tuio-server");
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(&argument[0]);
    argv.push_back(nullptr);
    bool showIcon = true;
    parseArgs(showIcon, static_cast<int>(arguments.size()), argv.data());
    return 0;
}
