/*
 * Feeds XML documents to the device manager and checks what comes out: the calls its devices
 * receive, the documents and log lines sent to the host, the values held by the instance and the
 * saved configuration file. Configure and Command deliver the two kinds of host document, and
 * script.calls and Host keep what followed. Those records build up during a test, so they are
 * cleared between steps that are checked separately. Smaller tests cover the parsing helpers, and
 * the last one runs the real instance with a device factory put in place.
 */
#include "tests/core/ManagerFixtures.h"

#include "core/HostDocuments.h"
#include "core/XmlFile.h"
#include "tests/support/TempFolder.h"

#include <fstream>

using namespace fixtures;

namespace {

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Builds the expected text from the instance's own values, so the tests can compare whole
// documents without repeating the OEM list.
class HostDocuments : public LoopFixture {
protected:
    std::string OemElements() const
    {
        std::string text;
        for (int i = 0; i < instance.GetOemCount(); ++i) {
            TiXmlElement oem("OEM");
            oem.SetAttribute("Description", instance.GetOemDescription(i));
            oem.SetAttribute("DefaultUsername", instance.GetOemUsername(i));
            oem.SetAttribute("DefaultPassword", instance.GetOemPassword(i));
            TiXmlPrinter printer;
            // Stream printing leaves out indentation and line breaks, as in the documents the host
            // receives.
            printer.SetStreamPrinting();
            oem.Accept(&printer);
            text += printer.CStr();
        }
        return text;
    }
    // Leaves the Qarn and Devices elements open; the caller appends the devices, if there are any,
    // and the closing tags. The ID 3473408 is 0x350000 in decimal.
    std::string DevicesHead() const
    {
        return std::string("<?xml ?><Qarn Delta=\"0\"><Devices ID=\"3473408\" Description=\"HikVision\" "
                           "MaxDevices=\"255\" DefaultUsername=\"admin\" DefaultPassword=\"") +
               instance.GetDefaultPassword() + "\" HttpConfigOptions=\"2,1,3\" DefaultPort=\"80\">" + OemElements();
    }
    void WriteConfigFile(const std::string& xml)
    {
        std::ofstream out(instance.file);
        out << xml;
    }
    // The modules document travels in the same packet type, so it is counted here too whenever it
    // was sent.
    std::vector<std::string> Descriptions() const { return Host::Documents(HostPacketDescription); }
};

TEST_F(HostDocuments, ModulesAndDescriptionDocumentsByteForByte)
{
    manager->SendModules();
    manager->SendDescription();
    const auto docs = Descriptions();
    ASSERT_EQ(docs.size(), 2u);
    EXPECT_EQ(docs[0],
              "<?xml ?><Qarn Delta=\"0\"><Modules><Module Name=\"Torvane\" ID=\"3473408\" Version=\"23.09.9.0\" />"
              "</Modules></Qarn>");
    EXPECT_EQ(docs[1], DevicesHead() + "</Devices><Analytics ID=\"3473408\" /></Qarn>");
    EXPECT_EQ(instance.GetOemCount(), 5);
}

TEST_F(HostDocuments, DescriptionCarriesDevicesInSlotOrderAndSavesTheEnciphered)
{
    // The devices are given as 9 then 2 and must come out as 2 then 9, in both the Devices and the
    // Analytics lists.
    Configure("<Qarn Delta=\"1\"><Devices ID=\"3473408\"><Device Number=\"9\" ipAddress=\"a\"/>"
              "<Device Number=\"2\" ipAddress=\"b\"/></Devices></Qarn>");
    const auto docs = Descriptions();
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0], DevicesHead() +
                           "<Device Number=\"2\" password=\"clear\" /><Device Number=\"9\" password=\"clear\" />"
                           "</Devices><Analytics ID=\"3473408\"><Device Number=\"2\" /><Device Number=\"9\" />"
                           "</Analytics></Qarn>");
    // The same change produces two texts: the host gets the clear password, while the file must
    // hold only the enciphered one.
    const std::string saved = ReadFile(instance.file);
    EXPECT_NE(saved.find("password=\"enciphered\""), std::string::npos);
    EXPECT_EQ(saved.find("password=\"clear\""), std::string::npos);
    EXPECT_NE(saved.find("\n    <Devices"), std::string::npos) << "the file is indented by four spaces";
}

