/*
 * Turns short secrets into sealed text with AES-256-GCM and back, under a 32-byte key kept in a
 * file. Constructing an rm_SecretBox loads the key, making the file first if it is missing, and
 * the key stays in memory until the destructor wipes it. Seal fills one buffer with nonce,
 * ciphertext and tag and returns it as prefixed Base64. Open checks the prefix and passes the rest
 * to Decrypt, which OpenEarlier also uses, without associated data. Seal and Open both build that
 * data with PlaceBytes, so a value opens only under the place it was sealed for.
 */
#include "rm_secret.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "rm_dberror.h"

namespace
{

constexpr const char* c_prefix = "enc2:";
// Must equal the length of c_prefix: Open compares this many characters and then cuts them off.
constexpr size_t c_prefixLen = 5;
// Schema versions up to 3 sealed without associated data.
constexpr const char* c_prefixV1 = "enc1:";
constexpr size_t c_prefixLenV1 = 5;
// A 10-byte secret takes 12 + 10 + 16 = 38 bytes, which is 52 Base64 characters, or 57 with the
// prefix.
constexpr size_t c_nonceLen = 12;
constexpr size_t c_tagLen = 16;

std::string SysErr()
{
    return std::strerror(errno);
}

// Closes the descriptor on every way out of the scope, thrown errors included; a negative value
// means there is nothing to close.
struct Fd
{
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
        {
            ::close(fd);
        }
    }
};

