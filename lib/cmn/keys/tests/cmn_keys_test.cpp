// Unwrapping and compound keys against a scripted management daemon on a real naming service.
#include <gtest/gtest.h>

#include <algorithm>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "cmn_keys.h"
#include "df_encrypt.h"
#include "ipc.h"
#include "peer_mif.h"
#include "tlx_naming_fixture.h"

namespace
{

// 32 consecutive values, so different starts give different keys: Bytes(100) holds 100 to 131.
std::vector<unsigned char> Bytes(unsigned char a_start)
{
    std::vector<unsigned char> b(32);
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<unsigned char>(a_start + i);
    return b;
}

// The wrap as the resource manager does it: salt, then the cipher output, as base64.
std::string Wrap(const std::vector<unsigned char>& a_wrapper,
                 const std::vector<unsigned char>& a_key)
{
    // 8 salt bytes plus 48 of cipher output: padding extends the 32 key bytes by a whole 16-byte
    // block.
    unsigned char work[56];
    RAND_bytes(work, 8);
    df_Encrypt c;
    // The last argument 1 encrypts; cmn_DecryptKey passes 0 with the same salt and key.
    c.ResetCipher(work, a_wrapper.data(), 32, 1);
    int len = 48;
    c.UpdateCipher(work + 8, len, a_key.data(), 32);
    int fin = 48 - len;
    c.FinalizeCipher(work + 8 + len, fin);
    return base64_encode(work, static_cast<size_t>(8 + len + fin));
}

// Registers a fresh scripted daemon under this host's name for each test, so that FetchMasterKey
// finds it through the normal lookup.
class Keys : public tlx_NamingFixture
{
public:
    static void SetUpTestSuite()
    {
        tlx_NamingFixture::SetUpTestSuite();
        // Without an ORB from the base fixture there is nothing to attach to, so Init is skipped.
        if (!CORBA::is_nil(Orb()))
            ipc_Corba::Init(false, true, 0, nullptr);
    }
    static void TearDownTestSuite()
    {
        // Detaches before the base fixture takes its environment down, the reverse of the setup
        // order.
        ipc_Corba::Detach();
        tlx_NamingFixture::TearDownTestSuite();
    }

protected:
    void SetUp() override
    {
        tlx_NamingFixture::SetUp();
        m_mif = new peer_MIF_i(m_script);
        m_id = RootPoa()->activate_object(m_mif);
        // activate_object took its own reference, so dropping the creator's leaves the POA as
        // owner. m_mif stays usable until TearDown deactivates the object.
        m_mif->_remove_ref();
        CORBA::Object_var ref = m_mif->_this();
        ipc_Corba::Register(ipc_Corba::PathMIF(g_cmn.si.hostName), ref);
    }
    void TearDown() override
    {
        // The name goes first, so that no lookup finds a deactivated object. After UnwrapFailures
        // this is the second Unregister for the name.
        ipc_Corba::Unregister(ipc_Corba::PathMIF(g_cmn.si.hostName));
        RootPoa()->deactivate_object(m_id);
    }

    peer_Script m_script;
    peer_MIF_i* m_mif = nullptr;
    PortableServer::ObjectId_var m_id;
};

} // namespace

TEST_F(Keys, UnwrapIsTheExactInverseOfTheWrap)
{
    const auto wrapper = Bytes(100);
    m_mif->SetWrapperKey(wrapper);
    const auto key = Bytes(1);
    const std::string w1 = Wrap(wrapper, key), w2 = Wrap(wrapper, key);
    // Ten base64 characters cover 60 bits, which lie within the 64-bit salt, so this compares
    // salts only and not cipher output.
    EXPECT_NE(w1.substr(0, 10), w2.substr(0, 10)); // a new salt each time
    for (const std::string& w : {w1, w2})
    {
        unsigned char out[32] = {0};
        int len = 0;
        ASSERT_TRUE(cmn_DecryptKey(w, out, len));
        EXPECT_EQ(len, 32);
        EXPECT_EQ(0, memcmp(out, key.data(), 32));
    }
    // One fetch for each unwrap: the master key is not cached between calls.
    EXPECT_EQ(m_script.Count("GetWrapperKey"), 2u);
}

