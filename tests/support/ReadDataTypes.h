#pragma once

// Pointer data as a daemon sends it: to each connection only the records of
// the types that the connection has asked for (its read-data type, which the
// stand-in's driver model keeps per connection).

#include <cstdint>
#include <map>
#include <vector>

#include "Daemon.h"
#include "DriverModel.h"

// The read-data type the connection has set; 0 when it has set none.
inline std::uint64_t ReadDataTypeOf(const kwvirpwu::DriverModel& model, int connection)
{
    const std::map<int, std::uint64_t> types = model.readDataTypes();
    const auto found = types.find(connection);
    return found == types.end() ? 0 : found->second;
}

// False when records were asked for and could not be sent.
inline bool SendAsAsked(kwvirpwu::Daemon& daemon, const kwvirpwu::DriverModel& model, int connection,
                        const std::vector<kwvirpwu::PointerRecord>& records)
{
    const std::vector<kwvirpwu::PointerRecord> asked =
        kwvirpwu::recordsOfTypes(records, ReadDataTypeOf(model, connection));
    return asked.empty() || daemon.sendPointerData(asked, connection).has_value();
}
