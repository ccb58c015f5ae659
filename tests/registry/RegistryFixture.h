/*
 * Loads the registry from an image written into a scratch folder, and gives tests short helpers
 * around the Reg* calls. Load writes the text to kwvirp.reg, points TheRegistryPlaces at it and
 * runs AlInitRegistry while stdout is captured, so the test can check what the load printed.
 * TearDown loads from a file that is never written, with its output also captured. Handles are
 * plain unsigned long node handles. The helpers check or report failure through return codes.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "StdoutCapture.h"
#include "TempFolder.h"
#include "linux.h"

// The registry loaded from an image in a scratch folder; afterwards the tree
// is dropped.
class RegistryTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Both places name a file that is never written, so the load finds no image.
        TheRegistryPlaces() = RegistryPlaces{scratch / "absent.reg", scratch / "absent.reg"};
        StdoutCapture quiet(scratch / "teardown.txt");
        AlInitRegistry();
    }

    // Loads the image text; returns what the load printed.
    std::string Load(const std::string& image)
    {
        WriteFile(scratch / "kwvirp.reg", image);
        TheRegistryPlaces().image = scratch / "kwvirp.reg";
        StdoutCapture out(scratch / "load.txt");
        AlInitRegistry();
        return out.Text();
    }

    // The tree as SaveRegistry writes it.
    std::string Saved()
    {
        EXPECT_EQ(SaveRegistry((scratch / "saved.reg").c_str()), 0);
        return ReadFile(scratch / "saved.reg");
    }

    static unsigned long Open(const char* path)
    {
        unsigned long key = 0;
        // Opening also creates missing keys, so this works for paths the image lacks; a failure
        // still yields key 0.
        EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, path, 0, 0, &key), 0) << path;
        return key;
    }

    // The key "HKEY_LOCAL_MACHINE" itself.
    static unsigned long Machine()
    {
        unsigned long key = 0;
        EXPECT_EQ(AlRegCreateKey(0, "HKEY_LOCAL_MACHINE", &key, false), 0);
        return key;
    }

    // The text value, or "<failed>".
    static std::string Text(unsigned long key, const char* name)
    {
        // The 2048-byte buffer holds every text the tests store; the result is read as a C string.
        char buffer[2048];
        unsigned long size = sizeof buffer;
        if (RegQueryValueEx(key, name, nullptr, nullptr, reinterpret_cast<unsigned char*>(buffer),
                            &size) != 0)
            return "<failed>";
        return buffer;
    }

    static bool Number(unsigned long key, const char* name, unsigned long long& number)
    {
        // Numbers come back as 8 bytes, whatever their type.
        unsigned char bytes[8];
        unsigned long size = sizeof bytes;
        if (RegQueryValueEx(key, name, nullptr, nullptr, bytes, &size) != 0)
            return false;
        std::memcpy(&number, bytes, sizeof number);
        return true;
    }

    // The index-th subkey's name, or "<none>".
    static std::string SubKey(unsigned long key, unsigned long index)
    {
        char name[2048];
        unsigned long size = sizeof name;
        return RegEnumKeyEx(key, index, name, &size) == 0 ? std::string(name) : "<none>";
    }

    static long SetText(unsigned long key, const char* name, const std::string& text)
    {
        // The size counts the terminating NUL.
        return RegSetValueEx(key, name, 0, REG_SZ,
                             reinterpret_cast<const unsigned char*>(text.c_str()),
                             text.size() + 1);
    }

    static long SetNumber(unsigned long key, const char* name, unsigned long long number,
                          unsigned long type = REG_DWORD)
    {
        // Always passes all 8 bytes of the number, whatever its type.
        return RegSetValueEx(key, name, 0, type, reinterpret_cast<const unsigned char*>(&number),
                             sizeof number);
    }

    TempFolder scratch;
};
