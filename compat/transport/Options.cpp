/*
 * Turns comma-separated settings text into a sorted key=value map, answers lookups from it and
 * writes it back as text. Parse and Upsert both write to the same map, so a second Parse adds to
 * or overrides what is there instead of starting empty.
 */
#include "Options.h"

namespace transport {

namespace {
std::string trim(std::string const& s)
{
    std::size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return std::string();
    std::size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}
} // namespace

Options::Options(std::string const& text)
{
    Parse(text);
}

void Options::Parse(std::string const& text)
{
    std::size_t start = 0;
    // With "a=1," the last round starts at 4, the text's size, where substr gives an empty piece
    // that is skipped.
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        std::string piece = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // Only the first '=' splits, so "a=b=c" stores "b=c" under "a"; a piece without '=' is
        // ignored.
        std::size_t eq = piece.find('=');
        if (eq != std::string::npos) {
            std::string key = trim(piece.substr(0, eq));
            if (!key.empty())
                fValues[key] = trim(piece.substr(eq + 1));
        }
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
}

void Options::Upsert(std::string const& key, std::string const& value)
{
    fValues[key] = value;
}

bool Options::Find(std::string const& key, std::pair<std::string, std::string>& pair) const
{
    auto found = fValues.find(key);
    if (found == fValues.end())
        return false;
    pair = *found;
    return true;
}

std::string Options::Get(std::string const& key, std::string const& fallback) const
{
    auto found = fValues.find(key);
    return found == fValues.end() ? fallback : found->second;
}

std::string Options::ToString() const
{
    std::string out;
    for (auto const& kv : fValues) {
        if (!out.empty())
            out += ",";
        out += kv.first + "=" + kv.second;
    }
    return out;
}

} // namespace transport
