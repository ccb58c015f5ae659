/*
 * Replaces Qt's message handler with a static one that appends the text of every message, of any
 * type, to a process-wide list under a mutex, and restores the previous handler on destruction.
 * The list and the mutex are function statics shared by all instances, so the constructor clears
 * whatever an earlier instance left behind before it installs the handler.
 */
#pragma once

// Collects the lines written to Qt's debug stream while it lives.

#include <QtGlobal>
#include <QString>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

class DebugLog {
public:
    DebugLog()
    {
        clear();
        previous_ = qInstallMessageHandler(&DebugLog::take);
    }
    ~DebugLog() { qInstallMessageHandler(previous_); }
    DebugLog(const DebugLog&) = delete;
    DebugLog& operator=(const DebugLog&) = delete;

    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> lock(mutex());
        return taken();
    }

    size_t count(const std::string& line) const
    {
        const std::vector<std::string> all = lines();
        // Counts only exact whole-line matches, on a copy of the lines taken under the lock.
        return static_cast<size_t>(std::count(all.begin(), all.end(), line));
    }

    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex());
        taken().clear();
    }

private:
    static void take(QtMsgType, const QMessageLogContext&, const QString& message)
    {
        std::lock_guard<std::mutex> lock(mutex());
        taken().push_back(message.toStdString());
    }
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& taken()
    {
        static std::vector<std::string> all;
        return all;
    }

    QtMessageHandler previous_ = nullptr;
};
