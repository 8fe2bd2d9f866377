#pragma once
// The value source of one fuzz call: hostile and random arguments drawn from a seeded generator,
// and a readable description of what was drawn (for the first failing call).

#include <omniORB4/CORBA.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <limits>
#include <random>
#include <string>
#include <vector>

class fz_Ctx;

struct fz_Op
{
    const char* name;
    void (*call)(fz_Ctx&, CORBA::Object_ptr);
};

// Generated from the IDL (fz_backend.py): every operation, inherited ones included.
const std::vector<fz_Op>& fz_Ops_tlx_i_ResourceManager();
const std::vector<fz_Op>& fz_Ops_tlx_i_BackEndAgent();
const std::vector<fz_Op>& fz_Ops_tlx_i_libsdkinterface();

// What every call may draw besides the built-in hostile values.
struct fz_Pools
{
    std::vector<std::string> words;   // known names, barcodes, keys of the target's catalogue
    CORBA::Object_var deadRef;        // an object that no longer exists (OBJECT_NOT_EXIST)
    CORBA::Object_var unreachableRef; // a loopback port nobody listens on (TRANSIENT)
    std::string deadIor;
};

class fz_Ctx
{
public:
    fz_Ctx(std::uint64_t a_seed, const fz_Pools& a_pools);

    template <class T> T Num()
    {
        using L = std::numeric_limits<T>;
        if constexpr (std::is_floating_point_v<T>)
        {
            static const T s_special[] = {
                T(0),        -T(0),           T(1),          T(-1),          L::max(),
                L::lowest(), L::denorm_min(), L::infinity(), -L::infinity(), L::quiet_NaN()};
            T v = Pick(3) == 0 ? T(Uniform(0, 1000000)) / T(7)
                               : s_special[Pick(sizeof s_special / sizeof s_special[0])];
            Note(std::to_string(v));
            return v;
        }
        else
        {
            const T extremes[] = {L::min(), L::max(), T(0), T(-1)};
            T v;
            if (m_extreme)
                v = extremes[Pick(4)];
            else
            {
                switch (Pick(10))
                {
                case 0:
                    v = L::min();
                    break;
                case 1:
                    v = L::max();
                    break;
                case 2:
                    v = T(L::max() - 1);
                    break;
                case 3:
                    v = T(-1);
                    break;
                case 4:
                    v = T(0);
                    break;
                case 5:
                case 6:
                    v = T(Uniform(0, 10));
                    break;
                case 7:
                    v = T(Uniform(0, 100000));
                    break;
                default:
                    v = T(m_rng());
                    break;
                }
            }
            Note(std::to_string(v));
            return v;
        }
    }
    CORBA::Boolean Bool();
    CORBA::Char Char();
    CORBA::Octet Octet();
    // An enumeration value; now and then one past the end (the receiver must refuse it).
    CORBA::ULong Enum(CORBA::ULong a_count);
    // A string that lives until the call ends.
    const char* Str();
    // 0 … a_n - 1.
    CORBA::ULong Pick(CORBA::ULong a_n);
    // A sequence length: empty, short, long, 100000 (a_heavy: elements of a variable size).
    CORBA::ULong SeqLen(bool a_heavy, CORBA::ULong a_bound);
    // A new reference: nil, dead or unreachable.
    CORBA::Object_ptr Ref();

    // The description: the name of the argument or field drawn next.
    void Name(const char* a_name);
    // The arguments are complete; the call goes out.
    void Sent()
    {
        m_sent = true;
        m_sentAt = std::chrono::steady_clock::now();
    }
    bool WasSent() const { return m_sent; }
    std::chrono::steady_clock::time_point SentAt() const { return m_sentAt; }
    const std::string& Description() const { return m_desc; }

    // Inside a sequence of a_n elements: long ones draw small elements and are described by
    // their length only.
    class Nested
    {
    public:
        Nested(fz_Ctx& a_c, CORBA::ULong a_n);
        ~Nested();
        Nested(const Nested&) = delete;
        Nested& operator=(const Nested&) = delete;

    private:
        fz_Ctx& m_c;
        bool m_big;
    };

private:
    std::uint64_t Uniform(std::uint64_t a_lo, std::uint64_t a_hi);
    void Note(const std::string& a_value);
    void NoteStr(const std::string& a_value);

    std::mt19937_64 m_rng;
    const fz_Pools& m_pools;
    bool m_extreme;
    bool m_usedMiB = false;
    unsigned m_bigDepth = 0;
    unsigned m_depth = 0;
    bool m_sent = false;
    std::chrono::steady_clock::time_point m_sentAt;
    std::string m_desc;
    std::deque<std::string> m_strings;
};
