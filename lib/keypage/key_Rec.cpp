/*
 * Holds one 32-byte value of a key file, stages it for writing inside a transaction, and converts
 * keys to and from base64 text. The value is copied in at construction, goes out through the
 * caller's transaction in Write2DB, and is wiped in the destructor. Trace output passes through
 * operator<< and Dump, which print the record index and not the value.
 */
#include "key_Rec.h"

#include <openssl/crypto.h>

#include <cstring>
#include <sstream>

#include "cmn.h"
#include "cmn_base64.h"

const char* const fsc_Key::s_className = "fsc_Key";
const std::string fsc_Key::base64_chars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

fsc_Key::fsc_Key(fio_RelFileTrans& a_keyRF, zyn_RecordIDX_t a_fileID)
    : fio_Vector(a_keyRF, 1, a_fileID, false), m_fileID(a_fileID),
      m_recordSize(a_keyRF.RecordSize())
{
    log_FUNC_CLS_m(fsc_Key, fsc_Key);
    // Clearing the whole union matters: m_shredDate may cover fewer than the 32 bytes that are
    // written.
    std::memset(&m_Rec, 0, sizeof(m_Rec));
}

fsc_Key::fsc_Key(fio_RelFileTrans& a_keyRF, zyn_RecordIDX_t a_fileID, key_value_t& a_Rec)
    : fio_Vector(a_keyRF, 1, a_fileID, false), m_fileID(a_fileID),
      m_recordSize(a_keyRF.RecordSize())
{
    log_FUNC_CLS_m(fsc_Key, fsc_Key);
    std::memcpy(&m_Rec, &a_Rec, sizeof(m_Rec));
}

fsc_Key::~fsc_Key()
{
    // OPENSSL_cleanse is not optimised away, as a plain memset of a dying object may be.
    OPENSSL_cleanse(&m_Rec, sizeof(m_Rec));
}

void fsc_Key::Write2DB(fio_Transaction& a_trans)
{
    log_FUNC_CLS_m(fsc_Key, Write2DB);
    // The library writes one whole record from m_Rec: any other size reads past it.
    if (m_recordSize != sizeof(m_Rec))
    {
        throw zyn_Error(ie_INVALID_ARG, "Key file records are " + std::to_string(m_recordSize) +
                                            " bytes; a key record needs " +
                                            std::to_string(sizeof(m_Rec)) + ".");
    }
    fio_Vector::Write2DB(&m_Rec, a_trans);
    log_DBG_m(dbg_DETAIL, "fsc_Key::Write2DB fileID = " << m_fileID << " \n" << *this);
}

void fsc_Key::Dump(std::ostream& a_os)
{
    log_FUNC_CLS_m(fsc_Key, Dump);
    a_os << "   fileID    = " << m_fileID;
}

std::ostream& operator<<(std::ostream& a_os, fsc_Key& a_nsElem)
{
    std::ostringstream s;
    a_nsElem.Dump(s);
    return a_os << s.str();
}

std::string fsc_Key::base64_encode(const unsigned char* a_bytes, uint32_t a_len)
{
    return ::base64_encode(a_bytes, a_len);
}

void fsc_Key::base64_decode(const std::string& a_encoded, unsigned char* a_result)
{
    // Exactly what the characters before the stop decode to: the room the caller provides.
    size_t n = 0;
    // The "=" padding is outside the alphabet and ends the count. The 43 characters before the
    // padding of a 32-byte key give 43 * 6 / 8 = 32 bytes of room.
    while (n < a_encoded.size() && is_base64(static_cast<unsigned char>(a_encoded[n])))
    {
        ++n;
    }
    ::base64_decode(a_encoded, a_result, n * 6 / 8);
}

bool fsc_Key::is_base64(unsigned char a_c)
{
    return (a_c >= 'A' && a_c <= 'Z') || (a_c >= 'a' && a_c <= 'z') || (a_c >= '0' && a_c <= '9') ||
           a_c == '+' || a_c == '/';
}
