// Media-lock key derivation of a partition status. No password, work area, block or key byte
// reaches any trace; the only debug lines are the three fixed texts.
#include <openssl/crypto.h>

#include <cctype>
#include <cstring>

#include "cfg_records.h"
#include "cmn.h"
#include "cmn_Nemlock.h"
#include "pf_file.h"
#include "rm_partitionstatus.h"
#include "rm_schedhost.h"

namespace
{

constexpr unsigned c_keyLen = 16;
// Four input bytes fold into one packed byte, so 64 characters fill exactly the 16 bytes of a key
// block.
constexpr unsigned c_inputLen = 64;

// Clears the work areas when the derivation ends, also by an exception.
struct rm_NlWork
{
    unsigned char input[c_inputLen];
    unsigned char sys[c_keyLen];
    unsigned char arch[c_keyLen];
    unsigned char key[c_keyLen];
    unsigned char sysRow[c_keyLen];
    unsigned char archRow[c_keyLen];
    char scrambler[6];
    // OPENSSL_cleanse is not optimised away, as a plain memset on a dying object may be. Wiping
    // the whole object is possible because it holds nothing but plain arrays.
    ~rm_NlWork() { OPENSSL_cleanse(this, sizeof(*this)); }
};

// Gives 0 to 15 for a hex digit of either case and -1 for any other character, which TakeSettings
// turns into an error.
int HexValue(char a_c)
{
    if (a_c >= '0' && a_c <= '9')
        return a_c - '0';
    if (a_c >= 'a' && a_c <= 'f')
        return a_c - 'a' + 10;
    if (a_c >= 'A' && a_c <= 'F')
        return a_c - 'A' + 10;
    return -1;
}

[[noreturn]] void RaiseBadSetting(const char* a_name)
{
    // The value is a secret of the derivation: only its name is given.
    throw zyn_Error(ie_PARSER_ERROR, std::string("Invalid media_lock setting ") + a_name +
                                         " in the system configuration.");
}

// The scrambler key (5 lower-case letters) and the mixing table (64 hex digits) of the settings.
void TakeSettings(const cfg_Server& a_cfg, rm_NlWork& a_w)
{
    const std::string& key = a_cfg.nemlockScramblerKey;
    if (key.size() != 5)
        RaiseBadSetting("scrambler_key");
    for (size_t i = 0; i < key.size(); ++i)
    {
        if (key[i] < 'a' || key[i] > 'z')
            RaiseBadSetting("scrambler_key");
        a_w.scrambler[i] = key[i];
    }
    a_w.scrambler[5] = '\0';
    const std::string& table = a_cfg.nemlockMixTable;
    // 64 digits make 32 bytes: the first 16 fill sysRow, the rest archRow.
    if (table.size() != 4 * c_keyLen)
        RaiseBadSetting("mix_table");
    for (unsigned i = 0; i < 2 * c_keyLen; ++i)
    {
        const int hi = HexValue(table[2 * i]);
        const int lo = HexValue(table[2 * i + 1]);
        if (hi < 0 || lo < 0)
            RaiseBadSetting("mix_table");
        unsigned char* row = i < c_keyLen ? a_w.sysRow : a_w.archRow;
        // With i = 17, digits 34 and 35 go to archRow[1]; "a3" there gives 10 * 16 + 3 = 163.
        row[i % c_keyLen] = static_cast<unsigned char>(hi * 16 + lo);
    }
}

void CheckLength(const std::string& a_pwd, const char* a_which)
{
    if (a_pwd.size() > rm_PartitionStatus::s_maxNemLockPwd)
    {
        throw zyn_Error(ie_INVALID_ARG, std::string(a_which) +
                                            " media-lock password is longer than 64 characters.");
    }
}

} // namespace

// Subtracts a repeating key letter (A or a is 0, Z or z is 25) from each byte and adds every four
// results into one output byte, modulo 256. With key "bc", "abcd" becomes 96, 96, 98, 98, whose
// sum 388 is stored as 132. Output bytes beyond the last group stay as they were.
void rm_PartitionStatus::decryptAndPackPassword(const unsigned char* a_cypher,
                                                unsigned char* a_plain, const char* a_key,
                                                unsigned a_length)
{
    const size_t keyLen = std::strlen(a_key);
    // An empty key would make i % keyLen a division by zero.
    if (keyLen == 0 || a_length > c_inputLen)
    {
        throw zyn_InternalError(ie_INVALID_ARG, "Password scrambler called with a bad length");
    }
    for (unsigned i = 0; i < a_length; ++i)
    {
        const int shift = std::toupper(static_cast<unsigned char>(a_key[i % keyLen])) - 'A';
        const auto t = static_cast<unsigned char>(a_cypher[i] - shift);
        // The first byte of each group overwrites the output, so the spaces the caller put there
        // do not enter the sum.
        a_plain[i / 4] = (i % 4 == 0) ? t : static_cast<unsigned char>(a_plain[i / 4] + t);
    }
}

