#pragma once
// The paths a device's settings were written back to on the current connection. A reply handler that
// edits a document and PUTs it back on its own (the device reported a setting the plug-in corrects)
// claims the path first, so a device that accepts the PUT but keeps answering the old document cannot
// draw the plug-in into writing and reading the same path until its request list is full. Writes the
// host asks for are not counted. Emptied when the connection stops.

#include <algorithm>
#include <string>
#include <vector>

class PathRewriteGuard {
public:
    // True the first time a path is claimed on this connection; false once it was written.
    bool Claim(const std::string& path)
    {
        if (IsClaimed(path))
            return false;
        m_paths.push_back(path);
        return true;
    }
    bool IsClaimed(const std::string& path) const
    {
        return std::find(m_paths.begin(), m_paths.end(), path) != m_paths.end();
    }
    // A new wanted value (from the host) may be written once more.
    void Release(const std::string& path)
    {
        m_paths.erase(std::remove(m_paths.begin(), m_paths.end(), path), m_paths.end());
    }
    void Clear() { m_paths.clear(); }

private:
    std::vector<std::string> m_paths;
};
