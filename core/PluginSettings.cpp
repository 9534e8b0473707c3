#include "core/PluginSettings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

const PluginSettings& GetPluginSettings()
{
    static const PluginSettings settings{
        "80613", // devices' factory default password
        "Tv3nk", // cipher passphrase: must stay the same for existing configuration files
    };
    return settings;
}

namespace ipcam {

namespace {

std::mutex g_httpsCaMutex;
std::string g_httpsCaFile;

bool IsReadableFile(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), R_OK) == 0;
}

// The process may change its working directory after opening: the bundle is kept by its full name.
std::string FullName(const std::string& path)
{
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr)
        return path;
    std::string full(resolved);
    std::free(resolved);
    return full;
}

} // namespace

const char* const kHttpsCaFileVariable = "TORVANE_CA_FILE";
const char* const kHttpsCaFileName = "Torvane-ca.pem";

std::string LocateHttpsCaFile(const char* environmentValue, const std::string& configFileName)
{
    // A named bundle is kept even when it cannot be read: HTTPS is then refused with a reason,
    // never quietly verified against another store.
    if (environmentValue != nullptr && *environmentValue != 0)
        return FullName(environmentValue);
    const size_t slash = configFileName.rfind('/');
    const std::string beside =
        (slash == std::string::npos ? std::string() : configFileName.substr(0, slash + 1)) + kHttpsCaFileName;
    return IsReadableFile(beside) ? FullName(beside) : std::string();
}

void SetHttpsCaFile(const std::string& path)
{
    std::lock_guard<std::mutex> lock(g_httpsCaMutex);
    g_httpsCaFile = path;
}

std::string GetHttpsCaFile()
{
    std::lock_guard<std::mutex> lock(g_httpsCaMutex);
    return g_httpsCaFile;
}

} // namespace ipcam
