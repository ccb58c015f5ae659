#pragma once

// A scratch folder made with mkdtemp under $TMPDIR (else /tmp) and removed
// with everything in it.

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <ftw.h>
#include <sstream>
#include <stdexcept>
#include <string>

class TempFolder {
public:
    TempFolder()
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/kwtest.XXXXXX";
        if (mkdtemp(&pattern[0]) == nullptr)
            throw std::runtime_error("mkdtemp failed for " + pattern);
        path_ = pattern;
    }
    ~TempFolder() { Remove(); }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

    // Removes everything inside; the folder stays.
    void Empty() const
    {
        nftw(path_.c_str(), [](const char* path, const struct stat*, int, struct FTW* where) {
            return where->level == 0 ? 0 : std::remove(path);
        }, 16, FTW_DEPTH | FTW_PHYS);
    }

    // Removes the folder with everything in it, for a process that ends
    // without running destructors.
    void Remove() const
    {
        Empty();
        std::remove(path_.c_str());
    }

private:
    std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// The names in folder, without "." entries; none when it cannot be read.
inline std::set<std::string> Entries(const std::string& folder)
{
    std::set<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.')
                names.insert(entry->d_name);
        closedir(dir);
    }
    return names;
}
