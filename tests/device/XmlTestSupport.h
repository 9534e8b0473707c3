#pragma once

// XML in and out for the settings tests: a parsed document that keeps its root alive, and the
// one-line text an element writes.

#include <tinyxml.h>

#include <gtest/gtest.h>

#include <string>

inline std::string Print(const TiXmlNode& node)
{
    TiXmlPrinter printer;
    printer.SetStreamPrinting();
    node.Accept(&printer);
    return printer.Str();
}

// Parses `xml` (a parse error fails the test) and keeps the document alive for the returned root.
class Doc {
public:
    explicit Doc(const std::string& xml)
    {
        doc_.Parse(xml.c_str());
        EXPECT_FALSE(doc_.Error()) << doc_.ErrorDesc() << " in " << xml;
    }
    const TiXmlElement* Root() const { return doc_.RootElement(); }

private:
    TiXmlDocument doc_;
};

// Leaves out of every Channel below the element what its stream settings decide (the Quality and the
// settings child): a device takes its own quality over only on the second reading of a channel.
inline void StripStreamSettings(TiXmlElement& element)
{
    for (TiXmlElement* child = element.FirstChildElement(); child != nullptr; child = child->NextSiblingElement()) {
        if (std::string(child->Value()) == "Channel") {
            child->RemoveAttribute("Quality");
            if (TiXmlElement* settings = child->FirstChildElement("StreamSettings"))
                child->RemoveChild(settings);
        }
        StripStreamSettings(*child);
    }
}
