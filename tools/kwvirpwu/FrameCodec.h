// Wire format of the daemon link: 11-byte packed little-endian frame header
// {u8 type, u16 transactionId, u64 payloadLength} followed by the payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace kwvirpwu {

constexpr std::size_t kHeaderSize = 11;
constexpr std::uint64_t kMaxClientPayload = 1u << 20;  // larger client frames are refused
constexpr std::size_t kRequestHeaderSize = 32;

using Bytes = std::vector<std::uint8_t>;

enum FrameType : std::uint8_t { kDataInit = 0, kData = 1, kAck = 2, kKeepAlive = 3 };
enum PayloadKind : std::uint8_t { kReplyKind = 1, kPointerDataKind = 2 };

struct FrameHeader {
    std::uint8_t type = 0;
    std::uint16_t id = 0;
    std::uint64_t length = 0;
};

// {code, device, inLength, outLength} at the start of a request payload.
struct RequestHeader {
    std::uint64_t code = 0;
    std::uint64_t device = 0;
    std::uint64_t inLength = 0;
    std::uint64_t outLength = 0;
};

void storeLittleEndian(std::uint8_t* at, std::uint64_t value, std::size_t width);
std::uint64_t loadLittleEndian(const std::uint8_t* at, std::size_t width);

// Header and payload as one block; the length field is the payload's size.
std::vector<std::uint8_t> encodeFrame(std::uint8_t type, std::uint16_t id,
                                      const std::vector<std::uint8_t>& payload = {});

// The request header, when the payload is exactly that header plus inLength input bytes.
std::optional<RequestHeader> decodeRequestHeader(const std::vector<std::uint8_t>& payload);

// Reassembles frames from a byte stream received in arbitrary pieces.
// An ACK is header-only whatever its length field says.
class FrameDecoder {
public:
    enum class Status { Frame, NeedMore, UnknownType, Oversized };

    explicit FrameDecoder(std::uint64_t maxPayload = kMaxClientPayload);

    void feed(const std::uint8_t* bytes, std::size_t count);
    // Takes the next whole frame; on UnknownType and Oversized `header` tells the offender
    // and the stream cannot go on.
    Status next(FrameHeader& header, std::vector<std::uint8_t>& payload);
    // Bytes received that do not yet form a whole frame.
    std::size_t pending() const { return m_buffer.size() - m_consumed; }

private:
    std::uint64_t m_maxPayload;
    std::vector<std::uint8_t> m_buffer;
    std::size_t m_consumed = 0;
};

}  // namespace kwvirpwu
