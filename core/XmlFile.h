#pragma once
// Loading and safely rewriting XML files. A save writes "<name>.pending" first, forces it to the
// disk and renames it over the file, so the file always holds either its old or its complete new
// content; a load prefers a complete companion left by an interrupted save. Both files are
// created readable by the owner only, since they hold credentials.

#include <string>

#include <tinyxml.h>
#include <tinyxml2.h>

// Which lock registry a file name is locked in: TinyXML and TinyXML-2 users do not exclude
// each other.
enum class XmlRegistry { TinyXml, TinyXml2 };

// Holds a file name locked from construction to destruction; waits while another thread holds it.
// Not reentrant: a thread that asks again for a name it holds waits forever.
class XmlFileLock {
public:
    explicit XmlFileLock(const std::string& name, XmlRegistry registry = XmlRegistry::TinyXml);
    ~XmlFileLock();

    XmlFileLock(const XmlFileLock&) = delete;
    XmlFileLock& operator=(const XmlFileLock&) = delete;

private:
    std::string name;
    XmlRegistry registry;
};

// The companion a save writes first.
std::string PendingFileName(const std::string& name);

// True when a document was loaded: from a complete companion (one that parses without error and
// has its root element), which then replaces the file, or else from the file.
bool LoadXmlFile(TiXmlDocument& document, const std::string& name);
// True when the file now holds the document. On failure the document's error is TinyXML's
// "cannot open file" (code 2) and failureText (when given) receives what went wrong.
bool SaveXmlFile(TiXmlDocument& document, const std::string& name, std::string* failureText = nullptr);

// TinyXML-2 twins: the library's error code, XML_SUCCESS on success; a failed save leaves
// XML_ERROR_FILE_COULD_NOT_BE_OPENED in the document.
tinyxml2::XMLError LoadXmlFile(tinyxml2::XMLDocument& document, const std::string& name);
tinyxml2::XMLError SaveXmlFile(tinyxml2::XMLDocument& document, const std::string& name,
                               std::string* failureText = nullptr);
