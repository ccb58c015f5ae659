#pragma once

// Ways for the stand-in daemon to break the link in the middle of its data.

#include "Daemon.h"
#include "FrameCodec.h"

#include <cstdint>

namespace linkfaults {

// A pointer-data frame of one record, cut off after its first half, then the
// connection ends (with an RST when `reset`).
inline bool dropMidFrame(kwvirpwu::Daemon& daemon, bool reset)
{
    kwvirpwu::Bytes payload{kwvirpwu::kPointerDataKind};
    const kwvirpwu::PointerRecord record = kwvirpwu::makePointerRecord(1, 0, 2, 0, 0, 0);
    payload.insert(payload.end(), record.begin(), record.end());
    const kwvirpwu::Bytes frame = kwvirpwu::encodeFrame(kwvirpwu::kData, 0xfffe, payload);
    const bool sent = daemon.sendBytes(kwvirpwu::Bytes(frame.begin(), frame.begin() + frame.size() / 2));
    if (reset)
        daemon.resetConnection();
    else
        daemon.dropConnection();
    return sent;
}

// A data frame header whose length no frame can have.
inline bool sendAbsurdLength(kwvirpwu::Daemon& daemon)
{
    kwvirpwu::Bytes header(11);
    header[0] = kwvirpwu::kData;
    kwvirpwu::storeLittleEndian(header.data() + 1, 0xfffd, 2);
    kwvirpwu::storeLittleEndian(header.data() + 3, ~std::uint64_t{0} >> 1, 8);
    return daemon.sendBytes(header);
}

}  // namespace linkfaults
