#include "core/XmlFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

namespace {

struct LockRegistry {
    std::mutex mutex;
    std::condition_variable released;
    std::set<std::string> names;
};

LockRegistry& Registry(XmlRegistry which)
{
    static LockRegistry tinyXml;
    static LockRegistry tinyXml2;
    return which == XmlRegistry::TinyXml ? tinyXml : tinyXml2;
}

std::string SystemFailure(const char* what, int error)
{
    return std::string(what) + std::to_string(error) + " - " + std::strerror(error);
}

// Writes text to the companion and renames it over name. Returns the failure text, empty on
// success. The file itself is never opened for writing.
std::string WriteSafely(const std::string& text, const std::string& name)
{
    const std::string pending = PendingFileName(name);
    int fd = ::open(pending.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return SystemFailure("create error ", errno);
    std::string failure;
    // A companion left by an older save may carry wider permissions.
    if (::fchmod(fd, 0600) != 0)
        failure = SystemFailure("create error ", errno);
    FILE* stream = failure.empty() ? ::fdopen(fd, "w") : nullptr;
    if (!stream) {
        if (failure.empty())
            failure = SystemFailure("create error ", errno);
        ::close(fd);
        ::unlink(pending.c_str());
        return failure;
    }
    size_t written = text.empty() ? 0 : std::fwrite(text.data(), 1, text.size(), stream);
    if (std::ferror(stream))
        failure = SystemFailure("write error ", errno);
    // Data that did not reach the disk is a failed write: the old file must stay.
    if (std::fflush(stream) != 0 && failure.empty())
        failure = SystemFailure("write error ", errno);
    if (::fsync(::fileno(stream)) != 0 && failure.empty())
        failure = SystemFailure("write error ", errno);
    if (std::fclose(stream) != 0 && failure.empty())
        failure = SystemFailure("close error ", errno);
    if (failure.empty() && written != text.size())
        failure = "only wrote " + std::to_string(written) + " of " + std::to_string(text.size()) + " bytes";
    if (!failure.empty()) {
        ::unlink(pending.c_str());
        return failure;
    }
    if (std::rename(pending.c_str(), name.c_str()) != 0) {
        // The complete companion stays: the next load puts it in place.
        return SystemFailure("Failed to rename .xml.pending to .xml file ", errno);
    }
    return std::string();
}

// A companion stands in for the file only when it is a whole document: a save cut short can leave
// a prefix that parses without error (the declaration alone, or nothing), and taking that would
// replace a good file with one that holds no devices.
bool IsWholeDocument(const TiXmlDocument& document)
{
    return !document.Error() && document.RootElement() != nullptr;
}

bool IsWholeDocument(const tinyxml2::XMLDocument& document)
{
    return !document.Error() && document.RootElement() != nullptr;
}

void MarkFailed(TiXmlDocument& document)
{
    document.ClearError();
    document.SetError(TiXmlBase::TIXML_ERROR_OPENING_FILE, nullptr, nullptr, TIXML_ENCODING_UNKNOWN);
}

void MarkFailed(tinyxml2::XMLDocument& document)
{
    // TinyXML-2 offers no public way to set an error: a save to a path that cannot be opened
    // leaves exactly the "file could not be opened" error without touching the content.
    document.SaveFile("");
}

} // namespace

XmlFileLock::XmlFileLock(const std::string& name_, XmlRegistry registry_)
    : name(name_),
      registry(registry_)
{
    LockRegistry& r = Registry(registry);
    std::unique_lock<std::mutex> guard(r.mutex);
    r.released.wait(guard, [&] { return r.names.count(name) == 0; });
    r.names.insert(name);
}

XmlFileLock::~XmlFileLock()
{
    LockRegistry& r = Registry(registry);
    {
        std::lock_guard<std::mutex> guard(r.mutex);
        r.names.erase(name);
    }
    r.released.notify_all();
}

std::string PendingFileName(const std::string& name)
{
    return name + ".pending";
}

bool LoadXmlFile(TiXmlDocument& document, const std::string& name)
{
    XmlFileLock lock(name, XmlRegistry::TinyXml);
    const std::string pending = PendingFileName(name);
    if (document.LoadFile(pending.c_str(), TIXML_DEFAULT_ENCODING) && IsWholeDocument(document)) {
        std::rename(pending.c_str(), name.c_str());
        return true;
    }
    return document.LoadFile(name.c_str(), TIXML_DEFAULT_ENCODING);
}

bool SaveXmlFile(TiXmlDocument& document, const std::string& name, std::string* failureText)
{
    TiXmlPrinter printer;
    printer.SetIndent("    ");
    printer.SetLineBreak("\n");
    document.Accept(&printer);
    const std::string text = printer.Str();

    std::string failure;
    {
        XmlFileLock lock(name, XmlRegistry::TinyXml);
        failure = WriteSafely(text, name);
    }
    if (failureText)
        *failureText = failure;
    if (!failure.empty()) {
        MarkFailed(document);
        return false;
    }
    return true;
}

tinyxml2::XMLError LoadXmlFile(tinyxml2::XMLDocument& document, const std::string& name)
{
    XmlFileLock lock(name, XmlRegistry::TinyXml2);
    const std::string pending = PendingFileName(name);
    if (document.LoadFile(pending.c_str()) == tinyxml2::XML_SUCCESS && IsWholeDocument(document)) {
        std::rename(pending.c_str(), name.c_str());
        return tinyxml2::XML_SUCCESS;
    }
    return document.LoadFile(name.c_str());
}

tinyxml2::XMLError SaveXmlFile(tinyxml2::XMLDocument& document, const std::string& name, std::string* failureText)
{
    tinyxml2::XMLPrinter printer;
    document.Print(&printer);
    const std::string text(printer.CStr(), size_t(printer.CStrSize() > 0 ? printer.CStrSize() - 1 : 0));

    std::string failure;
    {
        XmlFileLock lock(name, XmlRegistry::TinyXml2);
        failure = WriteSafely(text, name);
    }
    if (failureText)
        *failureText = failure;
    if (!failure.empty()) {
        MarkFailed(document);
        return document.ErrorID() != tinyxml2::XML_SUCCESS ? document.ErrorID()
                                                           : tinyxml2::XML_ERROR_FILE_COULD_NOT_BE_OPENED;
    }
    document.ClearError();
    return document.ErrorID();
}