TEST(HttpConfigOptions, ListTheChosenModeFirst)
{
    // The chosen mode moves to the front and the other two keep ascending order, so mode 2 gives
    // "2,1,3".
    EXPECT_EQ(HttpConfigOptionsText(1), "1,2,3");
    EXPECT_EQ(HttpConfigOptionsText(2), "2,1,3");
    EXPECT_EQ(HttpConfigOptionsText(3), "3,1,2");
}

// Delta 0 applies the Servers part and skips the devices; Delta 1 does the reverse. The same body
// is sent both ways, so each half shows what was left alone.
TEST_F(HostDocuments, DeltaDecidesWhatAConfigurationDocumentApplies)
{
    const std::string body = "<Devices ID=\"3473408\"><Device Number=\"1\" ipAddress=\"x\"/></Devices>"
                             "<Servers><Server><Globals IPCameraNTPAddress=\"ntp.example\" SecondsPerConnect=\"42\"/>"
                             "</Server></Servers>";
    Configure("<Qarn Delta=\"0\">" + body + "</Qarn>");
    EXPECT_EQ(manager->Device(1), nullptr);
    EXPECT_EQ(instance.GetNtpServer(), "ntp.example");
    EXPECT_EQ(instance.GetSecondsPerConnect(), 42);
    EXPECT_TRUE(Descriptions().empty());

    // Set to values the body does not contain, so that a Delta 1 document touching the server
    // settings would show.
    instance.SetNtpServer("");
    instance.SetSecondsPerConnect(300);
    Configure("<Qarn Delta=\"1\">" + body + "</Qarn>");
    EXPECT_NE(manager->Device(1), nullptr);
    EXPECT_EQ(instance.GetNtpServer(), "");
    EXPECT_EQ(instance.GetSecondsPerConnect(), 300);

    // A Delta that is missing or not a number does not count as 1, so the device is not created.
    for (const char* root : {"<Qarn>", "<Qarn Delta=\"x\">"}) {
        Configure(std::string(root) +
                  "<Devices ID=\"3473408\"><Device Number=\"2\" ipAddress=\"x\"/></Devices></Qarn>");
        EXPECT_EQ(manager->Device(2), nullptr) << root;
    }
}

TEST_F(HostDocuments, NewDevicesAreAppliedAsInitialWithHostMode)
{
    Configure("<Qarn Delta=\"1\"><Devices ID=\"3473408\"><Device Number=\"7\" ipAddress=\"x\"/></Devices></Qarn>");
    // Device 7 exists from here on; clearing the records leaves only the effects of the next
    // document.
    script.calls.clear();
    Host::Packets().clear();
    Configure("<Qarn Delta=\"1\"><Devices ID=\"3473408\"><Device Number=\"3\" ipAddress=\"a\"/>"
              "<Device Number=\"4\" ipAddress=\"b\"/><Device Number=\"7\" tag=\"again\"/></Devices></Qarn>");
    // Devices 3 and 4 are new and get initial=1. Device 7 was already there and gets initial=0,
    // with the same mode.
    EXPECT_EQ(script.calls, (std::vector<std::string>{"apply 3 initial=1 mode=2", "apply 4 initial=1 mode=2",
                                                      "apply 7 initial=0 mode=2 again"}));
    EXPECT_EQ(Descriptions().size(), 1u) << "one description for the whole document";

    // Nothing changed: no description.
    Host::Packets().clear();
    // The scripted devices now report that applying changed nothing, which is what decides whether
    // a description is sent.
    script.applyChanged = false;
    Configure("<Qarn Delta=\"1\"><Devices ID=\"3473408\"><Device Number=\"7\"/></Devices></Qarn>");
    EXPECT_TRUE(Descriptions().empty());
}

