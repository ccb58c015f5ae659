/*
 * Checks the library's device enumerations, visibility rules, lookups by name and segment, product
 * queries and device helpers against the test daemon. Each test writes a settings file of device
 * sections and initialises the library on it, opening the link only where product requests matter.
 * AnswerProducts sets the daemon's reply to each device's product request, and ProductRequestsFor
 * counts those requests per device from the daemon's log. Table-driven tests rewrite the file row
 * by row while the library is open, clearing the logs so each row's counts start from zero.
 */
#include "ApiFixture.h"

#include <map>
#include <optional>

#include "KwapiPrivate.h"

using kwvirpwu::Bytes;
using kwvirpwu::Request;

namespace {

// Eight-byte little-endian replies: kNoAnswer holds 0xFFFFFFFF in its low half, kAllOnes sets all
// 64 bits, and kProduct carries product 0x1234.
const Bytes kNoAnswer = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};  // 0xFFFFFFFF
const Bytes kAllOnes(8, 0xFF);
const Bytes kProduct = {0x34, 0x12, 0, 0, 0, 0, 0, 0};
// Bind key that makes a port type 3 device a boot loader in the rows below; on port type 0 it does
// not.
const char kBootLoader[] = "U:0:5320:10:0001";

std::string Section(int device)
{
    // Example: Section(2) gives [virp\parameters\2].
    return "[virp\\parameters\\" + std::to_string(device) + "]";
}

}  // namespace

class DeviceTest : public ApiTest {
protected:
    // Product answers by device; others get the daemon's default of 8 zero bytes.
    void AnswerProducts(std::map<uint64_t, Bytes> answers)
    {
        // The map is copied into the handler; a device absent from it gets nullopt, so the
        // daemon's default reply.
        daemon.setCodeHandler(kGetProductCode, [answers](const Request& request) -> std::optional<Bytes> {
            const auto found = answers.find(request.device);
            if (found == answers.end())
                return std::nullopt;
            return found->second;
        });
    }

    size_t ProductRequestsFor(uint64_t device) const
    {
        size_t count = 0;
        for (const Request& request : RequestsOf(kGetProductCode))
            count += request.device == device;
        return count;
    }

    template <class Enumerate>
    static std::vector<int> All(Enumerate enumerate)
    {
        std::vector<int> devices;
        // At most 20 indices, so an enumeration that never returns 0 still ends; the first 0 stops
        // the walk and is not included.
        for (int index = 0; index < 20; ++index) {
            const int device = enumerate(index);
            if (device == 0)
                break;
            devices.push_back(device);
        }
        return devices;
    }
};

