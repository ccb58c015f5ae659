// Every test process runs in namespaces of its own, so tests run side by side.
#include "Namespace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <exception>

namespace {

int runTests(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

} // namespace

int main(int argc, char** argv)
{
    try {
        enterPrivateNamespaces();
        runInPrivatePidNamespace(runTests, argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
