/*
 * Replays a text file as calls to the resource manager and collects one outcome per call line.
 * peer_RunReports splits a line into words, peer_Call picks the operation by the first word, and
 * peer_Args checks and converts the rest on demand. Conversion happens before the remote call, so
 * a missing or malformed argument sends nothing. Errors are caught per line, and the lines after
 * it still run.
 */
#include "peer_report.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "ipc_convert.h"

namespace
{

// Thrown for a missing word, a malformed number or an unknown operation. It carries no data
// because the catching loop still has the line.
struct peer_BadLine
{
};

// Word 0 is the operation name and the arguments start at 1. Surplus words are ignored.
class peer_Args
{
public:
    explicit peer_Args(std::vector<std::string> a_words) : m_words(std::move(a_words)) {}
    std::string Text(size_t a_i) const
    {
        if (a_i >= m_words.size())
            throw peer_BadLine();
        // Splitting at blanks can't produce an empty word, so "-" stands for one.
        return m_words[a_i] == "-" ? std::string() : m_words[a_i];
    }
    long long Number(size_t a_i) const
    {
        const std::string t = Text(a_i);
        char* end = nullptr;
        // Base 0 lets the prefix choose: 0x2000 gives 8192, 100 gives 100, and a leading zero
        // means octal, so 010 gives 8.
        const long long v = std::strtoll(t.c_str(), &end, 0);
        // The whole word must be used up, so "12x" is refused. The empty test is needed because
        // strtoll returns 0 for "" without leaving any text behind.
        if (t.empty() || end == nullptr || *end != '\0')
            throw peer_BadLine();
        return v;
    }
    size_t Count() const { return m_words.size(); }

private:
    std::vector<std::string> m_words;
};

// Runs one line; the answer of a boolean operation, "" otherwise.
std::string peer_Call(tlx::i_ResourceManager_ptr a_rm, const peer_Args& a)
{
    const std::string op = a.Text(0);
    // Narrows to 32 bits without a range check: -1 becomes 4294967295 here.
    auto u32 = [&](size_t i) { return static_cast<CORBA::ULong>(a.Number(i)); };
    auto s32 = [&](size_t i) { return static_cast<CORBA::Long>(a.Number(i)); };
    if (op == "VolumeUsage")
    {
        a_rm->VolumeUsage(a.Text(1).c_str(), s32(2), u32(3), s32(4));
    }
    else if (op == "VolumeFull")
    {
        a_rm->VolumeFull(a.Text(1).c_str());
    }
    else if (op == "VolumeFullEx")
    {
        a_rm->VolumeFullEx(a.Text(1).c_str(), s32(2));
    }
    else if (op == "VolumeEmpty")
    {
        a_rm->VolumeEmpty(a.Text(1).c_str());
    }
    else if (op == "MediumStatusSet")
    {
        a_rm->MediumStatusSet(a.Text(1).c_str(), u32(2));
    }
    else if (op == "MediumStatusClear")
    {
        a_rm->MediumStatusClear(a.Text(1).c_str(), u32(2));
    }
    else if (op == "MediumVolStatusSet")
    {
        a_rm->MediumVolStatusSet(a.Text(1).c_str(), u32(2));
    }
    else if (op == "MediumVolStatusClear")
    {
        a_rm->MediumVolStatusClear(a.Text(1).c_str(), u32(2));
    }
    else if (op == "MediumVolLockedSet")
    {
        a_rm->MediumVolLockedSet(a.Text(1).c_str());
    }
    else if (op == "MediumVolLockedClear")
    {
        a_rm->MediumVolLockedClear(a.Text(1).c_str());
    }
    else if (op == "MediumEjected")
    {
        a_rm->MediumEjected(a.Text(1).c_str());
    }
    else if (op == "MediumToScratchPool")
    {
        a_rm->MediumToScratchPool(a.Text(1).c_str());
    }
    else if (op == "SetMediumUnusable")
    {
        a_rm->SetMediumUnusable(a.Text(1).c_str());
    }
    else if (op == "MediumLoaded")
    {
        a_rm->MediumLoaded(a.Text(1).c_str(), a.Text(2).c_str(), a.Text(3).c_str(),
                           a.Number(4) != 0);
    }
    else if (op == "MediumUnLoaded")
    {
        a_rm->MediumUnLoaded(a.Text(1).c_str(), a.Text(2).c_str(), a.Text(3).c_str(), s32(4));
    }
    else if (op == "MarkMediumInUse")
    {
        // The leading blank separates the answer from "ok" in the result line.
        return a_rm->MarkMediumInUse(a.Text(1).c_str()) ? " true" : " false";
    }
    else if (op == "ClearMediumInUse")
    {
        return a_rm->ClearMediumInUse(a.Text(1).c_str()) ? " true" : " false";
    }
    else
    {
        throw peer_BadLine();
    }
    return "";
}

} // namespace

std::vector<std::string> peer_RunReports(tlx::i_ResourceManager_ptr a_rm, const std::string& a_file)
{
    std::vector<std::string> out;
    // If the file can't be opened, the first getline fails and the result is empty.
    std::ifstream in(a_file);
    std::string line;
    while (std::getline(in, line))
    {
        std::istringstream is(line);
        std::vector<std::string> words;
        std::string w;
        while (is >> w)
            words.push_back(w);
        // Blank lines and comments give no result line, so results can be fewer than lines in the
        // file. Checking for empty first makes words[0][0] valid.
        if (words.empty() || words[0][0] == '#')
            continue;
        try
        {
            const std::string answer = peer_Call(a_rm, peer_Args(words));
            out.push_back(line + " -> ok" + answer);
        }
        catch (const tlx::i_ZynException& e)
        {
            out.push_back(line + " -> error " + std::to_string(e.errorCode));
        }
        catch (const CORBA::Exception& e)
        {
            out.push_back(line + " -> corba " + ipc_CORBAExceptionToString(e));
        }
        catch (const peer_BadLine&)
        {
            out.push_back(line + " -> bad line");
        }
    }
    return out;
}
