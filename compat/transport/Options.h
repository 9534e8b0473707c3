#pragma once

#include <map>
#include <string>
#include <utility>

namespace transport {

// Transport settings as key=value pairs, read from a comma-separated text ("IP=V4,Protocol=tcp").
// Keys and values are kept as written; a later pair with the same key replaces the earlier one.
class Options {
public:
    Options() = default;
    explicit Options(std::string const& text);

    void Parse(std::string const& text);
    void Upsert(std::string const& key, std::string const& value);
    // Whether 'key' is present; 'pair' receives key and value when it is.
    bool Find(std::string const& key, std::pair<std::string, std::string>& pair) const;
    // The value, or 'fallback' when absent.
    std::string Get(std::string const& key, std::string const& fallback = std::string()) const;
    bool Has(std::string const& key) const { return fValues.count(key) != 0; }
    std::size_t Size() const { return fValues.size(); }
    std::string ToString() const;

private:
    std::map<std::string, std::string> fValues;
};

} // namespace transport