TEST_F(HostDocuments, DeviceNumbersOutsideTheTableAreIgnored)
{
    // Numbers 0 and 257, a non-number and a missing number are skipped without stopping the
    // document; 256 is the highest accepted. Its second entry finds the device already made, hence
    // initial=0.
    Configure("<Qarn Delta=\"1\"><Devices ID=\"3473408\"><Device Number=\"0\" ipAddress=\"a\"/>"
              "<Device Number=\"257\" ipAddress=\"a\"/><Device Number=\"x\" ipAddress=\"a\"/>"
              "<Device ipAddress=\"a\"/><Device Number=\"256\" ipAddress=\"a\"/>"
              "<Device Number=\"256\" ipAddress=\"a\"/></Devices></Qarn>");
    EXPECT_EQ(script.calls, (std::vector<std::string>{"apply 256 initial=1 mode=2", "apply 256 initial=0 mode=2"}));
    EXPECT_NE(manager->Device(256), nullptr);
    // Device 256 cannot carry a media address; said once.
    size_t warnings = 0;
    // The comparison adds 1 for each matching line, so this counts how often the warning was
    // logged although device 256 was applied twice.
    for (auto& line : Host::Logs(LogWarning))
        warnings += line.find("Device 256 has no media address") != std::string::npos;
    EXPECT_EQ(warnings, 1u);
    EXPECT_FALSE(DeviceHasMediaAddress(256));
    // A media address has one byte for the device, as in 0x350118 for device 1, so 255 is the last
    // number that fits.
    EXPECT_TRUE(DeviceHasMediaAddress(255));
}

TEST_F(HostDocuments, EmptyAddressRemovesADevice)
{
    Configure("<Qarn Delta=\"1\"><Devices ID=\"3473408\"><Device Number=\"5\" ipAddress=\"a\"/></Devices></Qarn>");
    Host::Packets().clear();
    script.calls.clear();
    // An empty address for a device that does not exist neither creates nor removes one, so the
    // host is sent no description.
    Configure("<Qarn Delta=\"1\"><Devices ID=\"3473408\"><Device Number=\"6\" ipAddress=\"\"/></Devices></Qarn>");
    EXPECT_TRUE(script.calls.empty());
    EXPECT_TRUE(Descriptions().empty());
    Configure("<Qarn Delta=\"1\"><Devices ID=\"3473408\"><Device Number=\"5\" ipAddress=\"\"/></Devices></Qarn>");
    // The device is told of its removal before it is deleted; the other order would call into a
    // destroyed object.
    EXPECT_EQ(script.calls, (std::vector<std::string>{"removed 5", "deleted 5"}));
    EXPECT_EQ(manager->Device(5), nullptr);
    EXPECT_EQ(Descriptions().size(), 1u);
}

TEST_F(HostDocuments, DeviceThatCannotBeMadeIsSkipped)
{
    // The instance now declines to make devices. The slot stays empty, and since nothing changed
    // no description goes out.
    instance.refuse = true;
    Configure("<Qarn Delta=\"1\"><Devices ID=\"3473408\"><Device Number=\"1\" ipAddress=\"a\"/></Devices></Qarn>");
    EXPECT_EQ(manager->Device(1), nullptr);
    EXPECT_TRUE(Descriptions().empty());
}

TEST_F(HostDocuments, NtpServerChangesReachEveryDeviceOnlyWhenTheTextChanges)
{
    Configure("<Qarn Delta=\"1\"><Devices ID=\"3473408\"><Device Number=\"1\" ipAddress=\"a\"/>"
              "<Device Number=\"3\" ipAddress=\"a\"/></Devices></Qarn>");
    script.calls.clear();
    const std::string ntp = "<Qarn Delta=\"0\"><Servers><Server><Globals IPCameraNTPAddress=\"";
    // The first document changes the empty server name to "pool" and reaches both devices, the
    // second repeats it and reaches none, and the third empties it and reaches both again. That
    // makes four calls, not six.
    Configure(ntp + "pool\"/></Server></Servers></Qarn>");
    Configure(ntp + "pool\"/></Server></Servers></Qarn>");
    Configure(ntp + "\"/></Server></Servers></Qarn>");
    EXPECT_EQ(script.calls, (std::vector<std::string>{"ntp 1", "ntp 3", "ntp 1", "ntp 3"}));
}