TEST_F(Keys, UnwrapFailures)
{
    // Collects the expected error lines instead of letting them reach the error stream's file.
    log_ErrorCapture quiet;
    const auto wrapper = Bytes(100);
    const std::string good = Wrap(wrapper, Bytes(1));
    unsigned char out[32];
    int len = -1;
    struct Case
    {
        const char* name;
        std::string text;
        peer_MIF_i::KeyAnswer key;
    };
    // Each row breaks one thing. "QUJD" decodes to 3 bytes, below the minimum of salt plus one
    // block, and fails before the key is requested; the 16-byte wrapper key fails the 32-byte
    // check in FetchMasterKey.
    const Case cases[] = {
        {"short text", "QUJD", wrapper},
        {"other wrapper key", good, Bytes(7)},
        {"key not delivered", good, std::nullopt},
        {"wrapper key too short", good, std::vector<unsigned char>(16, 1)},
    };
    for (const Case& c : cases)
    {
        m_mif->SetWrapperKey(c.key);
        // A wrong key passes the padding check by chance (about 1 in 256, the IV is random),
        // but it never yields the wrapped key.
        const bool ok = cmn_DecryptKey(c.text, out, len);
        const auto key = Bytes(1);
        // out is read only after a successful unwrap of length 32, since it has no initial value.
        EXPECT_FALSE(ok && len == 32 && std::equal(key.begin(), key.end(), out)) << c.name;
    }
    ipc_Corba::Unregister(ipc_Corba::PathMIF(g_cmn.si.hostName));
    // The correct key is back in place, so the absent registration is the only reason left to
    // fail.
    m_mif->SetWrapperKey(wrapper);
    EXPECT_FALSE(cmn_DecryptKey(good, out, len)); // no management daemon
}

TEST_F(Keys, CompoundKeyAndSecretsStayOutOfTheLogs)
{
    const auto master = Bytes(200);
    m_mif->SetWrapperKey(master);
    const auto archive = Bytes(3);
    unsigned char out[32] = {0};
    // At dbg_DETAIL the function tracers write their entry and exit lines too, so the search below
    // covers them.
    log_DebugCapture dbg(dbg_DETAIL);
    log_ErrorCapture err;
    ASSERT_TRUE(cmn_CreateCompoundKey(archive.data(), out));
    unsigned char expect[32];
    unsigned int n = 0;
    // Computed independently with OpenSSL: the master key is the HMAC key and the archive key is
    // the message. Swapping the two would give a different result.
    HMAC(EVP_sha256(), master.data(), 32, archive.data(), 32, expect, &n);
    EXPECT_EQ(0, memcmp(out, expect, 32));
    const std::string hexMaster = cmn_HexToString(master.data(), 32);
    for (const auto& l : dbg.Lines())
        EXPECT_EQ(l.line.find(hexMaster), std::string::npos);

    // An all-zero archive key counts as missing and is refused although the daemon could deliver a
    // master key.
    const std::vector<unsigned char> zero(32, 0);
    EXPECT_FALSE(cmn_CreateCompoundKey(zero.data(), out));
    m_mif->SetWrapperKey(std::nullopt);
    EXPECT_FALSE(cmn_CreateCompoundKey(archive.data(), out));
    m_script.Throw("GetWrapperKey", tlx::i_ZynException(tlx::et_ZYN_ERROR, 9, "no key", "", 0));
    // A valid key is set again, so the failure comes from the scripted exception and not from a
    // missing answer.
    m_mif->SetWrapperKey(master);
    EXPECT_FALSE(cmn_CreateCompoundKey(archive.data(), out));
    // FetchMasterKey uses this wording when the lookup or the call raises an exception; a key that
    // is refused or too short is reported as "not delivered".
    EXPECT_TRUE(err.Contains("Master key not available"));
}