TEST_F(DeviceTest, VisibilityOfADevice)
{
    // One case for device 2 among three: its settings, the boot-loader switch, and whether it
    // should be visible and asked for its product.
    struct Row {
        const char* what;
        const char* portType;
        std::string bindKey;
        bool deleted;
        std::optional<Bytes> product;
        const char* showHidden;  // null: absent
        bool showBootLoaders;
        bool visible;
        bool asked;
    };
    // A bind key 1100 characters longer than kBootLoader; its row expects the device not to be
    // taken for a boot loader.
    const std::string longBootLoader = kBootLoader + std::string(1100, 'z');
    // As ProductAnswer shows, a short reply overwrites only the start of the value, so four 0xFF
    // bytes or none hide a port type 3 device like kNoAnswer, while two zero bytes or all 64 bits
    // set count as an answer. Boot loaders are hidden without a request unless shown, and a
    // deleted device stays hidden even with hidden devices shown.
    const Row rows[] = {
        {"other port type without an answer", "0x0", "", false, kNoAnswer, "0x0", false, true, true},
        {"port type 3 without an answer", "0x3", "", false, kNoAnswer, "0x0", false, false, true},
        {"... while hidden devices are shown", "0x3", "", false, kNoAnswer, "0x1", false, true, true},
        {"... with the switch absent", "0x3", "", false, kNoAnswer, nullptr, false, true, true},
        {"64-bit all ones is an answer", "0x3", "", false, kAllOnes, "0x0", false, true, true},
        {"short reply of 32 one bits", "0x3", "", false, Bytes(4, 0xFF), "0x0", false, false, true},
        {"empty reply", "0x3", "", false, Bytes{}, "0x0", false, false, true},
        {"short reply of two zero bytes", "0x3", "", false, Bytes{0, 0}, "0x0", false, true, true},
        {"a product", "0x3", "", false, kProduct, "0x0", false, true, true},
        {"product 0", "0x3", "", false, std::nullopt, "0x0", false, true, true},
        {"logically deleted", "0x0", "", true, kProduct, "0x1", false, false, true},
        {"boot loader", "0x3", kBootLoader, false, kProduct, "0x1", false, false, false},
        {"deleted boot loader", "0x3", kBootLoader, true, kProduct, "0x1", false, false, false},
        {"boot loader shown", "0x3", kBootLoader, false, kProduct, "0x1", true, true, true},
        {"boot loader shown without an answer", "0x3", kBootLoader, false, kNoAnswer, "0x0", true, false, true},
        {"boot-loader key on another port type", "0x0", kBootLoader, false, kProduct, "0x0", false, true, true},
        {"another bind key", "0x3", "U:0:5321:10:0001", false, kProduct, "0x0", false, true, true},
        {"a bind key too long to read", "0x3", longBootLoader, false, kProduct, "0x0", false, true, true},
    };
    WriteSettings({"[virp\\parameters]"});
    InitAndOpen();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // One entry may hold several lines, since WriteSettings adds just one newline after each.
        std::string general = "[virp\\parameters]\nNumber Of Devices=0x3\n";
        if (row.showHidden)
            general += std::string("Show Hidden Devices=") + row.showHidden + "\n";
        std::string device = Section(2) + "\nPortType=" + row.portType + "\n";
        if (!row.bindKey.empty())
            device += "controllerbindkey=" + row.bindKey + "\n";
        if (row.deleted)
            device += "Logically Deleted=0x1\n";
        // Devices 1 and 3 keep empty sections, so both stay visible and device 1 is asked once in
        // every row.
        WriteSettings({general, Section(1), device, Section(3)});
        KWApiSetShowBootLoaders(row.showBootLoaders);
        std::map<uint64_t, Bytes> answers;
        if (row.product)
            answers[2] = *row.product;
        AnswerProducts(answers);
        // Cleared after the writes, so the counts below cover only this row's calls.
        daemon.clearLogs();

        // Index 1 is the second visible device: 2 when device 2 shows, else 3.
        EXPECT_EQ(KWApiGetRelativeDevice(1), row.visible ? 2 : 3);
        EXPECT_EQ(ProductRequestsFor(2), row.asked ? 1u : 0u);
        EXPECT_EQ(ProductRequestsFor(1), 1u);
        // The index just past the last visible device: 3 when all three show, 2 when device 2 is
        // hidden.
        EXPECT_EQ(KWApiGetRelativeDevice(row.visible ? 3 : 2), 0);
    }
}