TEST_F(HostDocuments, SecondsPerConnectBelowOneIsIgnored)
{
    const std::string head = "<Qarn Delta=\"0\"><Servers><Server><Globals SecondsPerConnect=\"";
    const std::string tail = "\"/></Server></Servers></Qarn>";
    struct Case {
        // The cases run in order on one instance, so a refused text leaves the 30 set by the
        // first. " 12s" shows that leading space and trailing text are tolerated, and 1 is the
        // smallest value accepted.
        const char* text;
        int expected;
    } cases[] = {{"30", 30}, {"0", 30}, {"-5", 30}, {"abc", 30}, {" 12s", 12}, {"1", 1}};
    for (const Case& c : cases) {
        Configure(head + c.text + tail);
        EXPECT_EQ(instance.GetSecondsPerConnect(), c.expected) << c.text;
    }
}

// Leading space is skipped and reading stops at the first non-digit, so "3473408abc" still matches
// 0x350000. A number too large for 32 bits, an empty text and a missing attribute do not match.
TEST(IdMatching, ReadsAnUnsignedDecimalPrefix)
{
    struct Case {
        const char* id;
        bool matches;
    } cases[] = {{"3473408", true},   {" 3473408", true}, {"3473408abc", true},   {"3473409", false},
                 {"x3473408", false}, {"", false},        {"99999999999", false}, {nullptr, false}};
    for (const Case& c : cases) {
        TiXmlElement e("Devices");
        if (c.id)
            e.SetAttribute("ID", c.id);
        EXPECT_EQ(IdMatches(&e, 0x350000), c.matches) << (c.id ? c.id : "(none)");
    }
}

TEST_F(HostDocuments, ElementsForAnotherPluginAreIgnored)
{
    // The first element has an ID one too high and the second has none, so both are skipped. The
    // third has a leading space and still matches, which also shows that skipping does not end the
    // document.
    Configure("<Qarn Delta=\"1\"><Devices ID=\"3473409\"><Device Number=\"1\" ipAddress=\"a\"/></Devices>"
              "<Devices><Device Number=\"2\" ipAddress=\"a\"/></Devices>"
              "<Devices ID=\" 3473408\"><Device Number=\"3\" ipAddress=\"a\"/></Devices></Qarn>");
    EXPECT_EQ(manager->Device(1), nullptr);
    EXPECT_EQ(manager->Device(2), nullptr);
    EXPECT_NE(manager->Device(3), nullptr);
}

TEST_F(HostDocuments, AnalyticsGoToExistingDevicesWithTheDocumentsInitial)
{
    Configure("<Qarn Delta=\"1\"><Devices ID=\"3473408\"><Device Number=\"2\" ipAddress=\"a\"/></Devices>"
              "<Analytics ID=\"3473408\"><Device Number=\"2\"/><Device Number=\"3\"/></Analytics>"
              "<Analytics ID=\"1\"><Device Number=\"2\"/></Analytics></Qarn>");
    // Device 2 is created by the Devices part first, so the Analytics part of the same document
    // can find it. It gets initial=0 there although the device itself was new. Device 3 does not
    // exist and is not created, and the element with ID 1 is skipped.
    EXPECT_EQ(script.calls, (std::vector<std::string>{"apply 2 initial=1 mode=2", "analytics 2 initial=0"}));
}

TEST_F(HostDocuments, UnparseableDocumentsAreLoggedAfterTheBufferIsReleased)
{
    Configure("<Qarn Delta=\"1\"><Devices>");
    Command("<Qarn><oops");
    const auto errors = Host::Logs(LogError);
    ASSERT_EQ(errors.size(), 2u);
    // Only the start of each line is compared, because the rest is the parser's own message.
    EXPECT_EQ(errors[0].rfind("config xml document error ", 0), 0u);
    EXPECT_EQ(errors[1].rfind("write xml document error ", 0), 0u);
    // A document that fails to parse must still give its buffer back, once per document.
    EXPECT_EQ(Host::Releases().size(), 2u);
    EXPECT_EQ(Host::Packets()[0].type, uint32_t(HostPacketBufferRelease)) << "released before acting";
}

