/*
 * Copies /bin/cat to the given path, gives only its owner access, runs the copy as an EchoingCat
 * child and throws unless the child's /proc exe link names the copy.
 */
#include "RunningCopy.h"

#include <filesystem>
#include <stdexcept>

#include <limits.h>
#include <unistd.h>

namespace {

std::string LinkTarget(const std::string& link)
{
    char target[PATH_MAX];
    const ssize_t length = readlink(link.c_str(), target, sizeof target);
    // A failed readlink returns -1, so the result is empty and the constructor's comparison fails.
    return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

}  // namespace

RunningCopy::RunningCopy(const std::string& path) : copy(path)
{
    std::filesystem::copy_file("/bin/cat", copy);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    child = std::make_unique<EchoingCat>(std::vector<std::string>{copy}, copy);
    if (LinkTarget(executableLink()) != copy)
        throw std::runtime_error(executableLink() + " does not name " + copy);
}
