// Installations and attacks on the files the library reads and writes: the
// settings file and its backups, the pending-changes file, toolbar files and
// the registry image, each row run as root, as a member of the installation's
// admin group and as another user.

#include "Common.h"
#include "FileRules.h"
#include "Kwapi.h"
#include "Store.h"
#include "linux.h"
#include "settings.h"

#include "PollUntil.h"
#include "RunAs.h"
#include "StdoutCapture.h"
#include "SystemCalls.h"
#include "TempFolder.h"
#include "TestSeams.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <optional>
#include <sstream>

namespace {

// The ids are bare numbers that the rows pass to chown and lchown as root (SetUp insists on root),
// so the owners and groups on disk can be set to them. kAdmins is the group of the admins'
// installation folder, and kAttacker owns every planted link and file.
constexpr gid_t kAdmins = 4242;
constexpr uid_t kMember = 4243;
constexpr uid_t kOther = 65534;     // nobody, a reader
constexpr uid_t kAttacker = 4244;  // the user who planted
constexpr uid_t kService = 4245;   // the daemon's own user
constexpr uid_t kKiosk = 4246;     // an ordinary user
constexpr uid_t kSquashed = 4247;  // the id a network share gives root's files

// The three identities each row runs as, in this order. A reader's index here is also the index
// into a Row's result, after and refusedFor arrays, so reordering these entries changes every
// row's expectations. Only the member is given kAdmins, which lets it write the 2775 admins'
// folder and the 0664 file in it.
const Identity kReaders[] = {
    {"root", 0, 0, {}},
    {"a member of the admin group", kMember, kMember, {kAdmins}},
    {"another user", kOther, kOther, {}},
};

// Read queries "s\\k", so the text after "k=" in these files is what the rows expect as a result.
// Rows treat a file ending in "<eof>" as complete. kHalf lacks that line, and rows expect it
// restored from kBackup rather than read. kRootsOwn also lacks it.
const std::string kDaemons = "[s]\nk=daemon's\n<eof>\n";
const std::string kLastWeeks = "[s]\nk=last week's\n<eof>\n";
const std::string kVictims = "[s]\nk=victim's\n<eof>\n";
const std::string kRootsOwn = "root's own\n";
const std::string kHalf = "[s]\nk=half\n";
const std::string kPlanted = "[s]\nk=planted\n<eof>\n";
const std::string kTheirImage = "[HKEY_LOCAL_MACHINE\\K]\n\"v\"=\"theirs\"\n";
// A backup name relative to the scratch root, next to opt/kwvirp.ini. Rows expect a reader to
// restore from it when the live file is incomplete or missing, provided the reader may write
// there.
const char kBackup[] = "opt/kwvirp.ini.bak.20260101";
// The exact bytes expected from exporting toolbar 0 of device 2 with conf/kwvirp.ini in force.
// ExpectOnDisk compares the whole file, so any change to the export format breaks the umask and
// overwrite rows.
const std::string kExported =
    "[extra-CONTROLLER_NAME]\ncalx0 toolbar TOOLBAR_NUMBER=0x00000000\ncalx1 toolbar TOOLBAR_NUMBER=0x00000000\n"
    "caly0 toolbar TOOLBAR_NUMBER=0x00000000\ncaly1 toolbar TOOLBAR_NUMBER=0x00000000\n";
// What the new-image row expects SaveRegistry to write after AlInitRegistry alone.
const std::string kSavedImage = "REGEDIT4\n";
// 4 << 20 is 4194304 bytes. One row expects an image of exactly this size to load, and another
// expects one byte more to be refused with "longer than".
constexpr size_t kImageBound = 4 << 20;
constexpr unsigned kRowDeadlineSeconds = 60;

// An image of size bytes whose first value is "big".
std::string ImageOf(size_t size)
{
    // This header is 33 bytes (23 for the key line, 10 for the value line). The filler is size -
    // 34 bytes and the final line feed makes up the last byte, so size must be at least 34. For
    // 4194304, 4194270 'x' bytes are appended.
    std::string image = "[HKEY_LOCAL_MACHINE\\K]\n\"v\"=\"big\"\n";
    image.append(size - image.size() - 1, 'x');
    return image + "\n";
}

// The scratch root holding the installation folder "opt", the temporary
// folder "tmp" (1777) and the working folder "work"; made and checked as root.
class Installation {
public:
    Installation()
    {
        // The scratch root is opened to 0755 so the two non-root readers can reach the folders
        // below it.
        chmod(root_.path().c_str(), 0755);
        Folder("opt", 0755);
        Folder("tmp", 01777);
        Folder("work", 0755);
        Folder("conf", 0755);
        // conf/kwvirp.ini is root's complete settings file. Export and SavePending force it, and
        // one row points a link at it.
        File("conf/kwvirp.ini", "[s]\nk=conf\n<eof>\n", 0644);
        // The 0600 file of root's that every attack aims at. Most rows check that it keeps this
        // content, mode and owner.
        File("opt/victim.txt", kVictims, 0600);
    }

    // Joins a relative name onto the scratch root. Every path given to the library and to the
    // checks is built this way, so each one is absolute.
    std::string operator/(const std::string& name) const { return root_ / name; }

