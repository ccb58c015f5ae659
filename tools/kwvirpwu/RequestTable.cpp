/*
 * Keeps one handler per request code behind a mutex; find returns a copy, so the caller can run it
 * after the lock is released.
 */
#include "RequestTable.h"

namespace kwvirpwu {

void RequestTable::set(std::uint64_t code, RequestHandler handler)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (handler)
        m_handlers[code] = std::move(handler);
    else
        m_handlers.erase(code);
}

RequestHandler RequestTable::find(std::uint64_t code) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_handlers.find(code);
    return found == m_handlers.end() ? RequestHandler() : found->second;
}

}  // namespace kwvirpwu
