// The cases a sweep runs, shared by the media and the cloud sweep.
#pragma once

#include <fnmatch.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

// Of a_all (cases with a path and a Name()): every one (a_every), the one named a_only, or a
// share of a_share picked with a_seed and the path, in their order, with every case whose name
// matches a pattern of a_always besides.
template <class C>
std::vector<C> SweepPick(const std::vector<C>& a_all, std::size_t a_share, bool a_every,
                         const std::string& a_only, std::uint64_t a_seed,
                         const std::vector<const char*>& a_always = {})
{
    if (a_every)
        return a_all;
    std::vector<C> out;
    if (!a_only.empty())
    {
        for (const C& c : a_all)
            if (c.Name() == a_only)
                out.push_back(c);
        return out;
    }
    std::vector<std::size_t> idx(a_all.size());
    for (std::size_t i = 0; i < idx.size(); ++i)
        idx[i] = i;
    std::mt19937_64 rng(a_seed ^ std::hash<std::string>()(a_all.empty() ? "" : a_all[0].path));
    std::shuffle(idx.begin(), idx.end(), rng);
    idx.resize(std::min(a_share, idx.size()));
    for (std::size_t i = 0; i < a_all.size(); ++i)
        for (const char* r : a_always)
            if (::fnmatch(r, a_all[i].Name().c_str(), 0) == 0)
                idx.push_back(i);
    std::sort(idx.begin(), idx.end());
    idx.erase(std::unique(idx.begin(), idx.end()), idx.end());
    for (std::size_t i : idx)
        out.push_back(a_all[i]);
    return out;
}