TEST_F(DeviceTest, EnumerationsByTheirRules)
{
    // Device 2 is port type 3 without an answer, 3 a boot loader, 4 logically deleted, 5 port type
    // 3 answering all ones, and 1 and 6 plain.
    WriteSettings({
        "[virp\\parameters]",
        "Number Of Devices=0x6",
        "Show Hidden Devices=0x0",
        Section(1),
        Section(2), "PortType=0x3",
        Section(3), "PortType=0x3", std::string("controllerbindkey=") + kBootLoader,
        Section(4), "Logically Deleted=0x1",
        Section(5), "PortType=0x3",
        Section(6),
    });
    InitAndOpen();
    AnswerProducts({{2, kNoAnswer}, {3, kProduct}, {5, kAllOnes}});

    // Only 1, 5 and 6 are fully visible; NoHidden also keeps the boot loader 3 but not 2 or 4, and
    // IncHidden and IgnoreSlotUsed drop only the deleted 4.
    EXPECT_EQ(All(KWApiGetRelativeDevice), (std::vector<int>{1, 5, 6}));
    EXPECT_EQ(ProductRequestsFor(3), 0u) << "a boot loader costs no request";
    EXPECT_EQ(All(KWApiGetRelativeDeviceNoHidden), (std::vector<int>{1, 3, 5, 6}));
    EXPECT_EQ(All(KWApiGetRelativeDeviceIncHidden), (std::vector<int>{1, 2, 3, 5, 6}));
    EXPECT_EQ(All(KWApiGetRelativeDeviceIgnoreSlotUsed), (std::vector<int>{1, 2, 3, 5, 6}));

    // Handle to index follows the NoHidden order 1, 3, 5, 6; hidden 2, deleted 4, device 7 beyond
    // the count and 0 give -1.
    const std::pair<int, int> fromHandle[] = {{1, 0}, {2, -1}, {3, 1}, {4, -1}, {5, 2},
                                              {6, 3}, {7, -1}, {0, -1}};
    for (const auto& [device, index] : fromHandle)
        EXPECT_EQ(KWApiGetRelativeDeviceFromHandle(device), index) << "device " << device;

    // A shown boot loader is asked for its product, and device 3's kProduct answer makes it
    // visible.
    KWApiSetShowBootLoaders(1);
    EXPECT_EQ(All(KWApiGetRelativeDevice), (std::vector<int>{1, 3, 5, 6}));
    KWApiSetShowBootLoaders(0);
    // Device 0 names the general section; with hidden devices shown, 2 appears while boot loader 3
    // is hidden again, and handle 2 now maps to index 1.
    KWApiSetSettingDWORD(0, "Show Hidden Devices", 1);
    EXPECT_EQ(All(KWApiGetRelativeDevice), (std::vector<int>{1, 2, 5, 6}));
    EXPECT_EQ(KWApiGetRelativeDeviceFromHandle(2), 1);
    EXPECT_EQ(KWApiGetRelativeDevice(-1), 0);
}

// Device numbers are 8-bit, so at most 255 devices are walked whatever
// "Number Of Devices" says; a larger count must neither wrap device numbers
// onto other paths nor keep an enumeration loop from ending.
TEST_F(DeviceTest, EnumerationStopsAtDevice255)
{
    struct Row {
        const char* count;
        int last;
    };
    // Example: 0x100 is 256 devices, still cut at 255, while 0x10 stays 16.
    const Row rows[] = {{"0x10", 16}, {"0xFF", 255}, {"0x100", 255}, {"0x101", 255}, {"0xFFFFFFFF", 255}};
    WriteSettings({"[virp\\parameters]"});
    InitAndOpen();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.count);
        WriteSettings({std::string("[virp\\parameters]\nNumber Of Devices=") + row.count});
        daemon.clearLogs();
        // Plain sections and the default answer make every device visible, so reaching index last
        // - 1 asks each of the last devices once.
        EXPECT_EQ(KWApiGetRelativeDevice(row.last - 1), row.last);
        EXPECT_EQ(CountOf(kGetProductCode), static_cast<size_t>(row.last));
        EXPECT_EQ(KWApiGetRelativeDevice(row.last), 0);
        EXPECT_EQ(KWApiGetRelativeDeviceNoHidden(row.last), 0);
        EXPECT_EQ(KWApiGetRelativeDeviceIncHidden(row.last - 1), row.last);
        EXPECT_EQ(KWApiGetRelativeDeviceIncHidden(row.last), 0);
        EXPECT_EQ(KWApiGetRelativeDeviceFromHandle(row.last), row.last - 1);
        EXPECT_EQ(KWApiGetRelativeDeviceFromHandle(256), -1);
        EXPECT_EQ(KWApiGetNamedDevice("nowhere"), 0);
        // Covers the requests of every call in the row, the lookup by name included.
        for (const Request& request : RequestsOf(kGetProductCode))
            EXPECT_NE(request.device, 0u) << "no device number wraps onto the general path";
    }
}

