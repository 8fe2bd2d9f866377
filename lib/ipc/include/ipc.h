#pragma once

// The IPC library: broker, naming, servant base, exception conversion, record printers.
#include "i_component_impl.h"
#include "ipc_convert.h"
#include "ipc_corba.h"
#include "ipc_log.h"