// A level opens with a start tag that is not self-closing: with a limit of 2, a third level
// written as <c/> passes, while <c></c> does not. Tags inside comments, attribute values and CDATA
// are not counted, and siblings do not add up because each closes before the next opens.
TEST(XmlNesting, CountsOnlyRealElementLevels)
{
    struct Case {
        std::string text;
        int max;
        bool within;
    } cases[] = {
        {"<a><b><c/></b></a>", 2, true},
        {"<a><b><c></c></b></a>", 2, false},
        {"<?xml version=\"1.0\"?><!-- <x><y><z> --><a x=\"<b><c>\"><![CDATA[<d><e>]]></a>", 1, true},
        {"<a><b/><b/><b/><b/></a>", 2, true},
        {"<a>text > more</a><a/>", 1, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(XmlNestingWithin(c.text, c.max), c.within) << c.text;
}

TEST_F(HostDocuments, DeeplyNestedDocumentsAreRefusedBeforeParsing)
{
    // TinyXML parses child elements by recursion, so 200000 open levels could exhaust the stack.
    // The nesting check therefore has to come before the parser.
    std::string deep;
    for (int i = 0; i < 200000; ++i)
        deep += "<a>";
    Configure("<Qarn Delta=\"1\">" + deep);
    Command("<Qarn>" + deep);
    const auto errors = Host::Logs(LogError);
    // The text names the nesting and not a parse error, although the elements are also never
    // closed, so the check came first.
    EXPECT_EQ(errors, (std::vector<std::string>{"config xml document error elements nested too deeply",
                                                "write xml document error elements nested too deeply"}));
    EXPECT_EQ(Host::Releases().size(), 2u);
}

TEST_F(HostDocuments, CommandsReachTheirDevices)
{
    Configure("<Qarn Delta=\"1\"><Devices ID=\"3473408\"><Device Number=\"1\" ipAddress=\"a\"/>"
              "<Device Number=\"2\" ipAddress=\"a\"/></Devices></Qarn>");
    script.calls.clear();
    // A Devices element is followed both inside PTZ and directly under the root, but the inner one
    // with ID 5 is skipped. Device 9 does not exist and receives nothing. WebServices carries no
    // ID and still reaches device 2.
    Command("<Qarn><PTZ ID=\"3473408\"><Devices ID=\"3473408\"><Device Number=\"1\" tag=\"ptz\"/></Devices>"
            "<Devices ID=\"5\"><Device Number=\"1\" tag=\"other\"/></Devices></PTZ>"
            "<Devices ID=\"3473408\"><Device Number=\"2\" tag=\"cmd\"/><Device Number=\"9\" tag=\"none\"/></Devices>"
            "<WebServices><Device Number=\"2\"/></WebServices></Qarn>");
    EXPECT_EQ(script.calls, (std::vector<std::string>{"command 1 ptz", "command 2 cmd", "web 2"}));
}

// An instance that offers storage reservations.
class StorageInstance : public TestInstance, public ipcam::IEdgeStorPlugIn {
public:
    using TestInstance::TestInstance;
    void ReserveStorage(const ipcam::StorageGuid& g, const std::string& tmp, const std::string& out) override
    {
        // Logs the first byte of the GUID in decimal, so a GUID starting with 0A appears as 10.
        log.push_back("reserve " + std::to_string(g[0]) + " " + tmp + " " + out);
    }
    void ReleaseStorage(const ipcam::StorageGuid& g) override { log.push_back("release " + std::to_string(g[0])); }
    std::vector<std::string> log;
};

TEST(StorageReservations, ReserveOrReleaseByTheRules)
{
    Host::Install();
    std::vector<std::string> trace;
    Clock clock;
    DeviceScript script(trace, clock);
    StorageInstance instance(script, trace, clock);
    ManagerSeams seams;
    seams.instance = &instance;
    seams.delayed = new ClockedDelayed(clock, trace);
    seams.requestExecutor = new FakeRequestExecutor(trace);
    // Declared before the manager and so destroyed after it, which keeps the delayed execution
    // alive for as long as the manager may use it.
    std::unique_ptr<ipcam::IDelayedExecution> delayedOwner(seams.delayed);
    ipManager manager(seams);
    // Calls HandleWrite directly with a parsed document, so an exception thrown inside reaches the
    // test.
    auto command = [&](const std::string& reservation) {
        TiXmlDocument doc;
        doc.Parse(("<Qarn><Storage><Reservation " + reservation + "/></Storage></Qarn>").c_str());
        manager.HandleWrite(doc);
    };
    const std::string guid = "GUID=\"{0A234567-89ab-cdef-0123-456789ABCDEF}\" ";
    command(guid + "ReserveGB=\"10\" TmpDir=\"/t\" OutDir=\"/o\"");
    // 4294967296 is 2 to the power 32, one more than an unsigned 32-bit number can hold. It ends
    // in a release, as do a missing OutDir and a negative size.
    command(guid + "ReserveGB=\"4294967296\" TmpDir=\"/t\" OutDir=\"/o\"");
    command(guid + "ReserveGB=\"10\" TmpDir=\"/t\"");
    command(guid + "ReserveGB=\"-1\" TmpDir=\"/t\" OutDir=\"/o\"");
    command(guid + "TmpDir=\"/t\" OutDir=\"/o\""); // no ReserveGB: nothing
    // The 10 in these lines is the first GUID byte, 0x0A, not the ReserveGB value, which happens
    // to be the same. The fifth command leaves no line.
    EXPECT_EQ(instance.log, (std::vector<std::string>{"reserve 10 /t /o", "release 10", "release 10", "release 10"}));
    try {
        command("GUID=\"not-a-guid\" ReserveGB=\"1\"");
        FAIL() << "an invalid GUID ends the document";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "invalid uuid string");
    }
    ipPlugin::SetHostCallback(nullptr);
}

TEST_F(HostDocuments, StorageIsIgnoredByAnInstanceWithoutStorage)
{
    // The GUID is invalid and would throw if it were read; the absence of an error shows that the
    // element is passed over.
    Command("<Qarn><Storage><Reservation GUID=\"bad\" ReserveGB=\"1\"/></Storage></Qarn>");
    EXPECT_TRUE(Host::Logs(LogError).empty());
}

TEST(Uuids, TextFormsThatParse)
{
    const ipcam::StorageGuid expected = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                         0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
    // The accepted forms are 32 hexadecimal digits in either case, with or without dashes, and
    // with or without a pair of braces.
    for (const char* text : {"0123456789abcdeffedcba9876543210", "01234567-89AB-CDEF-FEDC-BA9876543210",
                             "{01234567-89ab-cdef-fedc-ba9876543210}", "{0123456789abcdeffedcba9876543210}"})
        EXPECT_EQ(ParseUuid(text), expected) << text;
    // These fail in turn for having no digits, empty braces, 31 digits, 33 digits, an underscore
    // in place of a dash, an unclosed brace and a letter that is not hexadecimal.
    for (const char* text : {"", "{}", "0123456789abcdeffedcba987654321", "0123456789abcdeffedcba98765432100",
                             "01234567-89ab-cdef-fedc_ba9876543210", "{01234567-89ab-cdef-fedc-ba9876543210",
                             "0123456789abcdeffedcba987654321g"})
        EXPECT_THROW(ParseUuid(text), std::runtime_error) << text;
}

// ---- the open sequence ----

TEST_F(HostDocuments, OpenWithoutAFileSendsModulesAndOneDescription)
{
    // With no file there are no devices to restore, so Open sends the modules and then a single
    // description with an empty device list.
    manager->Open();
    const auto docs = Descriptions();
    ASSERT_EQ(docs.size(), 2u);
    EXPECT_NE(docs[0].find("<Modules>"), std::string::npos);
    EXPECT_EQ(docs[1], DevicesHead() + "</Devices><Analytics ID=\"3473408\" /></Qarn>");
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "OnOpen"), 1);
    ASSERT_TRUE(executor->reporter);
    // The percent sign shows that the reported text is logged as it stands and not used as a
    // format string.
    executor->reporter("Error '100%' processing HTTP response.");
    EXPECT_TRUE(Host::HasLog("Error '100%' processing HTTP response.", LogError));
    // The executor's limits are left untouched when there is no configuration file.
    EXPECT_TRUE(executor->limits.empty());
    // The description was saved as the configuration file.
    TiXmlDocument saved;
    EXPECT_TRUE(LoadXmlFile(saved, instance.file));
}