    void Folder(const std::string& name, mode_t mode, uid_t uid = 0, gid_t gid = 0) const
    {
        // mkdir's result is not checked, so calling Folder on an existing folder, as many fixtures
        // do with "opt", only re-owns and re-modes it. chmod comes last so the exact mode, set-id
        // and sticky bits included, holds whatever the umask or chown did.
        mkdir((root_ / name).c_str(), 0700);
        ASSERT_EQ(chown((root_ / name).c_str(), uid, gid), 0);
        ASSERT_EQ(chmod((root_ / name).c_str(), mode), 0);
    }
    void File(const std::string& name, const std::string& content, mode_t mode, uid_t uid = 0,
              gid_t gid = 0) const
    {
        // chown and chmod follow in the same order as in Folder. chmod last matters for files too,
        // because a chown can clear set-id bits.
        WriteFile(root_ / name, content);
        ASSERT_EQ(chown((root_ / name).c_str(), uid, gid), 0);
        ASSERT_EQ(chmod((root_ / name).c_str(), mode), 0);
    }
    void Link(const std::string& name, const std::string& target, uid_t uid = 0) const
    {
        // lchown sets the owner of the link itself rather than of its target. The rules under test
        // judge a link by that owner; the same id is used for its group.
        ASSERT_EQ(symlink(target.c_str(), (root_ / name).c_str()), 0);
        ASSERT_EQ(lchown((root_ / name).c_str(), uid, uid), 0);
    }
    // What another user can do where fs.protected_hardlinks is 0.
    void HardLink(const std::string& name, const std::string& existing) const
    {
        // Made as root. The new name is the same inode as existing, so it carries that file's
        // owner and 0600 mode, and nothing at the name shows it is a second link.
        ASSERT_EQ(link((root_ / existing).c_str(), (root_ / name).c_str()), 0);
    }

private:
    TempFolder root_;
};

// What is on disk afterwards: content, or "-> target" for a link, or none
// for nothing there; mode, owner and group unless mode is 0.
struct Disk {
    std::string name;
    // std::nullopt expects nothing at the name. A value starting with "-> " expects a link whose
    // target is the rest of the string.
    std::optional<std::string> content;
    // 0 skips the mode, owner and group checks. Link entries leave it 0 because a link has no mode
    // of its own to compare.
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

typedef std::vector<Disk> After;

// Used when a row expects the same disk state whatever the reader.
std::array<After, 3> Same(const After& after)
{
    return {after, after, after};
}

// A file of each reader's own, with the reader's group.
std::array<After, 3> EachReaders(const std::string& name, const std::string& content, mode_t mode)
{
    // Files a reader creates belong to that reader, so each entry carries the reader's own uid and
    // gid, indexed as in kReaders.
    std::array<After, 3> after;
    for (size_t reader = 0; reader < after.size(); ++reader)
        after[reader] = {{name, content, mode, kReaders[reader].uid, kReaders[reader].gid}};
    return after;
}

enum class Use {
    ReadInstalled,  // the installation folder named, as the program does
    ReadLocated,    // the file looked for in its places
    ReadAndFlush,   // the installation folder named, then the map flushed
    ReadPlantRead,  // looked for, planted (as root), read again
    ReadSwapped,    // the installation folder named, planted (as root) between the walk and the open
    Export,         // toolbar 0 of device 2 exported to file
    SavePending,    // one pending change saved to file
    LoadImage,      // the registry image read, the value K\v queried
    SaveImage,      // the registry saved to file
};

// One scenario of the main test. fixture builds the installation as root before each reader's run.
// plant is called, again as root, only by the ReadPlantRead and ReadSwapped uses.
struct Row {
    const char* what;
    std::function<void(const Installation&)> fixture;
    Use use;
    const char* file;  // the file a write names
    std::array<std::string, 3> result;  // what was read, or the write's result
    // Looked for as a substring of the first "Refused " line only.
    const char* refused;  // a part of the file named in the refusal line; null: none
    std::array<After, 3> after;
    std::function<void(const Installation&)> plant = nullptr;
    // A false entry expects no refusal line for that reader even when refused is set. The
    // root-0600 row uses this because root may read that file.
    std::array<bool, 3> refusedFor = {true, true, true};  // which readers see the refusal
    // Set in the child before the switch to the reader, so it governs files the reader creates.
    mode_t umask = 022;
    // chowned to the running reader before the use, so a file can belong to whoever reads.
    const char* readersOwn = nullptr;  // a file given to the reader before the use
};

std::string Read(const Installation& at, bool named)
{
    // The trailing slash names the folder, not a file. The unnamed branch is the one ReadLocated
    // rows use to have the file looked for in the places TestSeams set.
    if (named)
        Settings::SetSettingPath(at / "opt/");
    else
        ForceSettings("");
    Settings::SetDriverUpdateDone();
    // "default" in a row's result therefore means no file's value was used: the file was refused,
    // unreadable or incomplete.
    return Settings::GetSettingSZ("s\\k", "default");
}

// Runs the row's use as the reader; the result, a line feed, and the lines
// the library printed.
std::string UseAs(const Row& row, const Installation& at, const Identity& who)
{
    alarm(kRowDeadlineSeconds);  // a row that hangs ends its child, and fails
    // The working folder is the scratch root's 0755 work folder, so every reader may enter it.
    if (chdir((at / "work").c_str()) != 0)
        return "<no working folder>";
    // The image path for LoadImage and SaveImage. Fixtures that plant an image write it at this
    // name.
    TheRegistryPlaces().image = at / "opt/kwvirp.reg";
    const std::string file = row.file != nullptr ? at / row.file : "";
    // Done as root before Become, because a reader could not chown a file to itself.
    if (row.readersOwn != nullptr && chown((at / row.readersOwn).c_str(), who.uid, who.gid) != 0)
        return "<no chown>";
    // A file created with 0666 ends 0600 under 077, 0640 under 027, 0644 under 022 and 0664 under
    // 002: the modes the new-file and restore rows expect.
    umask(row.umask);
    // Opened while still root, and read back after the switch to root at the end.
    StdoutCapture out(at / "out.txt");
    // The marker strings returned here match no row's result, so a failed switch fails the row
    // rather than passing it.
    if (!Become(who))
        return "<no switch>";
    std::string result;
    switch (row.use) {
    case Use::ReadInstalled:
        result = Read(at, true);
        break;
    case Use::ReadLocated:
        result = Read(at, false);
        break;
    case Use::ReadAndFlush:
        result = Read(at, true);
        gAllowFlushHack = true;
        // Flush follows the read, so it writes back whatever state the read left. The rows using
        // this check that the link targets and victim.txt stay as they were.
        Settings::Flush();
        break;
    case Use::ReadPlantRead: {
        // The first result is discarded. This read only has to find and accept the fixture's file
        // before the plant.
        Read(at, false);
        // Only refusal lines printed after this offset stop the poll, so a refusal from the first
        // read cannot end it early.
        const size_t before = out.SoFar().size();
        // The plant needs root to chown to kAttacker, after which the reader's identity is taken
        // back.
        if (!BecomeRoot())
            return "<no switch>";
        row.plant(at);
        if (!Become(who))
            return "<no switch>";
        // The watch on the folder tells the reads of the swap within
        // milliseconds; until then they keep what they read before it.
        PollUntil(
            [&] {
                // result keeps the last value read. Rows expect "planted", the value from before
                // the swap, not the victim's content.
                result = Settings::GetSettingSZ("s\\k", "default");
                return out.SoFar().find("Refused ", before) != std::string::npos;
            },
            std::chrono::seconds(10));
        break;
    }
    case Use::ReadSwapped: {
        bool swapped = false;
        // The file rules call this hook just before their last open, so the plant lands between
        // the walk and the open. swapped makes the plant happen once even if the hook runs for
        // more than one open.
        TheFileRulesSeams().beforeLastOpen = [&] {
            if (swapped || !BecomeRoot())
                return;
            swapped = true;
            row.plant(at);
            Become(who);
        };
        result = Read(at, true);
        // The hook captures this frame's locals by reference, so it is cleared before they go out
        // of scope.
        TheFileRulesSeams().beforeLastOpen = nullptr;
        // Without the swap the row would test nothing, so it fails with a marker.
        if (!swapped)
            return "<not swapped>";
        break;
    }
    case Use::Export:
        // The export reads root's conf file so that what it writes does not depend on the opt
        // fixture. Rows expect "1" for a written export and "0" for a refused one.
        ForceSettings(at / "conf/kwvirp.ini");
        result = std::to_string(KWApiSaveToolbar(2, 0, file.c_str()));
        break;
    case Use::SavePending:
        ForceSettings(at / "conf/kwvirp.ini");
        // One change is put in the store so SaveToFile has something to write. Rows expect "0"
        // when the save is refused.
        CStore::Set(HKEY_LOCAL_MACHINE, "virp\\parameters", "tuio host", "10.1.1.1");
        result = std::to_string(CStore::SaveToFile(file.c_str()));
        break;
    case Use::LoadImage: {
        AlInitRegistry();
        unsigned long key = 0;
        char text[64];
        unsigned long size = sizeof text;
        const bool found = RegOpenKeyEx(HKEY_LOCAL_MACHINE, "K", 0, 0, &key) == 0 &&
                           RegQueryValueEx(key, "v", nullptr, nullptr, reinterpret_cast<unsigned char*>(text),
                                           &size) == 0;
        result = found ? text : "<none>";
        break;
    }
    case Use::SaveImage:
        AlInitRegistry();
        // Rows expect "0" when a new image is written and "1" when the link in /tmp is refused.
        result = std::to_string(SaveRegistry(file.c_str()));
        break;
    }
    // Back to root so the captured output can be read back whoever the reader was. The result goes
    // on the first line and everything the library printed follows it.
    if (!BecomeRoot())
        return "<no switch>";
    return result + "\n" + out.Text();
}

void ExpectOnDisk(const Installation& at, const Disk& disk)
{
    SCOPED_TRACE(disk.name);
    const std::string path = at / disk.name;
    struct stat status;
    // lstat, here and below, looks at the name itself, so a link is never followed into its
    // target.
    if (!disk.content) {
        EXPECT_NE(lstat(path.c_str(), &status), 0) << "nothing there";
        return;
    }
    ASSERT_EQ(lstat(path.c_str(), &status), 0);
    if (disk.content->compare(0, 3, "-> ") == 0) {
        ASSERT_TRUE(S_ISLNK(status.st_mode));
        char target[PATH_MAX];
        // readlink does not null-terminate, so its length bounds the string, and a failure's -1
        // becomes an empty target.
        const ssize_t length = readlink(path.c_str(), target, sizeof target);
        EXPECT_EQ(std::string(target, std::max<ssize_t>(length, 0)), disk.content->substr(3));
        return;
    }
    ASSERT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(ReadFile(path), *disk.content);
    if (disk.mode != 0) {
        // The 07777 mask keeps the set-id and sticky bits, so a lost setgid or a changed
        // permission both fail.
        EXPECT_EQ(status.st_mode & 07777, disk.mode);
        EXPECT_EQ(status.st_uid, disk.uid);
        EXPECT_EQ(status.st_gid, disk.gid);
    }
}

// The rows' common pieces: the chain of an administrator's link into /tmp
// and another user's link there to root's file.
void Chain(const Installation& at, const std::string& name)
{
    // Root's link in opt leads into /tmp, where the attacker's link leads back to victim.txt.
    // Followed end to end, opt/name reaches root's 0600 file.
    at.Link("opt/" + name, "../tmp/" + name);
    at.Link("tmp/" + name, "../opt/victim.txt", kAttacker);
}

After ChainKept(const std::string& name, const std::string& victim = kVictims)
{
    // Victim unchanged, and both links still in place with their targets.
    return {{"opt/victim.txt", victim, 0600, 0, 0},
            {"opt/" + name, "-> ../tmp/" + name},
            {"tmp/" + name, "-> ../opt/victim.txt"}};
}

void Ordinary(const Installation& at, const std::string& live)
{
    // The setgid bit in 02775 gives new files here the kAdmins group. Only root and the member may
    // write this folder and its 0664 file.
    at.Folder("opt", 02775, 0, kAdmins);
    at.File("opt/kwvirp.ini", live, 0664, 0, kAdmins);
    at.File(kBackup, kLastWeeks, 0644, 0, kAdmins);
}

void OpenFolder(const Installation& at)
{
    // Writable by anyone, with the sticky bit, the same modes as the tmp folder.
    at.Folder("opt", 01777);
}

const Disk kVictimKept{"opt/victim.txt", kVictims, 0600, 0, 0};

// An installation folder 0755 and its 0644 file, both of one user's.
void OneUsers(const Installation& at, uid_t uid, const std::string& live)
{
    // Folder re-owns the existing opt, so that user may write the folder and plant anything in it.
    at.Folder("opt", 0755, uid, uid);
    at.File("opt/kwvirp.ini", live, 0644, uid, uid);
}

// opt/kwvirp.ini -> link1 -> ... -> opt/real.ini, links of root's in all.
void LinkChain(const Installation& at, int links)
{
    at.File("opt/real.ini", kDaemons, 0644);
    // For links = 3: kwvirp.ini -> link1, link1 -> link2, link2 -> real.ini, which is three links
    // in all. Rows expect 40 to be read and 41 refused with "more than 40 links".
    for (int link = 0; link < links; ++link)
        at.Link(link == 0 ? "opt/kwvirp.ini" : "opt/link" + std::to_string(link),
                link + 1 == links ? "real.ini" : "link" + std::to_string(link + 1));
}

std::vector<Row> Rows()
{
    // The admins' backup, expected untouched by every Ordinary row.
    const Disk backupKept{kBackup, kLastWeeks, 0644, 0, kAdmins};
    return {
        {"an ordinary installation: 2775 root:admins, the daemon's 0664 file, an older backup",
         [](const Installation& at) { Ordinary(at, kDaemons); }, Use::ReadInstalled, nullptr,
         {"daemon's", "daemon's", "daemon's"}, nullptr,
         Same({{"opt/kwvirp.ini", kDaemons, 0664, 0, kAdmins}, backupKept})},
        {"an ordinary installation with an incomplete file: restored, mode, owner and group kept",
         [](const Installation& at) { Ordinary(at, kHalf); }, Use::ReadInstalled, nullptr,
         {"last week's", "last week's", "default"}, nullptr,
         {After{{"opt/kwvirp.ini", kLastWeeks, 0664, 0, kAdmins}, backupKept},
          After{{"opt/kwvirp.ini", kLastWeeks, 0664, kMember, kAdmins}, backupKept},
          After{{"opt/kwvirp.ini", kHalf, 0664, 0, kAdmins}, backupKept}}},
        {"root's 0600 file in the admins' folder: a reader who may not read it restores nothing",
         [](const Installation& at) {
             // Ordinary first, then the live file made 0600. Root reads it, while the member and
             // the other user get a refusal and "default", and the backup is not used to replace
             // it.
             Ordinary(at, kDaemons);
             at.File("opt/kwvirp.ini", kDaemons, 0600, 0, kAdmins);
         },
         Use::ReadInstalled, nullptr, {"daemon's", "default", "default"}, "kwvirp.ini:",
         Same({{"opt/kwvirp.ini", kDaemons, 0600, 0, kAdmins}, backupKept}), nullptr, {false, true, true}},
        {"a plain root 0755 folder",
         [](const Installation& at) { at.File("opt/kwvirp.ini", kDaemons, 0644); }, Use::ReadInstalled, nullptr,
         {"daemon's", "daemon's", "daemon's"}, nullptr, Same({{"opt/kwvirp.ini", kDaemons, 0644, 0, 0}})},
        {"a link chain to root's file through another user's link in /tmp: read",
         [](const Installation& at) { Chain(at, "kwvirp.ini"); }, Use::ReadAndFlush, nullptr,
         {"default", "default", "default"}, "kwvirp.ini:", Same(ChainKept("kwvirp.ini"))},
        {"the link chain to root's file without \"<eof>\": no restore",
         [](const Installation& at) {
             // The victim is given content without "<eof>" and root gets a backup. Following the
             // chain would make the victim look incomplete and overwrite it from the backup; the
             // row expects kRootsOwn to remain.
             Chain(at, "kwvirp.ini");
             at.File("opt/victim.txt", kRootsOwn, 0600);
             at.File(kBackup, kLastWeeks, 0644);
         },
         Use::ReadInstalled, nullptr, {"default", "default", "default"}, "kwvirp.ini:",
         Same(ChainKept("kwvirp.ini", kRootsOwn))},
        {"the link chain for the toolbar export", [](const Installation& at) { Chain(at, "toolbar.ini"); },
         Use::Export, "opt/toolbar.ini", {"0", "0", "0"}, "toolbar.ini:", Same(ChainKept("toolbar.ini"))},
        {"the link chain for the pending-changes save", [](const Installation& at) { Chain(at, "pending.bin"); },
         Use::SavePending, "opt/pending.bin", {"0", "0", "0"}, "pending.bin:", Same(ChainKept("pending.bin"))},
        {"/tmp/kwtemp made a link by another user",
         [](const Installation& at) {
             at.Folder("planted", 0755);
             at.File("planted/kwvirp.ini", kPlanted, 0644);
             // The planted folder and file are root's, but the kwtemp name in the sticky tmp is
             // the attacker's link. That link is what gets it refused.
             at.Link("tmp/kwtemp", "../planted", kAttacker);
         },
         Use::ReadLocated, nullptr, {"default", "default", "default"}, "kwtemp/kwvirp.ini:",
         Same({{"planted/kwvirp.ini", kPlanted, 0644, 0, 0}, {"tmp/kwtemp", "-> ../planted"}})},
        {"a group-writable /tmp/kwtemp of root's",
         [](const Installation& at) {
             // The folder is root's but writable by the admins group, so its file is refused for
             // all three readers even though the file is root's.
             at.Folder("tmp/kwtemp", 02775, 0, kAdmins);
             at.File("tmp/kwtemp/kwvirp.ini", kPlanted, 0644);
         },
         Use::ReadLocated, nullptr, {"default", "default", "default"}, "kwtemp/kwvirp.ini:",
         Same({{"tmp/kwtemp/kwvirp.ini", kPlanted, 0644, 0, 0}})},
        {"kwvirp.ini hard-linked to root's 0600 file in a 1777 folder",
         [](const Installation& at) {
             OpenFolder(at);
             // The name kwvirp.ini is now root's 0600 inode. After the read and flush, both names
             // must still hold kVictims.
             at.HardLink("opt/kwvirp.ini", "opt/victim.txt");
         },
         Use::ReadAndFlush, nullptr, {"default", "default", "default"}, "kwvirp.ini:",
         Same({kVictimKept, {"opt/kwvirp.ini", kVictims, 0600, 0, 0}})},
        {"a backup hard-linked to root's 0600 file in a 1777 folder, no kwvirp.ini",
         [](const Installation& at) {
             OpenFolder(at);
             // Only the backup name exists. Refusing it leaves no kwvirp.ini restored, and the
             // refusal names the backup file.
             at.HardLink(kBackup, "opt/victim.txt");
         },
         Use::ReadInstalled, nullptr, {"default", "default", "default"}, "kwvirp.ini.bak.20260101:",
         Same({kVictimKept, {"opt/kwvirp.ini", std::nullopt}})},
        {"a toolbar export to a name in /tmp hard-linked to root's file",
         [](const Installation& at) { at.HardLink("tmp/toolbar.ini", "opt/victim.txt"); }, Use::Export,
         "tmp/toolbar.ini", {"0", "0", "0"}, "toolbar.ini:",
         Same({kVictimKept, {"tmp/toolbar.ini", kVictims, 0600, 0, 0}})},
        {"another user's registry image in a 1777 folder",
         [](const Installation& at) {
             OpenFolder(at);
             // Open folder and an attacker-owned image: nothing is loaded, so the query finds no
             // K\v.
             at.File("opt/kwvirp.reg", kTheirImage, 0644, kAttacker, kAttacker);
         },
         Use::LoadImage, nullptr, {"<none>", "<none>", "<none>"}, "kwvirp.reg:",
         Same({{"opt/kwvirp.reg", kTheirImage, 0644, kAttacker, kAttacker}})},
        {"a registry image one byte over 4 MiB",
         [](const Installation& at) { at.File("opt/kwvirp.reg", ImageOf(kImageBound + 1), 0644); },
         Use::LoadImage, nullptr, {"<none>", "<none>", "<none>"}, "kwvirp.reg: longer than", Same({})},
        {"a registry image of 4 MiB", [](const Installation& at) { at.File("opt/kwvirp.reg", ImageOf(kImageBound), 0644); },
         Use::LoadImage, nullptr, {"big", "big", "big"}, nullptr, Same({})},
        {"SaveRegistry through another user's link in /tmp",
         [](const Installation& at) { at.Link("tmp/kwvirp.reg", "../opt/victim.txt", kAttacker); }, Use::SaveImage,
         "tmp/kwvirp.reg", {"1", "1", "1"}, "kwvirp.reg:",
         Same({kVictimKept, {"tmp/kwvirp.reg", "-> ../opt/victim.txt"}})},
        {"an installation folder that is a link of root's",
         [](const Installation& at) {
             // opt is now a link of root's to srv in a root 0755 folder. It is followed, and every
             // reader gets the daemon's value.
             ASSERT_EQ(rename((at / "opt").c_str(), (at / "srv").c_str()), 0);
             at.Link("opt", "srv");
             at.File("srv/kwvirp.ini", kDaemons, 0644);
         },
         Use::ReadInstalled, nullptr, {"daemon's", "daemon's", "daemon's"}, nullptr,
         Same({{"srv/kwvirp.ini", kDaemons, 0644, 0, 0}, {"opt", "-> srv"}})},
        {"links of root's in a loop", [](const Installation& at) { at.Link("opt/kwvirp.ini", "kwvirp.ini"); },
         Use::ReadAndFlush, nullptr, {"default", "default", "default"}, "kwvirp.ini: more than 40 links",
         Same({{"opt/kwvirp.ini", "-> kwvirp.ini"}})},
        // The attacks closed before, which stay closed.
        {"another user made /tmp/kwtemp first",
         [](const Installation& at) {
             // The attacker's own kwtemp in the sticky tmp, holding a complete file. It is refused
             // for all readers.
             at.Folder("tmp/kwtemp", 0755, kAttacker, kAttacker);
             at.File("tmp/kwtemp/kwvirp.ini", kPlanted, 0644);
         },
         Use::ReadLocated, nullptr, {"default", "default", "default"}, "kwtemp/kwvirp.ini:",
         Same({{"tmp/kwtemp/kwvirp.ini", kPlanted, 0644, 0, 0}})},
        {"/tmp/kwtemp handed to another user and its file swapped for a link once in use",
         [](const Installation& at) {
             // The first read sees a root-owned kwtemp and accepts its file. The plant below then
             // hands the folder to the attacker and swaps the file for a link to victim.txt.
             at.Folder("tmp/kwtemp", 0755);
             at.File("tmp/kwtemp/kwvirp.ini", kPlanted, 0644);
         },
         Use::ReadPlantRead, nullptr, {"planted", "planted", "planted"}, "kwtemp/kwvirp.ini:",
         Same({kVictimKept, {"tmp/kwtemp/kwvirp.ini", "-> ../../opt/victim.txt"}}),
         [](const Installation& at) {
             // Folder on the existing tmp/kwtemp only re-owns it, so its attacker can replace the
             // entry.
             at.Folder("tmp/kwtemp", 0755, kAttacker, kAttacker);
             ASSERT_EQ(unlink((at / "tmp/kwtemp/kwvirp.ini").c_str()), 0);
             at.Link("tmp/kwtemp/kwvirp.ini", "../../opt/victim.txt", kAttacker);
         }},
        {"an open installation folder with another user's link and backup",
         [](const Installation& at) {
             OpenFolder(at);
             // The attacker's link and the attacker's backup in an open folder. Neither is read,
             // and the link is left as it stands.
             at.Link("opt/kwvirp.ini", "victim.txt", kAttacker);
             at.File(kBackup, kLastWeeks, 0644, kAttacker, kAttacker);
         },
         Use::ReadAndFlush, nullptr, {"default", "default", "default"}, "kwvirp.ini:",
         Same({kVictimKept, {"opt/kwvirp.ini", "-> victim.txt"}})},
        {"an open installation folder with another user's link and root's backup: the link is kept",
         [](const Installation& at) {
             OpenFolder(at);
             // Even with a backup of root's, a restore must not write through or replace the
             // attacker's link.
             at.Link("opt/kwvirp.ini", "victim.txt", kAttacker);
             at.File(kBackup, kLastWeeks, 0644);
         },
         Use::ReadAndFlush, nullptr, {"default", "default", "default"}, "kwvirp.ini:",
         Same({kVictimKept, {"opt/kwvirp.ini", "-> victim.txt"}})},
        {"an open installation folder with another user's file",
         [](const Installation& at) {
             OpenFolder(at);
             // A complete file, but the attacker's in an open folder. It is refused and left as it
             // was.
             at.File("opt/kwvirp.ini", kPlanted, 0644, kAttacker, kAttacker);
         },
         Use::ReadAndFlush, nullptr, {"default", "default", "default"}, "kwvirp.ini:",
         Same({{"opt/kwvirp.ini", kPlanted, 0644, kAttacker, kAttacker}})},
        {"a link of root's in a root 0755 folder is followed, and the file it names restored",
         [](const Installation& at) {
             // Root's link in root's 0755 opt is followed to data/real.ini. Only root may write
             // data, so only root restores the backup into the target; the others read the
             // incomplete file as "default".
             at.Folder("data", 0755);
             at.File("data/real.ini", kHalf, 0644);
             at.Link("opt/kwvirp.ini", "../data/real.ini");
             at.File(kBackup, kLastWeeks, 0644);
         },
         Use::ReadInstalled, nullptr, {"last week's", "default", "default"}, nullptr,
         {After{{"data/real.ini", kLastWeeks, 0644, 0, 0}, {"opt/kwvirp.ini", "-> ../data/real.ini"}},
          After{{"data/real.ini", kHalf, 0644, 0, 0}, {"opt/kwvirp.ini", "-> ../data/real.ini"}},
          After{{"data/real.ini", kHalf, 0644, 0, 0}, {"opt/kwvirp.ini", "-> ../data/real.ini"}}}},
        // Installations of one user's.
        {"a service user's installation: its 0755 folder and 0644 file, read and flushed",
         [](const Installation& at) { OneUsers(at, kService, kDaemons); }, Use::ReadAndFlush, nullptr,
         {"daemon's", "daemon's", "daemon's"}, nullptr,
         Same({{"opt/kwvirp.ini", kDaemons, 0644, kService, kService}})},
        {"a service user's incomplete file, restored from its backup by root",
         [](const Installation& at) {
             OneUsers(at, kService, kHalf);
             // Root restores the service user's file in place, and it stays the service user's
             // with mode 0644.
             at.File(kBackup, kLastWeeks, 0644, kService, kService);
         },
         Use::ReadInstalled, nullptr, {"last week's", "default", "default"}, nullptr,
         {After{{"opt/kwvirp.ini", kLastWeeks, 0644, kService, kService}},
          After{{"opt/kwvirp.ini", kHalf, 0644, kService, kService}},
          After{{"opt/kwvirp.ini", kHalf, 0644, kService, kService}}}},
        {"a service user's folder without kwvirp.ini: root restores one the service user owns",
         [](const Installation& at) {
             at.Folder("opt", 0755, kService, kService);
             // No live file. Root's restore creates one owned by the folder's owner, kService,
             // while the other readers can create nothing.
             at.File(kBackup, kLastWeeks, 0644, kService, kService);
         },
         Use::ReadInstalled, nullptr, {"last week's", "default", "default"}, nullptr,
         {After{{"opt/kwvirp.ini", kLastWeeks, 0644, kService, kService}}, After{{"opt/kwvirp.ini", std::nullopt}},
          After{{"opt/kwvirp.ini", std::nullopt}}}},
        {"the installation folder a link of root's to a folder of an ordinary user's",
         [](const Installation& at) {
             ASSERT_EQ(rename((at / "opt").c_str(), (at / "srv").c_str()), 0);
             at.Folder("home", 0755);
             at.Folder("home/kiosk", 0755, kKiosk, kKiosk);
             at.Folder("home/kiosk/kw", 0755, kKiosk, kKiosk);
             at.File("home/kiosk/kw/kwvirp.ini", kDaemons, 0644, kKiosk, kKiosk);
             // Root's link to the kiosk user's folder, whose file is also that user's. It is read
             // by all readers.
             at.Link("opt", "home/kiosk/kw");
         },
         Use::ReadAndFlush, nullptr, {"daemon's", "daemon's", "daemon's"}, nullptr,
         Same({{"home/kiosk/kw/kwvirp.ini", kDaemons, 0644, kKiosk, kKiosk}, {"opt", "-> home/kiosk/kw"}})},
        {"folder and file of one squashed id",
         [](const Installation& at) { OneUsers(at, kSquashed, kDaemons); }, Use::ReadAndFlush, nullptr,
         {"daemon's", "daemon's", "daemon's"}, nullptr,
         Same({{"opt/kwvirp.ini", kDaemons, 0644, kSquashed, kSquashed}})},
        {"a service user's folder holding root's file, which its owner could have linked",
         [](const Installation& at) {
             OneUsers(at, kService, kDaemons);
             // The folder is the service user's but the file is root's. The row refuses it.
             at.File("opt/kwvirp.ini", kDaemons, 0644);
         },
         Use::ReadAndFlush, nullptr, {"default", "default", "default"}, "kwvirp.ini:",
         Same({{"opt/kwvirp.ini", kDaemons, 0644, 0, 0}})},
        {"a service user's link to root's file",
         [](const Installation& at) {
             at.Folder("opt", 0755, kService, kService);
             // The service user's link to root's conf file is refused, and the conf file keeps its
             // content.
             at.Link("opt/kwvirp.ini", "../conf/kwvirp.ini", kService);
         },
         Use::ReadAndFlush, nullptr, {"default", "default", "default"}, "kwvirp.ini:",
         Same({{"conf/kwvirp.ini", "[s]\nk=conf\n<eof>\n", 0644, 0, 0}, {"opt/kwvirp.ini", "-> ../conf/kwvirp.ini"}})},
        {"a group member's link in the admins' folder to root's file elsewhere",
         [](const Installation& at) {
             Ordinary(at, kDaemons);
             // The member's link replaces the admins' live file and points at a 0600 file of
             // root's outside the folder.
             ASSERT_EQ(unlink((at / "opt/kwvirp.ini").c_str()), 0);
             at.File("conf/root.ini", kVictims, 0600);
             at.Link("opt/kwvirp.ini", "../conf/root.ini", kMember);
         },
         Use::ReadAndFlush, nullptr, {"default", "default", "default"}, "kwvirp.ini:",
         Same({{"conf/root.ini", kVictims, 0600, 0, 0}, {"opt/kwvirp.ini", "-> ../conf/root.ini"}})},
        {"another user's group-writable folder holding that user's file",
         [](const Installation& at) {
             // Group-writable by kAdmins but owned by the attacker, as is its file. It is refused
             // for every reader.
             at.Folder("opt", 02775, kAttacker, kAdmins);
             at.File("opt/kwvirp.ini", kPlanted, 0644, kAttacker, kAdmins);
         },
         Use::ReadAndFlush, nullptr, {"default", "default", "default"}, "kwvirp.ini:",
         Same({{"opt/kwvirp.ini", kPlanted, 0644, kAttacker, kAdmins}})},
        {"an admins' folder without setgid: the restore keeps the file's group",
         [](const Installation& at) {
             Ordinary(at, kHalf);
             // Re-moded without setgid. The member's restore must still leave group kAdmins on the
             // file, not the member's own group.
             at.Folder("opt", 0775, 0, kAdmins);
         },
         Use::ReadInstalled, nullptr, {"last week's", "last week's", "default"}, nullptr,
         {After{{"opt/kwvirp.ini", kLastWeeks, 0664, 0, kAdmins}},
          After{{"opt/kwvirp.ini", kLastWeeks, 0664, kMember, kAdmins}},
          After{{"opt/kwvirp.ini", kHalf, 0664, 0, kAdmins}}}},
        // Each link check on its own, away from /tmp.
        {"another user's link in a root 0755 folder",
         [](const Installation& at) { at.Link("opt/kwvirp.ini", "victim.txt", kAttacker); }, Use::ReadAndFlush,
         nullptr, {"default", "default", "default"}, "kwvirp.ini: a link of another user's",
         Same({kVictimKept, {"opt/kwvirp.ini", "-> victim.txt"}})},
        {"root's link in a 1777 folder",
         [](const Installation& at) {
             OpenFolder(at);
             // Root's own link, but in a folder anyone may write. It is refused with its own
             // reason.
             at.Link("opt/kwvirp.ini", "victim.txt");
         },
         Use::ReadAndFlush, nullptr, {"default", "default", "default"},
         "kwvirp.ini: a link in a folder others may write", Same({kVictimKept, {"opt/kwvirp.ini", "-> victim.txt"}})},
        {"a chain of 40 links of root's", [](const Installation& at) { LinkChain(at, 40); }, Use::ReadInstalled,
         nullptr, {"daemon's", "daemon's", "daemon's"}, nullptr, Same({{"opt/real.ini", kDaemons, 0644, 0, 0}})},
        {"a chain of 41 links of root's", [](const Installation& at) { LinkChain(at, 41); }, Use::ReadInstalled,
         nullptr, {"default", "default", "default"}, "kwvirp.ini: more than 40 links",
         Same({{"opt/real.ini", kDaemons, 0644, 0, 0}})},
        // Swaps between the walk and the open.
        {"the file swapped for another between the walk and the open",
         [](const Installation& at) { at.File("opt/kwvirp.ini", kDaemons, 0644); }, Use::ReadSwapped, nullptr,
         {"default", "default", "default"}, "kwvirp.ini: changed while it was opened",
         Same({{"opt/kwvirp.ini", kPlanted, 0644, 0, 0}}),
         [](const Installation& at) {
             // The file is renamed over kwvirp.ini, so a new inode takes the walked name and the
             // library reports a change. The planted file is what stays on disk.
             at.File("opt/other.ini", kPlanted, 0644);
             ASSERT_EQ(rename((at / "opt/other.ini").c_str(), (at / "opt/kwvirp.ini").c_str()), 0);
         }},
        {"the file swapped for another user's link to it between the walk and the open",
         [](const Installation& at) {
             at.File("opt/kwvirp.ini", kDaemons, 0644);
             // data is made ready so the plant below can move the file into it.
             at.Folder("data", 0755);
         },
         Use::ReadSwapped, nullptr, {"default", "default", "default"}, "kwvirp.ini: a link of another user's",
         Same({{"data/kwvirp.ini", kDaemons, 0644, 0, 0}, {"opt/kwvirp.ini", "-> ../data/kwvirp.ini"}}),
         [](const Installation& at) {
             ASSERT_EQ(rename((at / "opt/kwvirp.ini").c_str(), (at / "data/kwvirp.ini").c_str()), 0);
             // The name becomes the attacker's link to the same content, which is refused as
             // another user's link.
             at.Link("opt/kwvirp.ini", "../data/kwvirp.ini", kAttacker);
         }},
        // New files and the umask; a file of the reader's in a folder it may not write.
        {"a new toolbar export under umask 077",
         [](const Installation&) {}, Use::Export, "tmp/toolbar.ini", {"1", "1", "1"}, nullptr,
         EachReaders("tmp/toolbar.ini", kExported, 0600), nullptr, {true, true, true}, 077},
        {"a new registry image under umask 002",
         [](const Installation&) {}, Use::SaveImage, "tmp/kwvirp.reg", {"0", "0", "0"}, nullptr,
         EachReaders("tmp/kwvirp.reg", kSavedImage, 0664), nullptr, {true, true, true}, 002},
        {"a missing kwvirp.ini restored under umask 027",
         [](const Installation& at) {
             OpenFolder(at);
             // No live file in an open folder. Each reader restores a file of its own, and under
             // umask 027 it is expected 0640.
             at.File(kBackup, kLastWeeks, 0644);
         },
         Use::ReadInstalled, nullptr, {"last week's", "last week's", "last week's"}, nullptr,
         EachReaders("opt/kwvirp.ini", kLastWeeks, 0640), nullptr, {true, true, true}, 027},
        {"an export over the reader's own file in a folder the reader may not write",
         [](const Installation& at) {
             // out is root's 0755, so no reader may create files there. readersOwn gives
             // out/toolbar.ini to the reader, and the export must rewrite it in place, with no
             // trace of the longer old text.
             at.Folder("out", 0755);
             at.File("out/toolbar.ini", "an older export, longer than the new one\n", 0640);
         },
         Use::Export, "out/toolbar.ini", {"1", "1", "1"}, nullptr, EachReaders("out/toolbar.ini", kExported, 0640),
         nullptr, {true, true, true}, 022, "out/toolbar.ini"},
    };
}

class FileRulesTest : public ::testing::Test {
protected:
    // Every row chowns files to other ids and switches identity, which needs root.
    void SetUp() override { ASSERT_EQ(geteuid(), 0u) << "the rows hand files to other users"; }
    void TearDown() override
    {
        // Resets the settings state this process holds, so the next test starts unforced.
        ForceSettings("");
        Settings::SetDriverUpdateDone();
        settings.clear();
    }
};

// "Refused <file>: <reason>" lines of the output; the result line dropped.
std::vector<std::string> RefusalLines(const std::string& output)
{
    std::vector<std::string> lines;
    std::istringstream in(output);
    std::string line;
    // The first line is the use's result, which is never a refusal line to be counted.
    std::getline(in, line);
    while (std::getline(in, line))
        if (line.compare(0, 8, "Refused ") == 0)
            lines.push_back(line);
    return lines;
}

TEST_F(FileRulesTest, InstallationsAreReadAndKeptAndAttacksRefused)
{
    // Each row runs once per reader on a fresh Installation, so no reader sees another's changes.
    for (const Row& row : Rows()) {
        for (size_t reader = 0; reader < std::size(kReaders); ++reader) {
            const Identity& who = kReaders[reader];
            SCOPED_TRACE(std::string(row.what) + ", read by " + who.name);
            Installation at;
            row.fixture(at);
            TestSeams seams;
            // Points the places the library looks for settings at this installation's opt and tmp,
            // instead of the system's.
            seams.settingsIn(at / "opt/", at / "tmp/");
            gTraceLevel = 0;
            // The use runs in a child, so the identity switch, the umask and the library's state
            // end with it.
            const std::string output = InChild([&] { return UseAs(row, at, who); });
            EXPECT_EQ(output.substr(0, output.find('\n')), row.result[reader]) << output;
            const std::vector<std::string> refusals = RefusalLines(output);
            for (size_t line = 0; line < refusals.size(); ++line) {
                // A refusal line may not hold a doubled slash in its path, and no line may appear
                // twice.
                EXPECT_EQ(refusals[line].find("//"), std::string::npos) << refusals[line];
                EXPECT_EQ(std::count(refusals.begin(), refusals.end(), refusals[line]), 1) << refusals[line];
            }
            if (row.refused == nullptr || !row.refusedFor[reader]) {
                EXPECT_TRUE(refusals.empty()) << output;
            } else {
                // Only the first refusal line is checked for the row's part of the file name.
                EXPECT_TRUE(!refusals.empty() && refusals.front().find(row.refused) != std::string::npos) << output;
            }
            // The disk is checked after the child ends, as root, against this reader's
            // expectations.
            for (const Disk& disk : row.after[reader])
                ExpectOnDisk(at, disk);
        }
    }
}

// What another user plants costs one listing and one trace line per name,
// whatever the number of reads; a file the reader may not read, one line.
TEST_F(FileRulesTest, RefusalsAreTracedOnceAndAPlantedFolderListedOnce)
{
    // The planted backup names and the number of reads; refusal lines equal to the number of names
    // show each name traced once, not once per read.
    constexpr int kPlantedNames = 2000;
    constexpr int kReads = 5;
    struct Case {
        const char* what;
        std::function<void(const Installation&)> fixture;
        // Expected refusal lines for root, the member and the other user.
        std::array<size_t, 3> refusalLines;
    };
    const Case cases[] = {
        {"another user's empty backups in a 1777 folder without kwvirp.ini",
         [](const Installation& at) {
             // Empty backups of the attacker's, named kwvirp.ini.bak.2 followed by a number. Each
             // is refused once over all five reads.
             OpenFolder(at);
             for (int name = 0; name < kPlantedNames; ++name)
                 at.File("opt/kwvirp.ini.bak.2" + std::to_string(name), "", 0644, kAttacker, kAttacker);
         },
         {kPlantedNames, kPlantedNames, kPlantedNames}},
        {"root's 0600 file in the admins' folder",
         [](const Installation& at) {
             Ordinary(at, kDaemons);
             // Root reads this file, so only the member and the other user get a single line.
             at.File("opt/kwvirp.ini", kDaemons, 0600, 0, kAdmins);
         },
         {0, 1, 1}},
    };
    for (const Case& row : cases) {
        for (size_t reader = 0; reader < std::size(kReaders); ++reader) {
            const Identity& who = kReaders[reader];
            SCOPED_TRACE(std::string(row.what) + ", read by " + who.name);
            Installation at;
            row.fixture(at);
            TestSeams seams;
            seams.settingsIn(at / "opt/", at / "tmp/");
            gTraceLevel = 0;
            const std::string output = InChild([&] {
                StdoutCapture out(at / "out.txt");
                if (!Become(who))
                    return std::string("<no switch>");
                // The first read may list the folder. Only the later four are counted.
                Read(at, true);
                const auto laterReads = [&] {
                    for (int read = 1; read < kReads; ++read)
                        Read(at, true);
                };
                size_t listings = 0;
                if (kSystemCallsCounted) {
                    const std::vector<int> calls = SystemCallsOf(laterReads);
                    // The number of folder listings in the later reads, expected 0. Where system
                    // calls are not counted, listings stays 0 and only the line counts are
                    // checked.
                    listings = std::count(calls.begin(), calls.end(), SYS_getdents64);
                } else {
                    laterReads();
                }
                if (!BecomeRoot())
                    return std::string("<no switch>");
                return std::to_string(listings) + "\n" + out.Text();
            });
            EXPECT_EQ(output.substr(0, output.find('\n')), "0") << "listings in the later reads";
            // Counts the refusals of all five reads together, so 2000 lines for 2000 names means
            // none was repeated.
            EXPECT_EQ(RefusalLines(output).size(), row.refusalLines[reader]);
        }
    }
}

}  // namespace
