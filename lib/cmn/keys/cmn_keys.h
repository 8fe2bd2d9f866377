#pragma once

#include <string>

// Archive-key helpers. Both fetch the master key themselves: the wrapper key that the management
// daemon of this host hands out (i_ManagementInterface::GetWrapperKey, first 32 octets). Neither
// waits for the daemon, and no key byte reaches a log.

// Unwraps a wrapped archive key: base64 of 8 salt bytes followed by the df_Encrypt output for the
// 32 key bytes under the wrapper key. Writes at most 32 bytes to a_key and the unwrapped length to
// a_len; false when the text, the master key or the cipher fails.
bool cmn_DecryptKey(const std::string& a_wrapped, unsigned char* a_key, int& a_len);

// The partition's 32-byte compound key: HMAC-SHA256 under the master key of the 32 archive-key
// bytes. False when the master key is missing or shorter than 32 octets, or the archive key is
// missing (all zero).
bool cmn_CreateCompoundKey(const unsigned char* a_archiveKey, unsigned char* a_compoundKey);
