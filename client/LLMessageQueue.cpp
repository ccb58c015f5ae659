/*
 * Keeps outgoing frames first in, first out; Dequeue hands a frame's block to the caller, and the
 * destructor frees blocks still queued.
 */
#include "LLMessageQueue.h"

LLMessageQueue::~LLMessageQueue()
{
    for (MessageStruct& message : m_Messages)
        delete[] message.data;
}

void LLMessageQueue::Enqueue(const MessageStruct& message)
{
    m_Messages.push_back(message);
}

bool LLMessageQueue::Dequeue(MessageStruct& message)
{
    if (m_Messages.empty())
        return false;
    message = m_Messages.front();
    m_Messages.pop_front();
    return true;
}
