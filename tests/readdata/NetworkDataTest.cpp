/*
 * Builds zlib-compressed messages cut into header-carrying fragment records of kNetworkDataType,
 * sends them through the fixture's daemon in frames, and checks what the registered network entry
 * receives. Each expected delivery is one record per started 4-byte word of the uncompressed
 * message, with the word at 0x08 and the type at 0x68, and comparisons are made on raw record
 * bytes. The tests cover messages of several lengths, malformed streams that are each followed by
 * a good message that must still arrive whole, and fragments sent while no entry wants the type,
 * which must not be kept.
 */
#include <zlib.h>

#include <cstring>
#include <functional>
#include <string>

#include "DeliveryFixture.h"

using kwvirpwu::Bytes;
using kwvirpwu::PointerRecord;

namespace {

Bytes Compressed(const Bytes& message)
{
    // compressBound gives a worst-case capacity; compress writes the real stream length back into
    // length, and the resize keeps only that many bytes.
    uLongf length = compressBound(message.size());
    Bytes compressed(length);
    EXPECT_EQ(compress(compressed.data(), &length, message.data(), message.size()), Z_OK);
    compressed.resize(length);
    return compressed;
}

Bytes TextBytes(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

void Store(PointerRecord& record, size_t offset, uint64_t value)
{
    const Bytes bytes = LittleEndian(value);
    std::memcpy(&record[offset], bytes.data(), bytes.size());
}

PointerRecord Fragment(uint64_t total, uint64_t index, uint64_t size, const uint8_t* value, size_t valueLength)
{
    // The header holds the fragment count at 0x08, this fragment's index at 0x10 and the
    // uncompressed message size at 0x18; up to 4 payload bytes follow at 0x20.
    PointerRecord record = kwvirpwu::makePointerRecord(2, 0, kNetworkDataType);
    Store(record, 0x08, total);
    Store(record, 0x10, index);
    Store(record, 0x18, size);
    std::memcpy(&record[0x20], value, valueLength);
    return record;
}

// The stream cut into 4-byte fragments, the last one padded with zeros.
std::vector<PointerRecord> Fragments(const Bytes& stream, uint64_t size)
{
    // Rounds up: a 10-byte stream gives (10 + 3) / 4 = 3 fragments, the last carrying 2 bytes, and
    // an empty stream gives none.
    const uint64_t total = (stream.size() + 3) / 4;
    std::vector<PointerRecord> fragments;
    for (uint64_t index = 0; index < total; ++index) {
        const size_t offset = index * 4;
        // For every index below total, index * 4 is inside the stream, and std::min keeps the last
        // copy from reading past its end.
        fragments.push_back(Fragment(total, index, size, stream.data() + offset, std::min<size_t>(4, stream.size() - offset)));
    }
    return fragments;
}

std::vector<PointerRecord> MessageFragments(const Bytes& message)
{
    // The size field carries the uncompressed length, while the fragments carry the compressed
    // stream.
    return Fragments(Compressed(message), message.size());
}

// The records that deliver the message: one per started word, zeros elsewhere.
std::vector<PointerRecord> WordRecords(const Bytes& message)
{
    std::vector<PointerRecord> records;
    // A 10-byte message gives offsets 0, 4 and 8, so three records, the last holding 2 message
    // bytes; an empty message gives no record.
    for (size_t offset = 0; offset < message.size(); offset += 4) {
        PointerRecord record{};
        // Only the word at 0x08 and the type at 0x68 are set; record{} leaves every other byte
        // zero, the device byte included.
        std::memcpy(&record[0x08], message.data() + offset, std::min<size_t>(4, message.size() - offset));
        Store(record, 0x68, kNetworkDataType);
        records.push_back(record);
    }
    return records;
}

std::vector<PointerRecord> AsBytes(const std::vector<_PointerData>& records)
{
    // Each delivered _PointerData is copied bytewise into a PointerRecord, so whole records can be
    // compared with the expected ones.
    std::vector<PointerRecord> bytes(records.size());
    for (size_t i = 0; i < records.size(); ++i)
        std::memcpy(bytes[i].data(), &records[i], sizeof records[i]);
    return bytes;
}

Bytes Pattern(size_t length, uint32_t seed)
{
    Bytes bytes(length);
    for (size_t i = 0; i < length; ++i) {
        // A linear congruential step. Taking bits 16 to 23 of the state gives bytes that zlib can
        // hardly shrink, and the same seed always yields the same bytes.
        seed = seed * 1103515245u + 12345u;
        bytes[i] = static_cast<uint8_t>(seed >> 16);
    }
    return bytes;
}

}  // namespace

class NetworkDataTest : public DeliveryTest {
protected:
    // Sends the fragments in frames of at most 16 records.
    void Send(const std::vector<PointerRecord>& fragments)
    {
        // In frames of 16, 40 fragments go out as 16, 16 and 8, and an empty list sends nothing.
        for (size_t at = 0; at < fragments.size(); at += 16) {
            const size_t end = std::min(fragments.size(), at + 16);
            // A refused frame stops Send at that point; ASSERT in a void helper returns only from
            // the helper, not from the test.
            ASSERT_TRUE(daemon.sendPointerData({fragments.begin() + static_cast<long>(at), fragments.begin() + static_cast<long>(end)}));
        }
    }
};

TEST_F(NetworkDataTest, MessageIsReassembledAndDeliveredAsOneRecordPerWord)
{
    struct Row {
        const char* name;
        Bytes message;
    };
    const Row rows[] = {
        {"12 bytes", Bytes(12, 0)},
        {"10 bytes", Bytes(10, 0)},
        {"one byte", Bytes{0x7f}},
        {"nothing", Bytes{}},
        {"text", TextBytes("touch table calibration block 0123456789")},
        {"3000 bytes that hardly compress", Pattern(3000, 7)},
    };
    // This pins the fragment arithmetic: three fragments means that 12 zero bytes compress to
    // between 9 and 12 bytes.
    ASSERT_EQ(MessageFragments(Bytes(12, 0)).size(), 3u);
    Inbox network, coordinates;
    // The network entry is for device 3, although Fragment builds every fragment with device 2.
    // The type 1 entry on device 0 must end with nothing, which is checked at the end.
    ASSERT_EQ(KWApiRegisterDataCallback(3, network.Context(), kNetworkDataType, Collect<0>), 1);
    ASSERT_EQ(KWApiRegisterDataCallback(0, coordinates.Context(), 1, Collect<1>), 1);
    AddSentinel();
    std::vector<PointerRecord> expected;
    // The inbox keeps records across rows, so expected grows by each row's words; the empty
    // message adds none and must deliver none.
    for (const Row& row : rows) {
        Send(MessageFragments(row.message));
        Sync();
        const std::vector<PointerRecord> words = WordRecords(row.message);
        expected.insert(expected.end(), words.begin(), words.end());
        ASSERT_EQ(AsBytes(network.Records()), expected) << row.name;
    }
    EXPECT_EQ(WordRecords(Bytes(10, 0)).size(), 3u);
    EXPECT_EQ(coordinates.Count(), 0u);
}

TEST_F(NetworkDataTest, MalformedMessageIsDroppedAndTheNextOneArrivesWhole)
{
    const Bytes good = TextBytes("0123456789");
    const std::vector<PointerRecord> goodFragments = MessageFragments(good);
    ASSERT_GE(goodFragments.size(), 4u);
    // Copies the good fragments with one header field overwritten in each, so only that field is
    // wrong.
    auto withField = [&](size_t offset, uint64_t value) {
        std::vector<PointerRecord> fragments = goodFragments;
        for (PointerRecord& fragment : fragments)
            Store(fragment, offset, value);
        return fragments;
    };
    // Builds a stream from the good fragments in the given index order, which allows skips and
    // repeats.
    auto reordered = [&](std::vector<size_t> order) {
        std::vector<PointerRecord> fragments;
        for (size_t index : order)
            fragments.push_back(goodFragments[index]);
        return fragments;
    };
    const uint8_t someBytes[4] = {1, 2, 3, 4};
    struct Row {
        const char* name;
        std::vector<PointerRecord> fragments;
    };
    // The single fragment of the second row claims to be the last of 2^64 - 1 fragments. The "data
    // larger than its size" row declares size 4 while the data inflates to 10 bytes. The last row
    // starts the good message and then sends index 1 of a two-fragment message, which does not
    // match the header that was started.
    const Row rows[] = {
        {"absurd total", withField(0x08, uint64_t(1) << 62)},
        {"a last fragment of an absurd total", {Fragment(~uint64_t(0), ~uint64_t(0) - 1, 12, someBytes, 4)}},
        {"index past the total", {Fragment(2, 5, 12, someBytes, 4)}},
        {"absurd size", withField(0x18, uint64_t(1) << 60)},
        {"size beyond 4 GiB", withField(0x18, uint64_t(1) << 32)},
        {"data that does not decompress", Fragments(Pattern(12, 3), 12)},
        {"data larger than its size", withField(0x18, 4)},
        {"fragments out of order", reordered({0, 2, 1, 3, 4})},
        {"a fragment repeated", reordered({0, 1, 1, 2, 3, 4})},
        {"an unfinished message", reordered({0, 1, 2})},
        {"a fragment of another message", {goodFragments[0], Fragment(2, 1, 10, someBytes, 4)}},
    };
    AddSentinel();
    for (const Row& row : rows) {
        Inbox network;
        // A fresh inbox in each row, unregistered at the end, so each check sees only what that
        // row delivered.
        ASSERT_EQ(KWApiRegisterDataCallback(0, network.Context(), kNetworkDataType, Collect<0>), 1);
        Send(row.fragments);
        // The good fragments follow the bad ones directly, so whatever state the bad row leaves
        // behind must not swallow or corrupt them.
        Send(goodFragments);
        Sync();
        EXPECT_EQ(AsBytes(network.Records()), WordRecords(good)) << row.name;
        ASSERT_EQ(KWApiUnregisterDataCallback(Collect<0>), 1);
    }
}

TEST_F(NetworkDataTest, FragmentsNobodyWantsAreNotKept)
{
    const Bytes message = Pattern(40, 11);
    const std::vector<PointerRecord> fragments = MessageFragments(message);
    Inbox coordinates, network;
    ASSERT_EQ(KWApiRegisterDataCallback(0, coordinates.Context(), 1, Collect<1>), 1);
    AddSentinel();
    // Every fragment but the last is sent while only the type 1 entry is registered.
    Send({fragments.begin(), fragments.end() - 1});
    Sync();

    ASSERT_EQ(KWApiRegisterDataCallback(0, network.Context(), kNetworkDataType, Collect<0>), 1);
    // The last fragment on its own completes nothing, which shows that the earlier fragments were
    // not kept while no entry wanted the type.
    Send({fragments.back()});
    Sync();
    EXPECT_EQ(network.Count(), 0u);

    // The full stream then delivers the whole message, and the type 1 entry still receives
    // nothing.
    Send(fragments);
    Sync();
    EXPECT_EQ(AsBytes(network.Records()), WordRecords(message));
    EXPECT_EQ(coordinates.Count(), 0u);
}
