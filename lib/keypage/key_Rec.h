#pragma once
// One record of a key file (a 32-byte key or a shred date, by record index) and the base64 text
// form of keys.

#include <cstdint>
#include <ctime>
#include <ostream>
#include <string>

#include "fio_relfile.h"

union key_value_t
{
    unsigned char m_key[32];
    time_t m_shredDate;
};

class fsc_Key : public fio_Vector
{
public:
    static const char* const s_className;
    static const std::string base64_chars;

    // The value starts as 32 zero bytes.
    fsc_Key(fio_RelFileTrans& a_keyRF, zyn_RecordIDX_t a_fileID);
    fsc_Key(fio_RelFileTrans& a_keyRF, zyn_RecordIDX_t a_fileID, key_value_t& a_Rec);
    ~fsc_Key() override;

    // Stages the 32-byte value in a_trans; a key file whose records are not 32 bytes long is
    // refused (zyn_Error 4) and nothing is staged.
    virtual void Write2DB(fio_Transaction& a_trans);
    // "   fileID    = <index>", no line end; never the value.
    virtual void Dump(std::ostream& a_os);

    zyn_RecordIDX_t GetFileID() const { return m_fileID; }
    const key_value_t& GetValue() const { return m_Rec; }

    static std::string base64_encode(const unsigned char* a_bytes, uint32_t a_len);
    // Writes the decoded bytes from a_result on: 3 per 4 characters before the first "=" or the
    // first character outside the alphabet, 1 or 2 for a short last group. The caller sizes the
    // buffer from the text's length.
    static void base64_decode(const std::string& a_encoded, unsigned char* a_result);
    static bool is_base64(unsigned char a_c);

private:
    zyn_RecordIDX_t m_fileID;
    uint32_t m_recordSize; // of the key file
    key_value_t m_Rec;
};

std::ostream& operator<<(std::ostream& a_os, fsc_Key& a_nsElem);