struct CtxFree
{
    void operator()(EVP_CIPHER_CTX* a_c) const { EVP_CIPHER_CTX_free(a_c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

std::string Base64(const std::vector<unsigned char>& a_bin)
{
    std::string out(4 * ((a_bin.size() + 2) / 3), '\0');
    // EVP_EncodeBlock also writes a NUL that it does not count; it lands on the string's own
    // terminator.
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), a_bin.data(),
                            static_cast<int>(a_bin.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

bool Unbase64(const std::string& a_text, std::vector<unsigned char>& a_out)
{
    // Base64 comes in groups of four characters, so any other length cannot be a whole value.
    if (a_text.empty() || a_text.size() % 4 != 0)
    {
        return false;
    }
    a_out.assign(a_text.size() / 4 * 3, 0);
    int n = EVP_DecodeBlock(a_out.data(), reinterpret_cast<const unsigned char*>(a_text.data()),
                            static_cast<int>(a_text.size()));
    if (n < 0)
    {
        return false;
    }
    // EVP_DecodeBlock counts padding as zero bytes: the 52 characters made from 38 bytes decode to
    // 39, and the single '=' takes off the extra one.
    size_t pad = 0;
    if (a_text[a_text.size() - 1] == '=')
    {
        ++pad;
        if (a_text[a_text.size() - 2] == '=')
        {
            ++pad;
        }
    }
    a_out.resize(static_cast<size_t>(n) - pad);
    return true;
}

} // namespace

std::string rm_SecretKeyPath(const std::string& a_dbPath)
{
    // A variable that is set but empty counts as not set.
    const char* env = std::getenv("TLX_RMDB_KEYFILE");
    if (env && *env)
    {
        return env;
    }
    size_t slash = a_dbPath.rfind('/');
    // "/data/rm.db" gives "/data/tlx-rm.key" and "rm.db" gives "./tlx-rm.key". For "/rm.db" the
    // part before the slash is empty, so it becomes "/", to which no second slash is added.
    std::string dir = slash == std::string::npos ? std::string(".") : a_dbPath.substr(0, slash);
    if (dir.empty())
    {
        dir = "/";
    }
    return (dir == "/" ? dir : dir + "/") + "tlx-rm.key";
}

rm_SecretBox::rm_SecretBox(const std::string& a_keyPath)
{
    Fd f;
    // O_NOFOLLOW refuses a symbolic link as the last path component. Only a missing file leads to
    // creation; every other failure is raised further down.
    f.fd = ::open(a_keyPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (f.fd < 0 && errno == ENOENT)
    {
        Fd w;
        // O_EXCL lets just one of several starting processes create the file; the others get
        // EEXIST and go on to read that file.
        w.fd =
            ::open(a_keyPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (w.fd >= 0)
        {
            if (RAND_bytes(m_key.data(), static_cast<int>(m_key.size())) != 1)
            {
                ::unlink(a_keyPath.c_str());
                rmdb_RaiseDBError("Cannot make a new key for key file " + a_keyPath);
            }
            // The mode is set again because the umask may have taken bits from the one given to
            // open. The sync comes before anything can be sealed with this key, as values sealed
            // with a lost key could not be opened.
            if (::fchmod(w.fd, 0600) != 0 ||
                ::write(w.fd, m_key.data(), m_key.size()) != static_cast<ssize_t>(m_key.size()) ||
                ::fsync(w.fd) != 0)
            {
                // Taken before unlink, which may change errno.
                std::string err = SysErr();
                ::unlink(a_keyPath.c_str());
                OPENSSL_cleanse(m_key.data(), m_key.size());
                rmdb_RaiseDBError("Cannot write key file " + a_keyPath + ": " + err);
            }
            // The key just written is dropped, so that a new file passes the same checks and the
            // same read as an existing one.
            OPENSSL_cleanse(m_key.data(), m_key.size());
        }
        else if (errno != EEXIST)
        {
            rmdb_RaiseDBError("Cannot create key file " + a_keyPath + ": " + SysErr());
        }
        // Read back what is on disk (ours, or one another process created meanwhile).
        f.fd = ::open(a_keyPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (f.fd < 0)
    {
        rmdb_RaiseDBError("Cannot open key file " + a_keyPath + ": " + SysErr());
    }
    struct stat st
    {
    };
    // Examines the open descriptor rather than the path, so the checks hold for the very file that
    // is read below.
    if (::fstat(f.fd, &st) != 0)
    {
        rmdb_RaiseDBError("Cannot examine key file " + a_keyPath + ": " + SysErr());
    }
    if (!S_ISREG(st.st_mode))
    {
        rmdb_RaiseDBError("Key file " + a_keyPath + " is not a regular file");
    }
    if (st.st_uid != ::geteuid())
    {
        rmdb_RaiseDBError("Key file " + a_keyPath + " is not owned by this user");
    }
    // 077 covers all permission bits of group and others: 0640 leaves 040 and is refused, while
    // 0600 and 0400 leave 0.
    if ((st.st_mode & 077) != 0)
    {
        rmdb_RaiseDBError("Key file " + a_keyPath +
                          " may be read by group or others (mode must be 0600)");
    }
    if (st.st_size != static_cast<off_t>(m_key.size()))
    {
        rmdb_RaiseDBError("Key file " + a_keyPath + " does not hold a 32-byte key");
    }
    // read may deliver fewer bytes than asked, so it is repeated until the key is full; end of
    // file before that is an error.
    size_t got = 0;
    while (got < m_key.size())
    {
        ssize_t n = ::read(f.fd, m_key.data() + got, m_key.size() - got);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n <= 0)
        {
            // The destructor does not run when the constructor throws, so a partly read key is
            // wiped here.
            OPENSSL_cleanse(m_key.data(), m_key.size());
            rmdb_RaiseDBError("Cannot read key file " + a_keyPath);
        }
        got += static_cast<size_t>(n);
    }
}

rm_SecretBox::~rm_SecretBox()
{
    // Unlike a plain memset, this call is not optimised away as a write to dying memory.
    OPENSSL_cleanse(m_key.data(), m_key.size());
}

namespace
{

// The associated data of a sealed value: where it is kept.
std::string PlaceBytes(const rm_SecretPlace& a_place)
{
    std::string aad = "tlx-rm secret";
    for (const std::string& part :
         {std::string(a_place.table), std::string(a_place.column), a_place.row})
    {
        // The NUL before each part keeps table "ab", column "c" apart from table "a", column "bc".
        // Any change to these bytes or their order makes values already sealed fail to open.
        aad += '\0';
        aad += part;
    }
    return aad;
}

} // namespace

std::string rm_SecretBox::Seal(const std::string& a_plain, const rm_SecretPlace& a_place) const
{
    const char* field = a_place.column;
    if (a_plain.empty())
    {
        return a_plain;
    }
    // At the limit, 3000 bytes become 3028 with nonce and tag, then 4040 in Base64 and 4045 with
    // the prefix, which is below rm_MAX_TEXT (4096).
    if (a_plain.size() > rm_MAX_SECRET)
    {
        rmdb_RaiseDBError(std::string("Text for ") + field +
                          " is too long: " + std::to_string(a_plain.size()) + " bytes, at most " +
                          std::to_string(rm_MAX_SECRET) + " allowed");
    }
    if (a_plain.find('\0') != std::string::npos)
    {
        rmdb_RaiseDBError(std::string("Text for ") + field + " contains a NUL character");
    }
    const std::string aad = PlaceBytes(a_place);
    std::vector<unsigned char> buf(c_nonceLen + a_plain.size() + c_tagLen);
    // GCM must not see the same nonce twice under one key, so each call draws a new one; sealing
    // the same text again therefore gives a different result.
    if (RAND_bytes(buf.data(), static_cast<int>(c_nonceLen)) != 1)
    {
        rmdb_RaiseDBError(std::string("Cannot seal ") + field + ": no random nonce");
    }
    Ctx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    // The order matters: cipher, nonce length, key and nonce, associated data (null output), text,
    // final, tag. GCM output is as long as its input and the final call adds no bytes, so the tag
    // goes directly behind the ciphertext.
    bool ok = ctx &&
              EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(c_nonceLen),
                                  nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, m_key.data(), buf.data()) == 1 &&
              EVP_EncryptUpdate(ctx.get(), nullptr, &len,
                                reinterpret_cast<const unsigned char*>(aad.data()),
                                static_cast<int>(aad.size())) == 1 &&
              EVP_EncryptUpdate(ctx.get(), buf.data() + c_nonceLen, &len,
                                reinterpret_cast<const unsigned char*>(a_plain.data()),
                                static_cast<int>(a_plain.size())) == 1 &&
              static_cast<size_t>(len) == a_plain.size() &&
              EVP_EncryptFinal_ex(ctx.get(), buf.data() + c_nonceLen + a_plain.size(), &len) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(c_tagLen),
                                  buf.data() + c_nonceLen + a_plain.size()) == 1;
    if (!ok)
    {
        OPENSSL_cleanse(buf.data(), buf.size());
        rmdb_RaiseDBError(std::string("Cannot seal ") + field);
    }
    return c_prefix + Base64(buf);
}

// A null a_aad stands for the form without associated data; a_field only names the value in
// errors.
std::string rm_SecretBox::Decrypt(const std::string& a_body, const std::string* a_aad,
                                  const char* a_field) const
{
    std::vector<unsigned char> bin;
    // Anything shorter than 12 + 16 = 28 bytes has no room for nonce and tag; the check also keeps
    // the subtraction below from wrapping.
    if (!Unbase64(a_body, bin) || bin.size() < c_nonceLen + c_tagLen)
    {
        rmdb_RaiseDBError(std::string("Stored ") + a_field + " is damaged (not a sealed value)");
    }
    size_t n = bin.size() - c_nonceLen - c_tagLen;
    std::string plain(n, '\0');
    Ctx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    std::vector<unsigned char> tag(bin.end() - static_cast<long>(c_tagLen), bin.end());
    // The tag has to be set before the final call, which is where it is compared; until that
    // succeeds, the bytes in plain are unverified.
    bool ok = ctx &&
              EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(c_nonceLen),
                                  nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, m_key.data(), bin.data()) == 1 &&
              (a_aad == nullptr ||
               EVP_DecryptUpdate(ctx.get(), nullptr, &len,
                                 reinterpret_cast<const unsigned char*>(a_aad->data()),
                                 static_cast<int>(a_aad->size())) == 1) &&
              EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                                bin.data() + c_nonceLen, static_cast<int>(n)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(c_tagLen),
                                  tag.data()) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len,
                                  &len) == 1;
    if (!ok)
    {
        // Decryption writes its output before the tag is checked, so the rejected text is wiped.
        OPENSSL_cleanse(plain.data(), plain.size());
        rmdb_RaiseDBError(
            std::string("Stored ") + a_field +
            " failed authentication (damaged, sealed with another key or for another place)");
    }
    return plain;
}

std::string rm_SecretBox::Open(const std::string& a_stored, const rm_SecretPlace& a_place) const
{
    if (a_stored.empty())
    {
        return a_stored;
    }
    if (a_stored.compare(0, c_prefixLen, c_prefix) != 0)
    {
        // Clear text, or the older form without its place: both are written only by hand.
        rmdb_RaiseDBError(
            std::string("Stored ") + a_place.column + " of " + a_place.table +
            " is not sealed for its place (clear text or an older form); set it again");
    }
    const std::string aad = PlaceBytes(a_place);
    return Decrypt(a_stored.substr(c_prefixLen), &aad, a_place.column);
}

std::string rm_SecretBox::OpenEarlier(const std::string& a_stored, const char* a_field) const
{
    // Text without this prefix, empty text included, is returned unchanged, so the caller cannot
    // tell from the result which form was stored.
    if (a_stored.compare(0, c_prefixLenV1, c_prefixV1) != 0)
    {
        return a_stored;
    }
    return Decrypt(a_stored.substr(c_prefixLenV1), nullptr, a_field);
}
