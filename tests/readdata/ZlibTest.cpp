#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "TempFolder.h"
#include "zlib.h"

namespace {

std::string Pattern(size_t length)
{
    std::string text(length, '\0');
    unsigned seed = 5;
    for (char& c : text) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 16);
    }
    return text;
}

// What zlib itself reads from a gzip file, and the error it ends with.
std::string GunzipWithZlib(const std::string& path, std::string* error = nullptr)
{
    gzFile in = gzopen(path.c_str(), "rb");
    std::string text;
    char block[1000];
    int length;
    while ((length = gzread(in, block, sizeof block)) > 0)
        text.append(block, static_cast<size_t>(length));
    if (length < 0 && error) {
        int code = Z_OK;
        *error = gzerror(in, &code);
    }
    gzclose(in);
    return text;
}

const unsigned char* Bytes(const std::string& text)
{
    return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

TEST(Zlib, BufferRoundTripAndTooSmallABuffer)
{
    const std::string original = Pattern(5000) + std::string(5000, 'a');
    std::vector<unsigned char> compressed(compressBound(original.size()));
    unsigned long compressedLength = compressed.size();
    ASSERT_EQ(buff_compress(compressed.data(), &compressedLength, Bytes(original), original.size()), Z_OK);
    EXPECT_LT(compressedLength, original.size());

    std::string restored(original.size(), '\0');
    unsigned long restoredLength = restored.size();
    ASSERT_EQ(buff_uncompress(reinterpret_cast<unsigned char*>(&restored[0]), &restoredLength, compressed.data(),
                              compressedLength), Z_OK);
    EXPECT_EQ(restoredLength, original.size());
    EXPECT_EQ(restored, original);

    unsigned long shortLength = original.size() - 1;
    EXPECT_EQ(buff_uncompress(reinterpret_cast<unsigned char*>(&restored[0]), &shortLength, compressed.data(),
                              compressedLength), Z_BUF_ERROR);
}

TEST(Zlib, FileRoundTripOverSeveralBlocks)
{
    TempFolder folder;
    const std::string original = Pattern(100000);
    WriteFile(folder / "in", original);
    int progress = 0;
    file_compress((folder / "in").c_str(), (folder / "in.gz").c_str(), "wb9", &progress);
    EXPECT_EQ(GunzipWithZlib(folder / "in.gz"), original);

    file_uncompress((folder / "in.gz").c_str(), (folder / "out").c_str(), &progress);
    EXPECT_EQ(ReadFile(folder / "out"), original);
}

TEST(Zlib, FileChecksums)
{
    TempFolder folder;
    WriteFile(folder / "empty", "");
    WriteFile(folder / "digits", "123456789");
    const std::string large = Pattern(10000);
    WriteFile(folder / "large", large);
    struct Row {
        std::string file;
        unsigned long crc;
        unsigned long adler;
    };
    const Row rows[] = {
        {"missing", 0, 0},
        {"empty", 0, 1},
        {"digits", 0xcbf43926, 0x091e01de},
        {"large", crc32(0, Bytes(large), static_cast<unsigned>(large.size())),
         adler32(1, Bytes(large), static_cast<unsigned>(large.size()))},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(file_crc32((folder / row.file).c_str()), row.crc) << row.file;
        EXPECT_EQ(file_adler32((folder / row.file).c_str()), row.adler) << row.file;
    }
    EXPECT_EQ(buff_crc32(buff_crc32(0, Bytes(large), 4000), Bytes(large) + 4000, 6000), rows[3].crc);
}

TEST(Zlib, FailuresAreReportedOnStandardError)
{
    TempFolder folder;
    WriteFile(folder / "plain", Pattern(40000));
    file_compress((folder / "plain").c_str(), (folder / "good.gz").c_str(), "wb", nullptr);
    std::string corrupt = ReadFile(folder / "good.gz");
    for (size_t i = 20; i < 200; ++i)
        corrupt[i] = static_cast<char>(~corrupt[i]);
    WriteFile(folder / "corrupt.gz", corrupt);
    std::string gzipError;
    GunzipWithZlib(folder / "corrupt.gz", &gzipError);
    ASSERT_FALSE(gzipError.empty());

    const std::string missing = folder / "missing";
    const std::string noFolder = folder / "none/out";
    struct Row {
        const char* name;
        std::function<void()> call;
        std::string expected;
    };
    const Row rows[] = {
        {"input of a compression missing", [&] { file_compress(missing.c_str(), (folder / "x.gz").c_str(), "wb", nullptr); },
         missing + ": No such file or directory\n"},
        {"output of a compression in no folder", [&] { file_compress((folder / "plain").c_str(), noFolder.c_str(), "wb", nullptr); },
         "gunzip: can't gzopen " + noFolder + "\n"},
        {"input of an expansion missing", [&] { file_uncompress(missing.c_str(), (folder / "x").c_str(), nullptr); },
         "gunzip: can't gzopen " + missing + "\n"},
        {"output of an expansion in no folder", [&] { file_uncompress((folder / "good.gz").c_str(), noFolder.c_str(), nullptr); },
         noFolder + ": No such file or directory\n"},
        {"corrupt input", [&] { file_uncompress((folder / "corrupt.gz").c_str(), (folder / "x").c_str(), nullptr); },
         "gunzip: " + gzipError + "\n"},
        {"full device", [&] { file_uncompress((folder / "good.gz").c_str(), "/dev/full", nullptr); },
         "gunzip: failed fwrite\n"},
    };
    for (const Row& row : rows) {
        testing::internal::CaptureStderr();
        row.call();
        const std::string output = testing::internal::GetCapturedStderr();
        EXPECT_EQ(output.substr(0, row.expected.size()), row.expected) << row.name << ": " << output;
    }
}
