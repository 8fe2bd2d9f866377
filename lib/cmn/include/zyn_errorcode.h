/*
 * Numbers failures in blocks by area, so that a failure can be logged and compared as a plain int.
 * zyn_BaseException keeps the int and casts it back to this enum in GetError; the fixed underlying
 * type int makes that cast valid even for a number that has no enumerator. System error numbers
 * share the low range: a zyn_SysError for EINTR carries 4 on Linux and compares equal to
 * ie_INVALID_ARG, so the class of an exception must be known before its code is interpreted.
 */
#pragma once

// Error codes of the own exceptions. A zyn_SysError carries the system error number instead.
enum zyn_ErrorCode_e : int
{
    ie_NO_ERROR = 0,
    ie_INVALID_ARG = 4,
    ie_DATA_CORRUPTION = 5,
    ie_NYI = 6,
    ie_ARGUMENT_MISSING = 8,
    ie_IMPOSSIBLE = 9,
    ie_NULLPTR = 15,
    ie_STD_EXCEPTION = 18,
    ie_ABORT = 19,
    ie_NOT_SUPPORTED = 20,
    ie_TIMEOUT = 21,
    ie_PRECONDITION = 22,
    ie_JOBS_RUNNING = 24,
    ie_FATAL_ERROR = 999,

    ie_RMDB_ERROR = 1000,
    ie_RMDB_NOTFOUND = 1004,
    ie_RM_ALLOC_DISKBUFF = 1010,
    ie_RMDB_NL_CHKSUM_FAIL = 1011,

    ie_PARSER_ERROR = 3000,
    ie_NO_SUBGROUP = 3002,

    ie_IPC_RESOLVE = 6002,
    ie_IPC_ORB_EXCEPTION = 6004,
    ie_IPC_SHMEM = 6010,
    ie_IPC_SEMAPHORE = 6011,
    ie_IPC_FATAL = 6999,

    ie_DF_INV_BLK = 7002,
    ie_DF_INVBLKCOOKIE = 7007,
    ie_DF_DIRTY_BLK = 7017,

    ie_NOJOBTYPE = 9000,
    ie_NO_RESOURCE_FOUND = 9001,
    ie_PARTSTATNF = 9003,
    ie_RELEASEERR = 9004,
    ie_JOBNOTFOUND = 9005,
    ie_INVALID_TBL_SIZE = 9006,
    ie_RESOURCE_OFFLINE = 9008,

    ie_JOB_FAILED = 10004,
    ie_NOT_RUNNING = 10009,

    ie_MEDIUM_BLANK = 11001,
    ie_MEDIUM_EOD = 11002,
    ie_MEDIUM_EOM = 11003,
    ie_MEDIUM_FILEMARK = 11004,
    ie_MEDIUM_OVERFLOW = 11005,
    ie_MEDIUM_PROTECTED = 11006,
    // An alias with the same value, 11006: a comparison matches under either name, but a switch
    // with a case for both does not compile. The same holds for ie_SCSI_MEDERR and ie_SCSI_HWERR
    // below.
    ie_SCSI_PROTECTED = ie_MEDIUM_PROTECTED,
    ie_MEDIUM_ILENGTH = 11007,
    ie_MEDIUM_MEDERR = 11008,
    ie_SCSI_MEDERR = ie_MEDIUM_MEDERR,
    ie_MEDIUM_HWERR = 11009,
    ie_SCSI_HWERR = ie_MEDIUM_HWERR,
    ie_MEDIUM_LBA_RANGE = 11010,
    ie_MEDIUM_CANNOT_UNLOCK = 11012,

    ie_SCSI_NOT_READY = 12011,
    ie_SCSI_UNIT_ATT = 12014,
    ie_SCSI_NO_MEDIUM = 12023,
    ie_SCSI_LOW_SPARES = 12028,
    ie_SCSI_NO_SPARES = 12029,
    ie_SCSI_NO_NL_KEY_USED = 12030,
    ie_SCSI_NO_NL_KEY_NEEDED = 12031,
    ie_SCSI_NO_NL_WRONG_KEY = 12032,
    ie_SCSI_SECURITY_FAULT = 12033,
    ie_SCSI_OPEN = 12051,
    ie_SCSI_HOST = 12054,
    ie_SCSI_IE_OPEN = 12056,
    ie_SCSI_RESERVATION_CONFLICT = 12057,

    ie_BEA_INVPOS = 14000,
    ie_BEA_INVVOLFMT = 14001,
    ie_BEA_INVVOLID = 14002,
    ie_BEA_INVDEVTYPE = 14003,
    ie_BEA_MICSIZE = 14010,
    ie_BEA_MICCONTENTS = 14011,
    ie_BEA_INIT = 14012,
    ie_BEA_FORMAT = 14013,
    ie_BEA_WORM = 14015,
    ie_BEA_FRI = 14016,
    ie_BEA_INVVOLUDOID = 14017,
    ie_BEA_HWERR = 14018,
    ie_BEA_MEDERR = 14019,
    ie_BEA_FRIBUF = 14020,
    ie_BEA_TERM_EOM = 14021,
    ie_BEA_VOLUPDATE = 14022,
    ie_BEA_DBUF_ERR = 14023,
    ie_BEA_MEDCACHE_ERR = 14024,

    ie_LA_OPERATION = 15007,

    ie_CLOUD_FATAL_ERROR = 19000
};

// Symbolic name of a code ("ie_MEDIUM_EOM"), or "" for a code without a name.
const char* zyn_ErrorCodeName(int a_code);