TEST_F(DeviceTest, NoDevicesEnumerateNothing)
{
    WriteSettings({"[virp\\parameters]"});
    InitAndOpen();
    EXPECT_EQ(KWApiGetRelativeDevice(0), 0);
    EXPECT_EQ(KWApiGetRelativeDeviceNoHidden(0), 0);
    EXPECT_EQ(KWApiGetRelativeDeviceIncHidden(0), 0);
    EXPECT_EQ(KWApiGetRelativeDeviceFromHandle(1), -1);
    EXPECT_EQ(CountOf(kGetProductCode), 0u);
}

TEST_F(DeviceTest, WithTheLinkClosedTheProductAnswerIsZeroAndPortType3DevicesAreVisible)
{
    WriteSettings({"[virp\\parameters]", "Number Of Devices=0x2", "Show Hidden Devices=0x0",
                   Section(1), "PortType=0x3", Section(2), "PortType=0x3"});
    ASSERT_EQ(KWApiInitEx(Folder().c_str()), 1);
    unsigned long product = 0x55;
    // The link is never opened here: the call fails and the product becomes 0, overwriting 0x55,
    // and port type 3 devices with product 0 are visible.
    EXPECT_EQ(KWApiGetIProduct(1, &product), 0);
    EXPECT_EQ(product, 0u);
    EXPECT_EQ(All(KWApiGetRelativeDevice), (std::vector<int>{1, 2}));
    EXPECT_EQ(All(KWApiGetRelativeDeviceNoHidden), (std::vector<int>{1, 2}));
    EXPECT_EQ(KWApiGetRelativeDeviceFromHandle(2), 1);
    EXPECT_EQ(daemon.connections(), 0);
}

TEST_F(DeviceTest, ProductAnswer)
{
    struct Row {
        const char* what;
        Bytes reply;
        unsigned char result;
        unsigned long product;
    };
    const Row rows[] = {
        {"a product", kProduct, 1, 0x1234},
        {"no answer", kNoAnswer, 1, 0xFFFFFFFF},
        {"64-bit all ones", kAllOnes, 0, ~0ul},
        {"a longer reply", Bytes{1, 0, 0, 0, 0, 0, 0, 0, 9, 9}, 1, 1},
        {"a short reply fills the start", Bytes{1, 0}, 1, 0xFFFF0001},
        {"an empty reply leaves the value", Bytes{}, 1, 0xFFFFFFFF},
    };
    WriteSettings({"[virp\\parameters]"});
    InitAndOpen();
    for (const Row& row : rows) {
        // The log is not cleared between rows, so back() below picks this row's request.
        daemon.setReply(kGetProductCode, row.reply);
        unsigned long product = 0xFFFFFFFF;
        // Device 0x107 is sent as 7: only the low 8 bits are used. Only all 64 bits set gives
        // result 0; a longer reply uses its first 8 bytes, {1, 0} replaces the low two bytes of
        // 0xFFFFFFFF giving 0xFFFF0001, and an empty reply leaves the value.
        EXPECT_EQ(KWApiGetIProduct(0x107, &product), row.result) << row.what;
        EXPECT_EQ(product, row.product) << row.what;
        const Request request = RequestsOf(kGetProductCode).back();
        EXPECT_EQ(request.device, 7u);
        EXPECT_EQ(request.inLength, 0u);
        EXPECT_EQ(request.outLength, 8u);
    }
}