TEST_F(HostDocuments, OpenWithAFileRecreatesItsDevicesAndLimitsBothExecutors)
{
    WriteConfigFile("<?xml version=\"1.0\"?><Qarn><Devices ID=\"3473408\"><Device Number=\"1\" ipAddress=\"a\"/>"
                    "<Device Number=\"2\" ipAddress=\"a\"/><Device Number=\"3\" ipAddress=\"a\"/></Devices>"
                    "<Devices ID=\"1\"><Device Number=\"4\"/><Device Number=\"5\"/><Device Number=\"6\"/>"
                    "<Device Number=\"7\"/></Devices></Qarn>");
    manager->Open();
    // The file holds seven Device elements, four of them under another plug-in's ID, and 14 is
    // twice seven. The second number is also the limit given to the delayed executor.
    EXPECT_EQ(executor->limits, (std::vector<std::pair<uint32_t, uint32_t>>{{14, 4096}}));
    EXPECT_EQ(delayed.GetStatistics().limit, 4096u);
    // The file's root has no Delta and its devices are still created, unlike in a document from
    // the host. They are applied with mode=0, where host documents give mode=2.
    EXPECT_EQ(script.calls, (std::vector<std::string>{"apply 1 initial=1 mode=0", "apply 2 initial=1 mode=0",
                                                      "apply 3 initial=1 mode=0"}));
    EXPECT_EQ(Descriptions().size(), 3u) << "modules, the change, and the one Open sends";
}