uint32_t rm_PartitionStatus::genNemlockKey()
{
    log_FUNC_CLS_m(rm_PartitionStatus, genNemlockKey);
    if (m_iRMi == nullptr)
    {
        throw zyn_InternalError(ie_NULLPTR, "Partition status without a host for its key");
    }
    pf_File file;
    // The configuration is read again on each call, so changed settings count from the next
    // derivation.
    file.Parse(g_cmn.dirs.cfgSys + "latest");
    const cfg_Server cfg(file);
    const std::string& sysPwd = cfg.nemlockPasswd;

    cmn_nlInfo_t entry;
    entry.partName = m_partName;
    entry.password = m_nemLockPwd;
    // These two values together mark a resync status, which skips the checksum check further down.
    const bool resync = m_maxDrives == 255 && m_partitionPriority == 255;
    // A resync status's record carries a UUID of its own: freshly generated, or the one of the
    // keyless entry it replaces.
    entry.partID = m_part.partUUID;
    entry.archEnable = m_nemLockEnabled;
    entry.systEnable = cfg.nemlockEnable;

    // Without both passwords there is no key: the host still gets the entry, with a zeroed key and
    // keyIsSet false, and the result is 0. The lengths and scrambler settings are not looked at on
    // this path.
    if (sysPwd.empty() || m_nemLockPwd.empty())
    {
        log_DBG_m(dbg_DETAIL, "One or both of the passwords is/are not set");
        m_nemLockKeySet = false;
        entry.keyIsSet = false;
        std::memset(entry.nlKey, 0, sizeof(entry.nlKey));
        m_iRMi->UpdateNemlockKey(entry);
        return 0;
    }
    // Both lengths must be checked before the memcpy calls, since w.input has room for 64 bytes
    // only.
    CheckLength(sysPwd, "The system");
    CheckLength(m_nemLockPwd, "The partition");
    rm_NlWork w;
    TakeSettings(cfg, w);

    log_DBG_m(dbg_DETAIL, "Both of the passwords are set");
    // A short password fills only part of its block and the rest must be spaces: 10 characters
    // pack into bytes 0 to 2, leaving 3 to 15 blank.
    std::memset(w.sys, ' ', sizeof(w.sys));
    std::memset(w.arch, ' ', sizeof(w.arch));
    std::memset(w.input, ' ', sizeof(w.input));
    std::memcpy(w.input, sysPwd.data(), sysPwd.size());
    decryptAndPackPassword(w.input, w.sys, w.scrambler, static_cast<unsigned>(sysPwd.size()));
    std::memcpy(w.input, m_nemLockPwd.data(), m_nemLockPwd.size());
    decryptAndPackPassword(w.input, w.arch, w.scrambler,
                           static_cast<unsigned>(m_nemLockPwd.size()));
    // Right-align the archive block: its first la bytes go to its end, spaces before them.
    const unsigned la = static_cast<unsigned>(std::min<size_t>(m_nemLockPwd.size(), c_keyLen));
    // The shift uses the password's length, not its packed length. For 10 characters, bytes 0 to 9
    // (3 packed, 7 spaces) move to 6 to 15 and 0 to 5 become spaces; from 16 characters on nothing
    // moves. The ranges overlap when la exceeds 8, hence memmove.
    std::memmove(w.arch + (c_keyLen - la), w.arch, la);
    std::memset(w.arch, ' ', c_keyLen - la);

    log_DBG_m(dbg_DETAIL, "Generating the key");
    uint32_t checksum = 0;
    for (unsigned i = 0; i < c_keyLen; ++i)
    {
        w.sys[i] ^= w.sysRow[i];
        w.arch[i] ^= w.archRow[i];
        // The sum wraps modulo 256, while checksum adds the wrapped bytes in 32 bits and is at
        // most 16 * 255 = 4080.
        w.key[i] = static_cast<unsigned char>(w.sys[i] + w.arch[i]);
        checksum += w.key[i];
    }
    m_nemLockKeySet = true;
    std::memcpy(m_nemLockPartitionKey, w.key, c_keyLen);
    std::memcpy(entry.nlKey, w.key, c_keyLen);
    if (!resync)
    {
        // Comes before UpdateNemlockKey, so an exception from this check keeps the new key from
        // being handed on.
        m_iRMi->CheckNemlockChecksum(checksum, m_part.partUUID.ToString());
    }
    entry.keyIsSet = true;
    m_iRMi->UpdateNemlockKey(entry);
    OPENSSL_cleanse(entry.nlKey, sizeof(entry.nlKey));
    return checksum;
}
