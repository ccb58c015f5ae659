/*
 * Turns frames into bytes and back. encodeFrame writes the 11-byte header in front of the payload.
 * FrameDecoder collects fed bytes and cuts whole frames off the front of its buffer, keeping a
 * partial frame until more bytes arrive. decodeRequestHeader reads the 32-byte request header at
 * the start of a data payload.
 */
#include "FrameCodec.h"

#include <algorithm>

namespace kwvirpwu {

void storeLittleEndian(std::uint8_t* at, std::uint64_t value, std::size_t width)
{
    // Byte i takes bits 8i to 8i+7, so the least significant byte comes first; e.g. id 0x1234 at
    // width 2 is stored as 34 12.
    for (std::size_t i = 0; i < width; ++i)
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t loadLittleEndian(const std::uint8_t* at, std::size_t width)
{
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i)
        value |= std::uint64_t{at[i]} << (8 * i);
    return value;
}

std::vector<std::uint8_t> encodeFrame(std::uint8_t type, std::uint16_t id,
                                      const std::vector<std::uint8_t>& payload)
{
    std::vector<std::uint8_t> frame(kHeaderSize + payload.size());
    frame[0] = type;
    storeLittleEndian(&frame[1], id, 2);
    // The length field counts the payload only, not the header; e.g. a 5-byte payload gives a
    // 16-byte frame whose length field says 5.
    storeLittleEndian(&frame[3], payload.size(), 8);
    std::copy(payload.begin(), payload.end(), frame.begin() + kHeaderSize);
    return frame;
}

std::optional<RequestHeader> decodeRequestHeader(const std::vector<std::uint8_t>& payload)
{
    if (payload.size() < kRequestHeaderSize)
        return std::nullopt;
    RequestHeader header;
    header.code = loadLittleEndian(&payload[0], 8);
    header.device = loadLittleEndian(&payload[8], 8);
    header.inLength = loadLittleEndian(&payload[16], 8);
    header.outLength = loadLittleEndian(&payload[24], 8);
    // Refuses a payload whose input bytes disagree with inLength; e.g. a 40-byte payload needs
    // inLength 8. The subtraction cannot wrap because the size check above already passed.
    if (header.inLength != payload.size() - kRequestHeaderSize)
        return std::nullopt;
    return header;
}

FrameDecoder::FrameDecoder(std::uint64_t maxPayload) : m_maxPayload(maxPayload) {}

void FrameDecoder::feed(const std::uint8_t* bytes, std::size_t count)
{
    // Frames taken by next are erased here rather than in next, so a run of next calls shifts the
    // buffer at most once, on the following feed.
    if (m_consumed > 0) {
        m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(m_consumed));
        m_consumed = 0;
    }
    m_buffer.insert(m_buffer.end(), bytes, bytes + count);
}

FrameDecoder::Status FrameDecoder::next(FrameHeader& header, std::vector<std::uint8_t>& payload)
{
    if (pending() < kHeaderSize)
        return Status::NeedMore;
    const std::uint8_t* at = m_buffer.data() + m_consumed;
    header.type = at[0];
    header.id = static_cast<std::uint16_t>(loadLittleEndian(at + 1, 2));
    header.length = loadLittleEndian(at + 3, 8);
    // The header is already filled in at this point, so the caller can report the unknown type.
    if (header.type > kKeepAlive)
        return Status::UnknownType;
    // An ACK's length field is ignored, and its frame ends with the header.
    const std::uint64_t bodyLength = header.type == kAck ? 0 : header.length;
    // This is checked before waiting for the body, so a huge announced length is refused at once
    // instead of buffering toward it.
    if (bodyLength > m_maxPayload)
        return Status::Oversized;
    // pending() is at least kHeaderSize here, so the subtraction cannot wrap.
    if (pending() - kHeaderSize < bodyLength)
        return Status::NeedMore;
    payload.assign(at + kHeaderSize, at + kHeaderSize + bodyLength);
    m_consumed += kHeaderSize + bodyLength;
    return Status::Frame;
}

}  // namespace kwvirpwu
