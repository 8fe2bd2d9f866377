#pragma once
// The one thread that allocates: a pass at start, then on every activation, else every
// m_reactivationTimeout seconds, until the queue is disabled.

#include <cstdint>

#include "cmn.h"

class rm_Queue;

class rm_QueueExecutor : public cmn_Thread
{
public:
    rm_QueueExecutor(rm_Queue& a_queue, uint32_t a_timeout);
    // Runs when the detached thread ends; tells the queue.
    ~rm_QueueExecutor() override;

protected:
    void Run(void* a_arg) override;

private:
    rm_Queue& m_queue;
    uint32_t m_reactivationTimeout;
};
