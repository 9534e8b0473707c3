/*
 * Builds small XML trees that report one change on a device and hands them to the host as status
 * packets. Most notifiers fill a Device element on the stack and pass it to SendDeviceStatus,
 * which copies it into a fresh document under Qarn / Devices. NotifyAnalyticsRule builds its own
 * document, because its frame is Analytics. The channel notifiers are thin fronts for
 * ChannelConnected or NotifyChannelStatus, which decide where the channel element hangs in the
 * tree. No state is kept between calls, so each document stands on its own.
 */
#include "core/StatusDocuments.h"

#include "core/ipPlugin.h"
#include "core/ipPluginInstance.h"

#include <tinyxml.h>

#include <ctime>
#include <memory>
#include <string>

namespace {

// LinkEndChild takes ownership of the new element, so the parent frees it and callers must not
// delete the returned pointer.
TiXmlElement* Child(TiXmlElement* parent, const char* name)
{
    return parent->LinkEndChild(new TiXmlElement(name))->ToElement();
}

TiXmlElement* NumberedChild(TiXmlElement* parent, const char* name, int32_t number)
{
    TiXmlElement* child = Child(parent, name);
    child->SetAttribute("Number", number);
    return child;
}

// Time keeps the low 32 bits of the value and writes them as a signed number: 1700000000 stays as
// it is, while 2147483648 comes out as -2147483648.
void SetTime(TiXmlElement* element, int64_t time, uint16_t milliseconds)
{
    element->SetAttribute("Time", static_cast<int>(static_cast<int32_t>(static_cast<uint32_t>(time))));
    element->SetAttribute("Milliseconds", std::to_string(static_cast<unsigned>(milliseconds)));
}

// Lays down what the documents share: the declaration, the Qarn root and one frame element
// carrying the plug-in's ID. The frame is handed back through the reference so that the caller can
// hang its content there; it belongs to the document.
TiXmlDocument NewStatusDocument(TiXmlElement*& frame, const char* frameName)
{
    TiXmlDocument document;
    document.LinkEndChild(new TiXmlDeclaration("", "", ""));
    TiXmlElement* root = static_cast<TiXmlElement*>(document.LinkEndChild(new TiXmlElement("Qarn")));
    frame = Child(root, frameName);
    frame->SetAttribute("ID", std::to_string(GetPluginInstance()->GetId()));
    return document;
}

// Codec / Encoder (Number 0) / <inner> below parent; returns the inner element.
TiXmlElement* EncoderChild(TiXmlElement* parent, const char* inner, int32_t number)
{
    TiXmlElement* codec = Child(parent, "Codec");
    TiXmlElement* encoder = NumberedChild(codec, "Encoder", 0);
    return NumberedChild(encoder, inner, number);
}

// Shared by the audio, plain and in-context channel notifiers. A Context level is inserted only
// when the caller asks for one and the number is not 0, so context 0 produces the same tree as no
// context at all.
void ChannelConnected(int32_t device, int32_t channel, int32_t context, bool inContext, const char* inner,
                      int32_t connected, int64_t time, uint16_t milliseconds)
{
    TiXmlElement element("Device");
    element.SetAttribute("Number", device);
    TiXmlElement* parent = &element;
    if (inContext && context != 0)
        parent = NumberedChild(&element, "Context", context);
    TiXmlElement* channelElement = EncoderChild(parent, inner, channel);
    channelElement->SetAttribute("Connected", connected);
    SetTime(channelElement, time, milliseconds);
    ipPlugin::SendDeviceStatus(element);
}

} // namespace

// The fixed codes 0 to 4 lie below 200, so in a Status attribute they cannot be mistaken for an
// HTTP code passed through by StatusFromHttpCode. New fixed codes have to stay below 200 as well.
StatusCode StatusOk()
{
    return 0;
}
StatusCode StatusConnectionLost()
{
    return 1;
}
StatusCode StatusNetworkError()
{
    return 2;
}
StatusCode StatusStreamError()
{
    return 3;
}
StatusCode StatusRebootRequired()
{
    return 4;
}

// Both ends of the range are included: 200, 404 and 600 pass through unchanged, while -1, 100 and
// 601 become the network error code 2.
StatusCode StatusFromHttpCode(int32_t code)
{
    return code >= 200 && code <= 600 ? code : StatusNetworkError();
}

