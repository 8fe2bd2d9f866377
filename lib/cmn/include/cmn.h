#pragma once

// The common library: settings, logging, own exceptions, threads, files and helpers.
#include "cmn_base64.h"
#include "cmn_file.h"
#include "cmn_global.h"
#include "cmn_media.h"
#include "cmn_path.h"
#include "cmn_posix_ipc.h"
#include "cmn_thread.h"
#include "cmn_util.h"
#include "log.h"
#include "zyn_errorcode.h"
#include "zyn_exception.h"
#include "zyn_modversion.h"