TEST_F(HostDocuments, OpenWithAFileWithoutQarnSendsNoDescription)
{
    // The file parses but has another root element, so there is no configuration to apply and no
    // description follows.
    WriteConfigFile("<?xml version=\"1.0\"?><Other/>");
    manager->Open();
    EXPECT_EQ(Descriptions().size(), 1u); // the modules document only
}

} // namespace

// ---- the real instance, with devices made through its factory seam ----

#include "core/DeviceFactory.h"

namespace {

// The factory is a plain function taking only a number, so the script has to reach it through this
// pointer, set before the first device is made.
DeviceScript* g_factoryScript = nullptr;

ipDevice* MakeFakeDevice(int number)
{
    return new FakeDevice(number, *g_factoryScript);
}

TEST(RealInstance, MakesDevicesThroughTheFactorySeam)
{
    Host::Install();
    std::vector<std::string> trace;
    Clock clock;
    DeviceScript script(trace, clock);
    g_factoryScript = &script;
    ipPlugin::DeviceFactory previous = ipPlugin::SetDeviceFactory(&MakeFakeDevice);
    ManagerSeams seams;
    // Lives on the stack and is declared before the manager, so it outlasts it.
    ClockedDelayed delayed(clock, trace);
    seams.delayed = &delayed;
    seams.requestExecutor = new FakeRequestExecutor(trace);
    testsupport::TempFolder folder("factory");
    ASSERT_TRUE(folder.Ok());
    const char* dir = folder.Path().c_str();
    char cwd[4096];
    ASSERT_EQ(getcwd(cwd, sizeof cwd), cwd);
    // The real instance saves to the relative name Torvane.xml, so the test moves into a temporary
    // folder to keep the file out of the starting directory.
    ASSERT_EQ(chdir(dir), 0);
    {
        // The inner block destroys the manager, and its device with it, while the fake factory,
        // the script and the temporary folder are still in place.
        ipManager manager(seams);
        TiXmlDocument doc;
        doc.Parse("<Qarn Delta=\"1\"><Devices ID=\"3473408\"><Device Number=\"12\" ipAddress=\"10.1.1.1\"/>"
                  "</Devices></Qarn>");
        manager.ApplyConfig(doc, false);
        EXPECT_NE(manager.Device(12), nullptr);
        // The factory made a fake device, so the call shows up in the script just as it does with
        // the test instance.
        EXPECT_EQ(script.calls, std::vector<std::string>{"apply 12 initial=1 mode=2"});
        TiXmlDocument saved;
        EXPECT_TRUE(LoadXmlFile(saved, "Torvane.xml"));
    }
    // The directory is restored before the temporary folder object goes out of scope, so the
    // process is no longer inside that folder by then.
    EXPECT_EQ(chdir(cwd), 0);
    // The factory setting is shared by the process, so the earlier one is put back for tests that
    // run later.
    ipPlugin::SetDeviceFactory(previous);
    ipPlugin::SetHostCallback(nullptr);
}

} // namespace
