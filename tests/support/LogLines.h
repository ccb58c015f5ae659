/*
 * Registers itself as the callback of the calling thread's ACE log object and turns callbacks on,
 * appending each record's message text with no separator. The destructor turns callbacks off
 * before it unregisters.
 */
#pragma once

#include <ace/Log_Msg.h>
#include <ace/Log_Msg_Callback.h>
#include <ace/Log_Record.h>

#include <string>

// The lines the ACE log receives on the thread that creates it.
class LogLines : public ACE_Log_Msg_Callback {
public:
    LogLines()
    {
        ACE_LOG_MSG->msg_callback(this);
        ACE_LOG_MSG->set_flags(ACE_Log_Msg::MSG_CALLBACK);
    }
    ~LogLines() override
    {
        ACE_LOG_MSG->clr_flags(ACE_Log_Msg::MSG_CALLBACK);
        ACE_LOG_MSG->msg_callback(nullptr);
    }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    void log(ACE_Log_Record& record) override { text_ += record.msg_data(); }
    const std::string& Text() const { return text_; }

private:
    std::string text_;
};