// Accepts the same range as StatusFromHttpCode but answers -1 for the rest, so the caller can tell
// an unusable code from a network error.
StatusCode CheckHttpStatus(const int32_t& code)
{
    return code >= 200 && code <= 600 ? code : -1;
}

void ipPlugin::SendDeviceStatus(const TiXmlElement& device)
{
    TiXmlElement* devices = nullptr;
    TiXmlDocument document = NewStatusDocument(devices, "Devices");
    // InsertEndChild stores a clone, which lets callers pass an element from their stack.
    // LinkEndChild would make the document delete an object it does not own.
    devices->InsertEndChild(device);
    ipPlugin::SendXmlDocument(document, HostPacketStatus);
}

// The context shows up in one of two places. A number other than 0 wraps the Video element in a
// Context element; 0 leaves out that level and is written as a Context attribute on the Input
// instead.
void NotifyInputMotion(int32_t device, int32_t input, int32_t context, int32_t motion, int64_t time,
                       uint16_t milliseconds)
{
    TiXmlElement element("Device");
    element.SetAttribute("Number", device);
    TiXmlElement* parent = &element;
    if (context != 0)
        parent = NumberedChild(&element, "Context", context);
    TiXmlElement* inputElement = NumberedChild(Child(parent, "Video"), "Input", input);
    inputElement->SetAttribute("Motion", motion);
    SetTime(inputElement, time, milliseconds);
    if (context == 0)
        inputElement->SetAttribute("Context", 0);
    ipPlugin::SendDeviceStatus(element);
}

void NotifyInputMotionSimple(int32_t device, int32_t input, int32_t motion, int64_t time, uint16_t milliseconds)
{
    NotifyInputMotion(device, input, 0, motion, time, milliseconds);
}

void NotifyInputLoss(int32_t device, int32_t input, int32_t loss, int64_t time, uint16_t milliseconds)
{
    TiXmlElement element("Device");
    element.SetAttribute("Number", device);
    TiXmlElement* inputElement = NumberedChild(Child(&element, "Video"), "Input", input);
    inputElement->SetAttribute("Loss", loss);
    SetTime(inputElement, time, milliseconds);
    ipPlugin::SendDeviceStatus(element);
}

void NotifyAudioChannel(int32_t device, int32_t channel, int32_t connected, int64_t time, uint16_t milliseconds)
{
    ChannelConnected(device, channel, 0, false, "AudioChannel", connected, time, milliseconds);
}

void NotifyChannel(int32_t device, int32_t channel, int32_t connected, int64_t time, uint16_t milliseconds)
{
    ChannelConnected(device, channel, 0, false, "Channel", connected, time, milliseconds);
}

void NotifyChannelInContext(int32_t device, int32_t channel, int32_t context, int32_t connected, int64_t time,
                            uint16_t milliseconds)
{
    ChannelConnected(device, channel, context, true, "Channel", connected, time, milliseconds);
}

// The second argument is written as HttpStatus exactly as given, without a range check. Status is
// 0 whatever that value is.
void NotifyHttpStatus(int32_t device, int32_t scheme)
{
    TiXmlElement element("Device");
    element.SetAttribute("Number", device);
    element.SetAttribute("HttpStatus", scheme);
    element.SetAttribute("Status", 0);
    ipPlugin::SendDeviceStatus(element);
}

void NotifyTransportStatus(int32_t device, int32_t value)
{
    TiXmlElement element("Device");
    element.SetAttribute("Number", device);
    element.SetAttribute("TransportStatus", value);
    element.SetAttribute("Status", 0);
    ipPlugin::SendDeviceStatus(element);
}

