/*
 * Runs the XML load and save functions on real files in a scratch folder and looks at what is left
 * on disk. A save goes to a companion file, named by PendingFileName, which is then renamed over
 * the real one. A load takes a companion that parses completely and moves it into place; otherwise
 * it leaves the companion alone and reads the real file. The tests disturb that path with a cut
 * companion, a missing folder, a rename that cannot succeed and threads saving at once. TinyXML
 * and TinyXML2 documents have to behave alike.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TempFolder.h"

#include "core/XmlFile.h"

namespace {

// Gives each test a folder of its own, so a companion left by one test cannot be loaded by the
// next.
class XmlFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.Ok());
        dir = folder.Path();
        name = dir + "/Torvane.xml";
    }

    static bool Exists(const std::string& path)
    {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0;
    }
    static std::string Read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void Write(const std::string& path, const std::string& text)
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    static unsigned Mode(const std::string& path)
    {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0)
            return 0;
        return st.st_mode & 07777;
    }
    static std::string RootValue(TiXmlDocument& doc)
    {
        TiXmlElement* root = doc.RootElement();
        return root ? root->ValueStr() : std::string();
    }
    static void MakeDocument(TiXmlDocument& doc, const char* root, int value)
    {
        doc.Clear();
        TiXmlElement* e = new TiXmlElement(root);
        e->SetAttribute("Value", value);
        TiXmlElement* child = new TiXmlElement("Child");
        // LinkEndChild hands the element over to its parent, so the document frees both.
        e->LinkEndChild(child);
        doc.LinkEndChild(e);
    }

    testsupport::TempFolder folder{"torvane-xmlfile"};
    std::string dir;
    std::string name;
};

} // namespace

TEST_F(XmlFileTest, LoadWithoutAnyFileFails)
{
    TiXmlDocument doc;
    EXPECT_FALSE(LoadXmlFile(doc, name));
}

TEST_F(XmlFileTest, CompleteCompanionWinsAndReplacesTheFile)
{
    Write(name, "<Old/>");
    Write(PendingFileName(name), "<New A=\"1\"/>");
    TiXmlDocument doc;
    ASSERT_TRUE(LoadXmlFile(doc, name));
    EXPECT_EQ(RootValue(doc), "New");
    EXPECT_FALSE(Exists(PendingFileName(name)));
    EXPECT_EQ(Read(name), "<New A=\"1\"/>");
}

TEST_F(XmlFileTest, BrokenCompanionIsIgnoredAndKept)
{
    Write(name, "<Old/>");
    // A tag cut off, an empty file and a wrong closing tag: each is refused, and the companion
    // stays byte for byte as it was.
    for (const char* broken : {"<New A=\"1\"", "", "<New><Unclosed></New>"}) {
        Write(PendingFileName(name), broken);
        TiXmlDocument doc;
        ASSERT_TRUE(LoadXmlFile(doc, name)) << broken;
        EXPECT_EQ(RootValue(doc), "Old") << broken;
        EXPECT_EQ(Read(PendingFileName(name)), broken);
    }
}

TEST_F(XmlFileTest, SaveWritesIndentedFileOwnerOnly)
{
    // With no umask the mode on disk is the one the save asks for. The stale companion is made
    // open to everyone to show that its mode is not carried over to the saved file.
    const mode_t old = ::umask(0);
    Write(PendingFileName(name), "stale");
    ::chmod(PendingFileName(name).c_str(), 0666);
    TiXmlDocument doc;
    MakeDocument(doc, "Qarn", 3);
    std::string failure = "unset";
    // Not an ASSERT: returning here would leave the whole process with umask 0 for the tests that
    // follow.
    EXPECT_TRUE(SaveXmlFile(doc, name, &failure));
    ::umask(old);
    EXPECT_EQ(failure, "");
    EXPECT_FALSE(Exists(PendingFileName(name)));
    EXPECT_EQ(Read(name), "<Qarn Value=\"3\">\n    <Child />\n</Qarn>\n");
    EXPECT_EQ(Mode(name), 0600u);

    TiXmlDocument back;
    ASSERT_TRUE(LoadXmlFile(back, name));
    EXPECT_EQ(RootValue(back), "Qarn");
}

TEST_F(XmlFileTest, EmptyDocumentWritesEmptyFile)
{
    TiXmlDocument doc;
    EXPECT_TRUE(SaveXmlFile(doc, name));
    EXPECT_TRUE(Exists(name));
    // An empty document counts as saved, although an empty companion is refused on load.
    EXPECT_EQ(Read(name), "");
}

TEST_F(XmlFileTest, SaveIntoMissingDirectoryFails)
{
    TiXmlDocument doc;
    MakeDocument(doc, "Qarn", 1);
    std::string failure;
    const std::string missing = dir + "/no/such/Torvane.xml";
    EXPECT_FALSE(SaveXmlFile(doc, missing, &failure));
    EXPECT_EQ(failure.rfind("create error ", 0), 0u) << failure;
    EXPECT_TRUE(doc.Error());
    EXPECT_EQ(doc.ErrorId(), 2);
    EXPECT_FALSE(Exists(PendingFileName(missing)));
    EXPECT_EQ(RootValue(doc), "Qarn"); // the content survives the failure
}

TEST_F(XmlFileTest, FailedRenameKeepsCompleteCompanionForNextLoad)
{
    // A directory under the file's name makes the rename fail, even for root, after the companion
    // is fully written.
    ASSERT_EQ(::mkdir(name.c_str(), 0700), 0);
    TiXmlDocument doc;
    MakeDocument(doc, "Qarn", 9);
    std::string failure;
    EXPECT_FALSE(SaveXmlFile(doc, name, &failure));
    EXPECT_EQ(failure.rfind("Failed to rename .xml.pending to .xml file ", 0), 0u) << failure;
    EXPECT_EQ(doc.ErrorId(), 2);
    ASSERT_TRUE(Exists(PendingFileName(name)));
    EXPECT_EQ(Mode(PendingFileName(name)), 0600u);

    TiXmlDocument next;
    // The name is still a directory, so this content can come from the companion alone, which
    // counts as loaded although it cannot be moved into place.
    ASSERT_TRUE(LoadXmlFile(next, name));
    EXPECT_EQ(RootValue(next), "Qarn");
    int value = 0;
    next.RootElement()->QueryIntAttribute("Value", &value);
    EXPECT_EQ(value, 9);
}

TEST_F(XmlFileTest, ConcurrentSavesNeverInterleave)
{
    const int threads = 4;
    const int rounds = 40;
    std::vector<std::thread> workers;
    std::atomic<int> badLoads{0};
    for (int t = 0; t < threads; ++t) {
        // t is copied because the loop goes on changing it; the rest is taken by reference and
        // outlives the threads, which are joined below.
        workers.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                TiXmlDocument doc;
                TiXmlElement* root = new TiXmlElement("Qarn");
                root->SetAttribute("Writer", t);
                // A body large enough that an interleaved write would show.
                for (int k = 0; k < 50; ++k) {
                    TiXmlElement* e = new TiXmlElement("Device");
                    e->SetAttribute("Number", k);
                    e->SetAttribute("Writer", t);
                    root->LinkEndChild(e);
                }
                doc.LinkEndChild(root);
                SaveXmlFile(doc, name);
                TiXmlDocument loaded;
                // Another thread may have saved in between, so the writer need not be t. What must
                // hold is that a complete file is found and that it comes from one writer.
                if (!LoadXmlFile(loaded, name)) {
                    ++badLoads;
                    continue;
                }
                int writer = -1;
                loaded.RootElement()->QueryIntAttribute("Writer", &writer);
                int count = 0;
                for (TiXmlElement* e = loaded.RootElement()->FirstChildElement("Device"); e;
                     e = e->NextSiblingElement("Device")) {
                    // Starts at -2 where the root's value starts at -1, so attributes missing on
                    // both cannot pass as a match.
                    int w = -2;
                    e->QueryIntAttribute("Writer", &w);
                    if (w != writer)
                        ++badLoads;
                    ++count;
                }
                if (count != 50)
                    ++badLoads;
            }
        });
    }
    for (std::thread& w : workers)
        w.join();
    EXPECT_EQ(badLoads.load(), 0);
    EXPECT_FALSE(Exists(PendingFileName(name)));
}

TEST_F(XmlFileTest, LockIsPerNameAndWaitsForRelease)
{
    std::atomic<bool> acquired{false};
    // Declared outside the block because the join has to come after the locks are released;
    // inside, the thread would wait for held and the join for the thread.
    std::thread other;
    {
        XmlFileLock held(name);
        XmlFileLock different(name + ".other"); // another name does not wait
        // The two libraries keep separate locks for the same name; if this one waited, the test
        // would hang.
        XmlFileLock otherLibrary(name, XmlRegistry::TinyXml2);
        other = std::thread([&] {
            XmlFileLock again(name);
            acquired = true;
        });
        EXPECT_FALSE(acquired.load());
    }
    other.join();
    EXPECT_TRUE(acquired.load());
}

TEST_F(XmlFileTest, TinyXml2Twins)
{
    tinyxml2::XMLDocument doc;
    doc.Parse("<Qarn Delta=\"0\"><Devices ID=\"3473408\"/></Qarn>");
    ASSERT_EQ(doc.ErrorID(), tinyxml2::XML_SUCCESS);
    std::string failure = "unset";
    EXPECT_EQ(SaveXmlFile(doc, name, &failure), tinyxml2::XML_SUCCESS);
    EXPECT_EQ(failure, "");
    EXPECT_EQ(Mode(name), 0600u);

    Write(PendingFileName(name), "<Pending/>");
    tinyxml2::XMLDocument loaded;
    EXPECT_EQ(LoadXmlFile(loaded, name), tinyxml2::XML_SUCCESS);
    ASSERT_NE(loaded.RootElement(), nullptr);
    EXPECT_STREQ(loaded.RootElement()->Name(), "Pending");
    EXPECT_FALSE(Exists(PendingFileName(name)));

    Write(PendingFileName(name), "<Broken");
    // The load before moved Pending into place, so the real file now holds it and the broken
    // companion is passed over.
    EXPECT_EQ(LoadXmlFile(loaded, name), tinyxml2::XML_SUCCESS);
    EXPECT_STREQ(loaded.RootElement()->Name(), "Pending");

    tinyxml2::XMLDocument none;
    EXPECT_NE(LoadXmlFile(none, dir + "/absent.xml"), tinyxml2::XML_SUCCESS);

    EXPECT_EQ(SaveXmlFile(doc, dir + "/no/such.xml", &failure), tinyxml2::XML_ERROR_FILE_COULD_NOT_BE_OPENED);
    // The error is set on the document as well as returned, and the tree is still there for
    // another try.
    EXPECT_EQ(doc.ErrorID(), tinyxml2::XML_ERROR_FILE_COULD_NOT_BE_OPENED);
    EXPECT_EQ(failure.rfind("create error ", 0), 0u);
    ASSERT_NE(doc.RootElement(), nullptr);
    EXPECT_STREQ(doc.RootElement()->Name(), "Qarn");
}

namespace {

// A configuration file as the plug-in writes it: declaration, root, a device with its settings.
const char kRealFile[] =
    "<?xml version=\"1.0\" ?>\n"
    "<Qarn Delta=\"0\">\n"
    "    <Devices ID=\"3473408\" Description=\"Torvane\" MaxDevices=\"255\" DefaultPort=\"80\">\n"
    "        <OEM Description=\"Torvane\" DefaultUsername=\"admin\" DefaultPassword=\"\" />\n"
    "        <Device Number=\"1\" ipAddress=\"10.0.0.5\" Port=\"80\" HttpConfig=\"2\" Password=\"x9Q==\">\n"
    "            <Input Number=\"0\" Stream=\"rtsp://10.0.0.5/Streaming/Channels/101\" />\n"
    "        </Device>\n"
    "    </Devices>\n"
    "    <Analytics ID=\"3473408\" />\n"
    "</Qarn>\n";

} // namespace

// Every prefix of a real file (what a save cut short leaves as the companion) leaves the old file in
// place and loaded; only the whole text replaces it.
TEST_F(XmlFileTest, NoPrefixOfARealCompanionReplacesTheFile)
{
    const std::string real = kRealFile;
    const std::string old = "<?xml version=\"1.0\" ?>\n<Qarn Delta=\"0\">\n    <Devices ID=\"7\" />\n</Qarn>\n";
    // The last bracket is followed by a newline, so two lengths count as whole: the full text and
    // the text without that newline.
    const size_t lastTag = real.rfind('>');
    for (size_t length = 0; length <= real.size(); ++length) {
        SCOPED_TRACE(length);
        const bool whole = length > lastTag;
        Write(name, old);
        Write(PendingFileName(name), real.substr(0, length));
        TiXmlDocument doc;
        ASSERT_TRUE(LoadXmlFile(doc, name));
        // A prefix that ends after the declaration has no root element; taking it as complete
        // would replace the settings with nothing.
        ASSERT_NE(doc.RootElement(), nullptr) << "a device-less document was taken";
        EXPECT_EQ(doc.RootElement()->FirstChildElement("Devices")->Attribute("ID"),
                  std::string(whole ? "3473408" : "7"));
        EXPECT_EQ(Read(name), whole ? real.substr(0, length) : old);
        EXPECT_EQ(Exists(PendingFileName(name)), !whole);

        // Both files are written again because the first load may have moved the companion over
        // the old one.
        Write(name, old);
        Write(PendingFileName(name), real.substr(0, length));
        tinyxml2::XMLDocument doc2;
        ASSERT_EQ(LoadXmlFile(doc2, name), tinyxml2::XML_SUCCESS);
        ASSERT_NE(doc2.RootElement(), nullptr) << "a device-less document was taken";
        EXPECT_STREQ(doc2.RootElement()->FirstChildElement("Devices")->Attribute("ID"), whole ? "3473408" : "7");
        EXPECT_EQ(Read(name), whole ? real.substr(0, length) : old);
    }
}
