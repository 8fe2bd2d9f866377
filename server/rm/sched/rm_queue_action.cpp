// The operator-action step of a pass without library agents.
#include "rm_queue.h"

void rm_Queue::GetRequiredAction() {
    log_FUNC_CLS_m(rm_Queue, GetRequiredAction);
    log_DBG_m(dbg_NORM, "No operator action step yet.");
}
