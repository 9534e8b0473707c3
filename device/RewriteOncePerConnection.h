#pragma once
// Paths that reply handlers write back on their own (the device reported a setting that the plug-in
// corrects) are written at most once per connection: a device that accepts the PUT but keeps
// answering the old document would otherwise be written and read again until its request list is
// full. Writes the host asks for are not counted.

#include <set>
#include <string>

class CRewriteOncePerConnection {
public:
    // True, recording the path, the first time a path is claimed on this connection; false after.
    bool Claim(const std::string& path) { return m_paths.insert(path).second; }
    bool WasClaimed(const std::string& path) const { return m_paths.count(path) != 0; }
    // A new connection may write every path once more.
    void Reset() { m_paths.clear(); }

private:
    std::set<std::string> m_paths;
};
