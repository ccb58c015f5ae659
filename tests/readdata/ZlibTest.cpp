/*
 * Checks the compression, expansion and checksum helpers against zlib's own reader and checksum
 * functions: in memory, on files, on failures, and around links planted by another user. Test data
 * comes from Pattern, a fixed pseudo-random byte sequence, so every run sees the same bytes. Calls
 * whose printing or process state matters go through Seen. Seen runs them in a child process,
 * optionally as another identity, and folds the result and the captured standard output and error
 * into one string to compare. Contents and OnDisk snapshot the folder around a call so a test can
 * check what the call left on disk.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "FileSizeLimit.h"
#include "RunAs.h"
#include "TempFolder.h"
#include "zlib.h"

namespace {

// Fills length bytes by a linear congruential recurrence started from 5, keeping bits 16 to 23 of
// each state as the byte. The same length therefore always gives the same text, and a shorter call
// gives a prefix of a longer one.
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
    // Reads 1000-byte blocks until gzread returns 0 at the end or a negative count on an error;
    // data read before an error stays in the returned text.
    gzFile in = gzopen(path.c_str(), "rb");
    std::string text;
    char block[1000];
    int length;
    while ((length = gzread(in, block, sizeof block)) > 0)
        text.append(block, static_cast<size_t>(length));
    // The error is asked for only on a negative count, and its message is copied while the stream
    // is still open, before gzclose.
    if (length < 0 && error) {
        int code = Z_OK;
        *error = gzerror(in, &code);
    }
    gzclose(in);
    return text;
}

// Views the string's bytes as the unsigned pointer that zlib's checksum and buffer calls take; it
// is valid only while text is alive and unchanged.
const unsigned char* Bytes(const std::string& text)
{
    return reinterpret_cast<const unsigned char*>(text.data());
}

// A call's result, then what it printed on standard output (the file rules'
// trace lines) and on standard error.
std::string Printed(const std::string& result, const std::string& out, const std::string& err)
{
    // The out and err parts carry their own trailing newlines, so Printed("0 0", "Refused x\n",
    // "") gives "0 0\nout: Refused x\nerr: ".
    return result + "\nout: " + out + "err: " + err;
}

// What call returned and printed, run in a child process (as who, when
// given) that has traced no refusal yet.
std::string Seen(const std::function<std::string()>& call, const Identity* who = nullptr)
{
    // Flushes every stdio stream before the child starts, so output still buffered in this process
    // is not written a second time from the child.
    std::fflush(nullptr);
    return InChild([&] {
        // A failed switch yields "<no switch>" instead of running call, so the comparison fails
        // visibly rather than running as the wrong user.
        if (who != nullptr && !Become(*who))
            return std::string("<no switch>");
        // Capture starts before call so everything it prints lands in the captured text; standard
        // output is read back before standard error.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const std::string result = call();
        const std::string out = testing::internal::GetCapturedStdout();
        return Printed(result, out, testing::internal::GetCapturedStderr());
    });
}

// A short text as it is, a long one by its size and checksum.
std::string Summary(const std::string& content)
{
    // Up to 64 bytes are shown as they are; a 100000-byte text shows as "100000 bytes, crc "
    // followed by its CRC-32 in decimal.
    constexpr size_t kShown = 64;
    if (content.size() <= kShown)
        return content;
    return std::to_string(content.size()) + " bytes, crc " +
           std::to_string(crc32(0, Bytes(content), static_cast<unsigned>(content.size())));
}

// What is at path: "-> target" for a link, "<none>" for nothing, else the
// Summary of its content read through zlib, so a gzip file shows what it
// holds.
std::string OnDisk(const std::string& path)
{
    struct stat status;
    // lstat rather than stat, so a link is seen as itself and its target is never opened here.
    if (lstat(path.c_str(), &status) != 0)
        return "<none>";
    if (!S_ISLNK(status.st_mode))
        return Summary(GunzipWithZlib(path));
    char target[PATH_MAX];
    // readlink does not terminate the text, so only length bytes are used; a failing readlink's -1
    // is clamped to 0, giving "-> ".
    const ssize_t length = readlink(path.c_str(), target, sizeof target);
    return "-> " + std::string(target, static_cast<size_t>(std::max<ssize_t>(length, 0)));
}

// Every name in the folder with the Summary of its content.
std::map<std::string, std::string> Contents(const TempFolder& folder)
{
    std::map<std::string, std::string> contents;
    // The raw bytes are summarised, not their gzip content, and the map orders names so two
    // snapshots compare entry by entry.
    for (const std::string& name : Entries(folder.path()))
        contents[name] = Summary(ReadFile(folder / name));
    return contents;
}

}  // namespace

// A 5000-byte pattern followed by 5000 'a's must shrink below 10000 bytes. compressBound sizes the
// buffer for the worst case, and each length passed in is the capacity and comes back as the size
// used.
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

    // One byte less room than the 10000 bytes of output must give Z_BUF_ERROR rather than a
    // truncated result.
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
    // Level 9 is asked for through the "wb9" mode. The output is read back both by zlib's own
    // reader and by file_uncompress, and each must give the 100000 bytes unchanged.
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
    // A missing file gives 0 for both sums. An empty file gives each algorithm's starting value, 0
    // for CRC-32 and 1 for Adler-32. "123456789" is checked against the well-known check values,
    // and the large file against zlib run over the whole buffer.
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
    // The CRC-32 of the first 4000 bytes, carried into the remaining 6000, must equal the CRC of
    // all 10000, so buff_crc32 continues from a previous value.
    EXPECT_EQ(buff_crc32(buff_crc32(0, Bytes(large), 4000), Bytes(large) + 4000, 6000), rows[3].crc);
}

// A failure leaves the folder as it was: no output made, an existing one
// kept whole.
TEST(Zlib, FailuresAreReportedAndLeaveTheOutput)
{
    TempFolder folder;
    WriteFile(folder / "plain", Pattern(40000));
    file_compress((folder / "plain").c_str(), (folder / "good.gz").c_str(), "wb", nullptr);
    std::string corrupt = ReadFile(folder / "good.gz");
    // Bytes 20 to 199 are inverted and the file's start is left untouched, so the corrupt row's
    // error comes from the compressed stream and not from opening the file.
    for (size_t i = 20; i < 200; ++i)
        corrupt[i] = static_cast<char>(~corrupt[i]);
    WriteFile(folder / "corrupt.gz", corrupt);
    WriteFile(folder / "kept", "an earlier output\n");
    std::string gzipError;
    // The expected message for the corrupt row is whatever zlib's own reader reports for this
    // file, so the test does not depend on zlib's wording.
    GunzipWithZlib(folder / "corrupt.gz", &gzipError);
    ASSERT_FALSE(gzipError.empty());

    const std::string missing = folder / "missing";
    const std::string noFolder = folder / "none/out";
    const std::string plain = folder / "plain";
    const std::string good = folder / "good.gz";
    const std::string kept = folder / "kept";
    // The 40000-byte input and its outputs all exceed 1000 bytes, so with the limit in place a
    // write fails partway through.
    constexpr rlim_t kSmallFile = 1000;
    struct Row {
        const char* name;
        std::function<void()> call;
        std::string out;
        std::string err;
    };
    // A missing compression input and an unopenable expansion output are reported with the
    // system's error text, and the other open failures as "gunzip: can't gzopen". Writes stopped
    // by the size limit report failed fwrite when expanding, and File too large with failed
    // gzclose when compressing. /dev/full is refused on standard output.
    const Row rows[] = {
        {"input of a compression missing", [&] { file_compress(missing.c_str(), kept.c_str(), "wb", nullptr); },
         "", missing + ": No such file or directory\n"},
        {"output of a compression in no folder", [&] { file_compress(plain.c_str(), noFolder.c_str(), "wb", nullptr); },
         "", "gunzip: can't gzopen " + noFolder + "\n"},
        {"input of an expansion missing", [&] { file_uncompress(missing.c_str(), kept.c_str(), nullptr); },
         "", "gunzip: can't gzopen " + missing + "\n"},
        {"output of an expansion in no folder", [&] { file_uncompress(good.c_str(), noFolder.c_str(), nullptr); },
         "", noFolder + ": No such file or directory\n"},
        {"corrupt input", [&] { file_uncompress((folder / "corrupt.gz").c_str(), kept.c_str(), nullptr); },
         "", "gunzip: " + gzipError + "\n"},
        {"expansion past the file size limit",
         [&] {
             // The limit is made inside the row's call, which runs in the child that Seen makes,
             // so the parent and later rows keep their own limit.
             const FileSizeLimit limit(kSmallFile);
             file_uncompress(good.c_str(), kept.c_str(), nullptr);
         },
         "", "gunzip: failed fwrite\n"},
        {"compression past the file size limit",
         [&] {
             const FileSizeLimit limit(kSmallFile);
             file_compress(plain.c_str(), kept.c_str(), "wb", nullptr);
         },
         "", "gunzip: " + kept + ": File too large\ngunzip: failed gzclose\n"},
        {"a device as the output", [&] { file_uncompress(good.c_str(), "/dev/full", nullptr); },
         "Refused /dev/full: not a regular file\n", "/dev/full: Permission denied\n"},
    };
    // The snapshot is taken after all setup, and every row must leave it unchanged, including the
    // rows that name kept as their output.
    const std::map<std::string, std::string> before = Contents(folder);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Seen([&] {
                      row.call();
                      return std::string();
                  }),
                  Printed("", row.out, row.err));
        EXPECT_EQ(Contents(folder), before);
    }
}

// The helpers open their files by the file rules: another user's link in a
// folder others may write is not followed, at an output or an input.
TEST(Zlib, FilesAreOpenedByTheRules)
{
    // Planting a link owned by another uid needs lchown, which needs root, so the test is skipped
    // otherwise.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to plant another user's link";
    // Owner of shared and of the planted link: a uid that is neither root nor the row's user.
    constexpr uid_t kAttacker = 4244;
    const Identity root{"root", 0, 0, {}};
    const Identity user{"another user", 4243, 4243, {}};
    enum class Helper { Compress, Uncompress, Checksums };
    const std::string original = Pattern(40000);
    const std::string earlier = "an earlier output\n";
    const std::string secret = "root's secret\n";
    const std::string sums = std::to_string(crc32(0, Bytes(original), static_cast<unsigned>(original.size()))) + " " +
                             std::to_string(adler32(1, Bytes(original), static_cast<unsigned>(original.size())));
    TempFolder at;
    const std::string link = at / "shared/link";
    const std::string linkRefused = "Refused " + link + ": a link of another user's\n";
    struct Row {
        const char* what;
        const Identity& who;
        Helper helper;
        const char* in;
        const char* out;
        bool planted;  // shared/link -> ../victim, the attacker's
        std::string printed;
        std::map<std::string, std::string> after;  // OnDisk of each name
    };
    // Rows with nothing planted show that ordinary work goes through, as root and as another user.
    // Planted rows expect the link refused on standard output and the helper's own open error on
    // standard error. They also expect victim, the link and ours/out left as they were, with no
    // ours/out.gz made.
    const Row rows[] = {
        {"an expansion into our output in our folder, as root", root, Helper::Uncompress, "ours/plain.gz", "ours/out",
         false, Printed("", "", ""), {{"ours/out", Summary(original)}}},
        {"an expansion into our output in our folder, as another user", user, Helper::Uncompress, "ours/plain.gz",
         "ours/out", false, Printed("", "", ""), {{"ours/out", Summary(original)}}},
        {"a compression into our output in our folder, as another user", user, Helper::Compress, "ours/plain",
         "ours/out.gz", false, Printed("", "", ""), {{"ours/out.gz", Summary(original)}}},
        {"checksums of our input, as another user", user, Helper::Checksums, "ours/plain", nullptr, false,
         Printed(sums, "", ""), {}},
        {"an expansion into another user's link in a 1777 folder", root, Helper::Uncompress, "ours/plain.gz",
         "shared/link", true, Printed("", linkRefused, link + ": Permission denied\n"),
         {{"victim", secret}, {"shared/link", "-> ../victim"}}},
        {"a compression into another user's link in a 1777 folder", root, Helper::Compress, "ours/plain",
         "shared/link", true, Printed("", linkRefused, "gunzip: can't gzopen " + link + "\n"),
         {{"victim", secret}, {"shared/link", "-> ../victim"}}},
        {"an expansion of another user's link in a 1777 folder", root, Helper::Uncompress, "shared/link", "ours/out",
         true, Printed("", linkRefused, "gunzip: can't gzopen " + link + "\n"), {{"ours/out", earlier}}},
        {"a compression of another user's link in a 1777 folder", root, Helper::Compress, "shared/link",
         "ours/out.gz", true, Printed("", linkRefused, link + ": Permission denied\n"), {{"ours/out.gz", "<none>"}}},
        {"checksums of another user's link in a 1777 folder", root, Helper::Checksums, "shared/link", nullptr, true,
         Printed("0 0", linkRefused, ""), {}},
    };
    // lchown changes the entry itself, so a link's owner changes without touching its target; a
    // mode of 0 skips chmod, which would follow a link.
    const auto own = [](const std::string& path, uid_t uid, mode_t mode) {
        ASSERT_EQ(lchown(path.c_str(), uid, uid), 0);
        if (mode != 0) {
            ASSERT_EQ(chmod(path.c_str(), mode), 0);
        }
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The folder is rebuilt for every row so one row's output or link cannot affect the next.
        at.Empty();
        own(at.path(), 0, 0755);
        ASSERT_EQ(mkdir((at / "ours").c_str(), 0755), 0);
        own(at / "ours", row.who.uid, 0);
        WriteFile(at / "ours/plain", original);
        own(at / "ours/plain", row.who.uid, 0644);
        // plain.gz is written through zlib here, as root, and only then handed to the row's user.
        gzFile gzip = gzopen((at / "ours/plain.gz").c_str(), "wb");
        ASSERT_EQ(gzwrite(gzip, original.data(), static_cast<unsigned>(original.size())),
                  static_cast<int>(original.size()));
        ASSERT_EQ(gzclose(gzip), Z_OK);
        own(at / "ours/plain.gz", row.who.uid, 0644);
        WriteFile(at / "ours/out", earlier);
        own(at / "ours/out", row.who.uid, 0644);
        WriteFile(at / "victim", secret);
        own(at / "victim", 0, 0600);
        ASSERT_EQ(mkdir((at / "shared").c_str(), 0700), 0);
        // shared ends up world-writable with the sticky bit, owned by the other uid; chmod sets
        // that exact mode after mkdir, whatever the umask.
        own(at / "shared", kAttacker, 01777);
        if (row.planted) {
            ASSERT_EQ(symlink("../victim", link.c_str()), 0);
            own(link, kAttacker, 0);
        }
        // A null in or out becomes an empty path; only the checksum rows have no output.
        const std::string in = row.in != nullptr ? at / row.in : "";
        const std::string out = row.out != nullptr ? at / row.out : "";
        EXPECT_EQ(Seen([&] {
                      // Only Checksums returns a result, the CRC then the Adler-32 separated by a
                      // space as in sums; the other helpers give an empty result.
                      switch (row.helper) {
                      case Helper::Compress:
                          file_compress(in.c_str(), out.c_str(), "wb9", nullptr);
                          break;
                      case Helper::Uncompress:
                          file_uncompress(in.c_str(), out.c_str(), nullptr);
                          break;
                      case Helper::Checksums:
                          return std::to_string(file_crc32(in.c_str())) + " " +
                                 std::to_string(file_adler32(in.c_str()));
                      }
                      return std::string();
                  }, &row.who),
                  row.printed);
        // Only the names a row lists are checked, through OnDisk, which reports a link by its
        // target and a gzip file by its content.
        for (const auto& [name, content] : row.after)
            EXPECT_EQ(OnDisk(at / name), content) << name;
    }
}