TEST_F(DeviceTest, NamedDeviceAndSegment)
{
    WriteSettings({
        "[virp\\parameters]",
        "Number Of Devices=0x4",
        Section(1), "Device Name=Wall", "Logical Desktop Segment=Left",
        Section(2), "Device Name=\\\\Table", "Logical Desktop Segment=Right", "Logically Deleted=0x1",
        Section(3), "Device Name=\\\\Table", "Logical Desktop Segment=RIGHT",
        Section(4), "Device Name=Kiosk", "Logical Desktop Segment=right",
    });
    // Lookups need only the settings, so the link stays closed.
    ASSERT_EQ(KWApiInitEx(Folder().c_str()), 1);
    // Names match case-insensitively with a leading pair of backslashes ignored on either side;
    // deleted device 2 is skipped, so Table finds 3.
    const std::pair<const char*, int> names[] = {
        {"Wall", 1}, {"wALL", 1}, {"\\\\Wall", 1}, {"Table", 3}, {"\\\\TABLE", 3},
        {"Kiosk", 4}, {"Door", 0}, {"", 0}, {nullptr, 0},
    };
    for (const auto& [name, device] : names)
        EXPECT_EQ(KWApiGetNamedDevice(name), device) << (name ? name : "null");
    // Segments also match case-insensitively, the first device not deleted winning (3 before 4),
    // but a leading backslash pair is not stripped.
    const std::pair<const char*, int> segments[] = {
        {"left", 1}, {"Right", 3}, {"\\\\Right", 0}, {"Top", 0}, {nullptr, 0},
    };
    for (const auto& [segment, device] : segments)
        EXPECT_EQ(KWApiGetDeviceFromSegment(segment), device) << (segment ? segment : "null");
}

