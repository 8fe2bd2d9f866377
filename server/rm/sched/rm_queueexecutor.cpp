/*
 * Drives a queue's allocation passes from a thread of its own: Run repeats RunPass, counts the
 * pass and waits on m_actQueueCnt until the queue is disabled, and the destructor reports the end
 * to the queue. The queue must outlive this object, which holds only a reference to it.
 */
#include "rm_queueexecutor.h"

#include "rm_queue.h"

rm_QueueExecutor::rm_QueueExecutor(rm_Queue& a_queue, uint32_t a_timeout)
    : cmn_Thread(nullptr, PRIO_NORM), m_queue(a_queue), m_reactivationTimeout(a_timeout) {
    log_FUNC_CLS_m(rm_QueueExecutor, rm_QueueExecutor);
    log_DBG_m(dbg_LOW, "Resource Allocation Queue Thread started");
}

rm_QueueExecutor::~rm_QueueExecutor() {
    log_FUNC_CLS_m(rm_QueueExecutor, ~rm_QueueExecutor);
    log_DBG_m(dbg_LOW, "Resource Allocation Queue Thread ended");
    m_queue.ExecutorEnded();
}

void rm_QueueExecutor::Run(void*) {
    log_FUNC_CLS_m(rm_QueueExecutor, Run);
    while (!m_queue.m_disable) {
        // The only allocating thread must survive whatever one pass raises.
        try {
            m_queue.RunPass();
        } catch (const zyn_BaseException& e) {
            log_ERR_m(log_ERROR, e);
        } catch (const std::exception& e) {
            log_ERR_m(log_ERROR, "Allocation pass failed: " << e.what());
        } catch (...) {
            log_ERR_m(log_ERROR, "Allocation pass failed with an unknown exception.");
        }
        // Failed passes count too, since the handlers above fall through to here.
        ++m_queue.m_passes;
        m_queue.m_actQueueCnt.WaitAccessed(m_reactivationTimeout);
        m_queue.m_actQueueCnt.Reset();
    }
    log_DBG_m(dbg_LOW, "QUEUE DISABLED, WILL END THREAD NOW!!!");
}