// Works in two steps: first the attributes go onto the target, which is the Device itself for kind
// 0 and a separate Channel element otherwise, then that Channel is hung into the tree. In mode 1
// connected, time and milliseconds are ignored; in mode 2 status is.
void NotifyChannelStatus(int32_t kind, int32_t mode, int32_t device, int32_t channel, int32_t context,
                         int32_t connected, StatusCode status, int64_t time, uint16_t milliseconds)
{
    TiXmlElement element("Device");
    element.SetAttribute("Number", device);
    // Holds the channel element while it has no parent, so that it is freed if something throws
    // before it is linked.
    std::unique_ptr<TiXmlElement> channelElement;
    TiXmlElement* target = &element;
    if (kind != 0) {
        channelElement.reset(new TiXmlElement("Channel"));
        channelElement->SetAttribute("Number", channel);
        target = channelElement.get();
    }
    if (mode == 1) {
        target->SetAttribute("Status", status);
    } else {
        target->SetAttribute("Connected", connected);
        SetTime(target, time, milliseconds);
        if (mode != 2)
            target->SetAttribute("Status", status);
    }
    if (kind != 0) {
        TiXmlElement* parent = &element;
        // Kind 1 ignores the context even when one is given. Kind 2 with context 3 and channel 5
        // gives Device / Context 3 / Codec / Encoder 0 / Channel 5; with context 0 the Context
        // level is left out.
        if (context != 0 && kind != 1)
            parent = NumberedChild(&element, "Context", context);
        TiXmlElement* codec = Child(parent, "Codec");
        TiXmlElement* encoder = NumberedChild(codec, "Encoder", 0);
        // The parent becomes the owner here, so the unique_ptr has to let go or the element would
        // be deleted twice.
        encoder->LinkEndChild(channelElement.release());
    }
    ipPlugin::SendDeviceStatus(element);
}

// Stamps the change with the current wall clock in whole seconds, which is why the milliseconds
// are 0. Mode 0 sends the connection flag and the status together.
void NotifyConnectedState(const StatusTarget& target, StatusCode status, int32_t connected)
{
    NotifyChannelStatus(target.kind, 0, target.device, target.channel, target.context, connected, status,
                        static_cast<int64_t>(std::time(nullptr)), 0);
}

// Mode 1 writes just the Status attribute, so the zeros passed for connected and time never reach
// the document.
void NotifyStatus(const StatusTarget& target, StatusCode status)
{
    NotifyChannelStatus(target.kind, 1, target.device, target.channel, target.context, 0, status, 0, 0);
}

// Inputs and outputs share one tree, Device / Trigger / Input or Output, and differ only in the
// name of the last element.
void NotifyAlarm(int32_t device, int32_t number, bool isInput, int32_t alarm, int64_t time, uint16_t milliseconds)
{
    TiXmlElement element("Device");
    element.SetAttribute("Number", device);
    TiXmlElement* io = NumberedChild(Child(&element, "Trigger"), isInput ? "Input" : "Output", number);
    io->SetAttribute("Alarm", alarm);
    SetTime(io, time, milliseconds);
    ipPlugin::SendDeviceStatus(element);
}

void NotifyInputAlarm(int32_t device, int32_t number, int32_t alarm, int64_t time, uint16_t milliseconds)
{
    NotifyAlarm(device, number, true, alarm, time, milliseconds);
}

void NotifyOutputAlarm(int32_t device, int32_t number, int32_t alarm, int64_t time, uint16_t milliseconds)
{
    NotifyAlarm(device, number, false, alarm, time, milliseconds);
}

// Does not go through SendDeviceStatus, because that would place the Device under Devices. Here
// the tree is Analytics / Device / Input / Rule, and the alarm and its time sit on the Rule.
void NotifyAnalyticsRule(int32_t device, int32_t input, int32_t ruleId, int32_t alarm, int64_t time,
                         uint16_t milliseconds)
{
    TiXmlElement* analytics = nullptr;
    TiXmlDocument document = NewStatusDocument(analytics, "Analytics");
    TiXmlElement* deviceElement = NumberedChild(analytics, "Device", device);
    TiXmlElement* inputElement = NumberedChild(deviceElement, "Input", input);
    TiXmlElement* rule = Child(inputElement, "Rule");
    rule->SetAttribute("ID", ruleId);
    rule->SetAttribute("Alarm", alarm);
    SetTime(rule, time, milliseconds);
    ipPlugin::SendXmlDocument(document, HostPacketStatus);
}

// Writes one AuxCommand per pair, in the order of the vector. An empty vector still sends an
// AuxCommands element, without entries.
void NotifyAuxCommands(int32_t device, int32_t input, const std::vector<std::pair<std::string, std::string>>& commands)
{
    TiXmlElement element("Device");
    element.SetAttribute("Number", device);
    TiXmlElement* aux = Child(Child(&element, "PTZ"), "AuxCommands");
    aux->SetAttribute("Input", input);
    for (const auto& command : commands) {
        TiXmlElement* entry = Child(aux, "AuxCommand");
        entry->SetAttribute("Name", command.first);
        entry->SetAttribute("Value", command.second);
    }
    ipPlugin::SendDeviceStatus(element);
}