TEST_F(DeviceTest, NonEscaped)
{
    // A leading pair of backslashes is dropped only when text follows it; a lone pair, a single
    // backslash and an inner pair are kept, and null gives an empty text.
    const std::pair<const char*, const char*> cases[] = {
        {"\\\\abc", "abc"}, {"\\\\a", "a"}, {"\\\\", "\\\\"}, {"\\abc", "\\abc"},
        {"a\\\\b", "a\\\\b"}, {"", ""}, {nullptr, ""},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_STREQ(NonEscaped(text), expected) << (text ? text : "null");
}

TEST_F(DeviceTest, ValidateAndRemoveDevice)
{
    WriteSettings({
        "[virp\\parameters]",
        "Number Of Devices=0x3",
        Section(1), "Controller Type=Acme",
        Section(2),
        Section(3), "Controller Type=Acme", "Logically Deleted=0x1",
    });
    ASSERT_EQ(KWApiInitEx(Folder().c_str()), 1);
    const std::string before = ReadFile(Folder() + "/kwvirp.ini");
    EXPECT_EQ(KWApiValidateDevice(1), 1);
    EXPECT_EQ(KWApiValidateDevice(2), 0) << "no controller type";
    EXPECT_EQ(KWApiValidateDevice(3), 0) << "logically deleted";
    // 0x101 validates device 1, since only the low 8 bits count.
    EXPECT_EQ(KWApiValidateDevice(0x101), 1) << "low 8 bits";

    // The link is closed, so no product is asked; deleted device 3 is left out.
    EXPECT_EQ(All(KWApiGetRelativeDevice), (std::vector<int>{1, 2}));
    // The removal hides device 1 from every enumeration and marks the cached settings dirty, yet
    // the file on disk stays byte for byte the same.
    EXPECT_EQ(KWApiRemoveDevice(1), 1);
    EXPECT_EQ(KWApiValidateDevice(1), 0);
    EXPECT_EQ(All(KWApiGetRelativeDevice), (std::vector<int>{2}));
    EXPECT_EQ(All(KWApiGetRelativeDeviceIncHidden), (std::vector<int>{2}));
    EXPECT_EQ(KWApiSettingsCacheDirty(), 1);
    EXPECT_EQ(ReadFile(Folder() + "/kwvirp.ini"), before);
}

TEST_F(DeviceTest, AddDeviceSendsItsTextAndRefusesWhatDoesNotFitARequest)
{
    WriteSettings({"[virp\\parameters]"});
    ASSERT_EQ(KWApiInitEx(Folder().c_str()), 1);
    EXPECT_EQ(KWApiAddDevice(1, 2, "a", "b", 0, "c"), 0) << "link closed";
    InitAndOpen();

    // The bytes of s followed by its terminating NUL, as the request carries them.
    auto text = [](const std::string& s) { return Bytes(s.begin(), s.end() + 1); };
    // The largest accepted input: 6 prefix bytes, 65528 x and the NUL make 65535.
    const std::string longest(65535 - 1 - 6, 'x');  // after "1\n2\n\n\n" and before the NUL
    struct Case {
        const char* what;
        int first;
        unsigned char second;
        const char* firstText;
        const char* secondText;
        const char* thirdText;
        unsigned char result;
        Bytes input;
    };
    // Input is first, second and the three texts joined by newlines; the fifth argument is not
    // sent, null texts are empty and second prints unsigned.
    const Case cases[] = {
        {"all texts", 5, 7, "first", "second", "third", 1, text("5\n7\nfirst\nsecond\nthird")},
        {"null texts", -12, 255, nullptr, nullptr, "third", 1, text("-12\n255\n\n\nthird")},
        {"all empty", 0, 0, "", "", nullptr, 1, text("0\n0\n\n\n")},
        {"exactly one request", 1, 2, "", "", longest.c_str(), 1, text("1\n2\n\n\n" + longest)},
    };
    for (const Case& c : cases) {
        daemon.clearLogs();
        EXPECT_EQ(KWApiAddDevice(c.first, c.second, c.firstText, c.secondText, 99, c.thirdText), c.result)
            << c.what;
        ASSERT_EQ(CountOf(kAddDeviceCode), 1u) << c.what;
        const Request request = RequestsOf(kAddDeviceCode).front();
        EXPECT_EQ(request.device, 0u);
        EXPECT_EQ(request.outLength, 0u);
        EXPECT_EQ(request.inLength, c.input.size()) << c.what;
        EXPECT_TRUE(request.input == c.input) << c.what;
    }
    daemon.clearLogs();
    const std::string tooLong = longest + "x";
    // One byte over, or a huge first text, is refused with 0 and sends nothing.
    EXPECT_EQ(KWApiAddDevice(1, 2, "", "", 0, tooLong.c_str()), 0);
    const std::string huge(200000, 'y');
    EXPECT_EQ(KWApiAddDevice(1, 2, huge.c_str(), "", 0, ""), 0);
    // The link still serves requests after the refusals, and no add-device request reached the
    // daemon.
    EXPECT_EQ(KWApiMousePortInterfaceEnable(1), 1);
    EXPECT_EQ(CountOf(kAddDeviceCode), 0u);
}

TEST_F(DeviceTest, DefaultDeviceName)
{
    // Controller sections are named TS with at least three digits: controller 1 reads TS001 and
    // 1234 reads TS1234.
    WriteSettings({
        "[virp\\parameters]",
        "Number Of Devices=0x4",
        "[virp\\parameters\\controller\\TS001]", "Controller Type=Acme Touch  , rev 2",
        "[virp\\parameters\\controller\\TS002]", "Controller Type=Plain",
        "[virp\\parameters\\controller\\TS1234]", "Controller Type=Wide, x",
        "[virp\\parameters\\controller\\TS003]", "Controller Type=  , x",
        Section(1), "Device Name=Acme Touch  ,USB",
        Section(2), "Device Name=My Acme Touch(2)",
        Section(3), "Device Name=Acme Touch", "Logically Deleted=0x1",
        Section(4), "Device Name=acme touch",
    });
    ASSERT_EQ(KWApiInitEx(Folder().c_str()), 1);
    struct Case {
        int controller;
        unsigned int length;
        std::string buffer;  // 20 bytes afterwards
    };
    // The name is the controller type before its comma, trailing spaces cut, with the suffix these
    // rows expect. "Acme Touch(3)" and its NUL need 14 bytes, so with 13 or 0 nothing is written,
    // and bytes after the NUL are never touched. No section (controller 5) or only spaces before
    // the comma (3) gives the suffix alone.
    const Case cases[] = {
        {1, 20, std::string("Acme Touch(3)\0XXXXXX", 20)},
        {1, 14, std::string("Acme Touch(3)\0XXXXXX", 20)},
        {1, 13, std::string(20, 'X')},
        {1, 0, std::string(20, 'X')},
        {2, 20, std::string("Plain\0XXXXXXXXXXXXXX", 20)},
        {1234, 20, std::string("Wide\0XXXXXXXXXXXXXXX", 20)},
        {5, 20, std::string("(4)\0XXXXXXXXXXXXXXXX", 20)},
        {3, 20, std::string("(4)\0XXXXXXXXXXXXXXXX", 20)},
    };
    for (const Case& c : cases) {
        char buffer[20];
        std::memset(buffer, 'X', sizeof buffer);
        KWApiGetDefaultDeviceName(c.controller, buffer, c.length);
        EXPECT_EQ(std::string(buffer, 20), c.buffer) << "controller " << c.controller << " length " << c.length;
    }
}

TEST_F(DeviceTest, EnumAdhocValues)
{
    WriteSettings({
        "[virp\\parameters]",
        Section(2), "Alpha=text of alpha", "Beta=0x2A", "Gamma=gamma text",
    });
    ASSERT_EQ(KWApiInitEx(Folder().c_str()), 1);
    // Each CRLF-ended entry needs three fields: Short and Long have the wrong count and NoLast an
    // empty third field, so all three are skipped; the type letter is case-insensitive.
    KWApiSetSettingSZ(2, "Ad Hoc Settings",
                      "Alpha;S;x\r\nBeta;D;y\r\nShort;S\r\nLong;S;x;y\r\nNoLast;S;\r\nGamma;s;z\r\nMissing;S;z\r\n");
    struct Seen {
        unsigned long context;
        std::string name;
        std::string text;
        unsigned long value;
        int isText;
        bool operator==(const Seen& o) const
        {
            return context == o.context && name == o.name && text == o.text && value == o.value &&
                   isText == o.isText;
        }
    };
    // Static so that the capture-free lambda can reach it.
    static std::vector<Seen> seen;
    seen.clear();
    auto record = [](unsigned long context, const char* name, const char* text, unsigned long value, int isText) {
        seen.push_back({context, name, text, value, isText});
    };
    EXPECT_EQ(KWApiEnumAdhocValues(2, record, 77), 1);
    // D entries come as a value with empty text (0x2A is 42) and S entries as text; Missing has no
    // value in the section yet still comes as empty text.
    const std::vector<Seen> expected = {
        {77, "Alpha", "text of alpha", 0, 1},
        {77, "Beta", "", 42, 0},
        {77, "Gamma", "gamma text", 0, 1},
        {77, "Missing", "", 0, 1},
    };
    EXPECT_TRUE(seen == expected) << seen.size() << " calls";

    seen.clear();
    // Device 3 has no Ad Hoc Settings: no calls, and still success.
    EXPECT_EQ(KWApiEnumAdhocValues(3, record, 77), 1);
    EXPECT_TRUE(seen.empty());
}

TEST_F(DeviceTest, EnumStringTokens)
{
    struct Case {
        const char* text;
        const char* separator;
        std::vector<std::string> fields;
    };
    // A leading and an inner empty field are reported, but none after a trailing separator; the
    // separator matches case-insensitively; empty and null texts give no calls.
    const Case cases[] = {
        {"a,b", ",", {"a", "b"}},
        {",a,,b,", ",", {"", "a", "", "b"}},
        {"oneXYtwoxythree", "xy", {"one", "two", "three"}},
        {"", ",", {}},
        {nullptr, ",", {}},
    };
    static std::vector<std::string> fields;
    for (const Case& c : cases) {
        fields.clear();
        EXPECT_EQ(KWApiEnumStringTokens([](unsigned long context, const char* field) {
                      EXPECT_EQ(context, 5u);
                      fields.push_back(field);
                  }, 5, c.text, c.separator), 1);
        EXPECT_EQ(fields, c.fields) << (c.text ? c.text : "null");
    }
}
