// Host command documents: recording marks for the inputs, PTZ opcodes, alarm presets and relay outputs.

#include "device/CDevice.h"

#include "core/StatusDocuments.h"
#include "core/Utilities.h"
#include "core/ipPlugin.h"
#include "device/CInput.h"
#include "device/protocol/HikProtocol.h"

#include <tinyxml.h>

#include <climits>
#include <cmath>

namespace {

enum class PtzAction { Move, SetPreset, ClearPreset, GotoPreset };

// One host PTZ opcode. A move sets one field of the input's PTZ state: to `fixed` when sign is 0,
// else to sign * (Parm + offset) with Parm first held within 0..maxParm.
struct PtzOpcodeRow {
    int32_t opcode;
    PtzAction action;
    int32_t hik::PtzState::*field;
    int32_t fixed;
    int32_t sign;
    int32_t offset;
    int32_t maxParm;
};

// Pan and tilt speeds count up to 63 and zoom speeds up to 4; presets are any non-negative number.
const PtzOpcodeRow PtzOpcodeTable[] = {
    {10, PtzAction::Move, &hik::PtzState::iris, 1, 0, 0, 0},   {11, PtzAction::Move, &hik::PtzState::iris, -1, 0, 0, 0},
    {62, PtzAction::Move, &hik::PtzState::iris, 0, 0, 0, 0},   {12, PtzAction::Move, &hik::PtzState::focus, 1, 0, 0, 0},
    {13, PtzAction::Move, &hik::PtzState::focus, -1, 0, 0, 0}, {63, PtzAction::Move, &hik::PtzState::focus, 0, 0, 0, 0},
    {17, PtzAction::Move, &hik::PtzState::zoom, 0, 1, 1, 3},   {18, PtzAction::Move, &hik::PtzState::zoom, 0, -1, 1, 3},
    {31, PtzAction::Move, &hik::PtzState::zoom, 0, 0, 0, 0},   {33, PtzAction::Move, &hik::PtzState::pan, 0, -1, 0, 63},
    {34, PtzAction::Move, &hik::PtzState::pan, 0, 1, 0, 63},   {32, PtzAction::Move, &hik::PtzState::pan, 0, 0, 0, 0},
    {52, PtzAction::Move, &hik::PtzState::tilt, 0, -1, 0, 63}, {53, PtzAction::Move, &hik::PtzState::tilt, 0, 1, 0, 63},
    {54, PtzAction::Move, &hik::PtzState::tilt, 0, 0, 0, 0},   {58, PtzAction::SetPreset, nullptr, 0, 0, 0, INT32_MAX},
    {59, PtzAction::ClearPreset, nullptr, 0, 0, 0, INT32_MAX}, {60, PtzAction::GotoPreset, nullptr, 0, 0, 0, INT32_MAX},
};

const int32_t GotoPresetOpcode = 60;

// Action keys a relay or an input keeps at once: the host opens and ends actions, and a host that only
// opens new ones must not grow the tables without end.
const size_t MaxActions = 256;

// Whether the table may hold the key: it already does, or it has room for one more.
template <class Table> bool HasRoomFor(const Table& table, int32_t key)
{
    return table.count(key) != 0 || table.size() < MaxActions;
}

const PtzOpcodeRow* FindPtzOpcode(int32_t opcode)
{
    for (const PtzOpcodeRow& row : PtzOpcodeTable)
        if (row.opcode == opcode)
            return &row;
    return nullptr;
}

// The stops and the go-to-preset hand the camera back to tours and alarm presets.
bool EndsManualMode(int32_t opcode)
{
    return opcode == 31 || opcode == 32 || opcode == 54 || opcode == GotoPresetOpcode || opcode == 62 || opcode == 63;
}

// The integer part of the host's Parm, held within the opcode's range first, so that no NaN, infinity
// or huge value reaches the device or overflows.
int32_t PtzParm(int32_t opcode, double parm)
{
    const PtzOpcodeRow* row = FindPtzOpcode(opcode);
    const double limit = row != nullptr ? double(row->maxParm) : 0.0;
    if (!(parm > 0.0))
        return 0;
    return parm >= limit ? int32_t(limit) : int32_t(std::trunc(parm));
}

bool Has(const TiXmlElement* element, const char* name)
{
    return element->Attribute(name) != nullptr;
}

// An integer attribute; 0 when it does not read as one, held within 32 bits.
int32_t IntAttribute(const TiXmlElement* element, const char* name)
{
    long long value = 0;
    const char* text = element->Attribute(name);
    if (text == nullptr || !TryConvert(value, text))
        return 0;
    return value > INT32_MAX ? INT32_MAX : value < INT32_MIN ? INT32_MIN : int32_t(value);
}

int64_t TimeAttribute(const TiXmlElement* element, const char* name)
{
    long long value = 0;
    const char* text = element->Attribute(name);
    return text != nullptr && TryConvert(value, text) ? int64_t(value) : 0;
}

double DoubleAttribute(const TiXmlElement* element, const char* name)
{
    double value = 0.0;
    const char* text = element->Attribute(name);
    return text != nullptr && TryConvert(value, text) ? value : 0.0;
}

// The input a command names; none for numbers outside the device's inputs.
CInput* CommandInput(CDevice& device, int32_t number, int32_t streamType)
{
    return number >= 0 && streamType >= 0 ? device.GetInput(uint32_t(number), uint32_t(streamType)) : nullptr;
}

} // namespace

void CDevice::HandleCommand(TiXmlElement* device)
{
    if (device == nullptr)
        return;
    const int64_t now = NowSeconds();

    if (TiXmlElement* video = device->FirstChildElement("Video")) {
        for (TiXmlElement* entry = video->FirstChildElement("Input"); entry != nullptr;
             entry = entry->NextSiblingElement("Input")) {
            CInput* input = Has(entry, "Number") ? CommandInput(*this, IntAttribute(entry, "Number"), 0) : nullptr;
            if (input != nullptr && Has(entry, "Action") && Has(entry, "Record"))
                input->HandleRecordCommand(entry);
            if (!Has(entry, "Opcode") || !Has(entry, "Parm"))
                continue;
            if (!m_ptzSupported || input == nullptr || !m_ptzEnabled) {
                ipPlugin::Log(LogWarning, "%s - ptz not supported and/or enabled", GetLogName().c_str());
                continue;
            }
            const int32_t opcode = IntAttribute(entry, "Opcode");
            const int32_t parm = PtzParm(opcode, DoubleAttribute(entry, "Parm"));
            if (opcode == GotoPresetOpcode && Has(entry, "Time") && Has(entry, "Action") && Has(entry, "Alarm")) {
                const int32_t action = IntAttribute(entry, "Action");
                if (!HasRoomFor(input->alarmPresets, action)) {
                    ipPlugin::Log(LogWarning, "%s - Too many alarm presets open; action %d is ignored",
                                  GetLogName().c_str(), action);
                    continue;
                }
                AlarmPresetEntry& alarm = input->alarmPresets[action];
                alarm.endTime = IntAttribute(entry, "Alarm") == 0 ? TimeAttribute(entry, "Time") : 0;
                alarm.preset = parm;
                continue;
            }
            HandlePtzCommand(input, opcode, parm);
            input->presetState.lastMoveTime = now;
            input->presetState.currentPreset = opcode == GotoPresetOpcode ? parm : 0;
            input->presetState.manual = !EndsManualMode(opcode);
        }
    }

    if (TiXmlElement* trigger = device->FirstChildElement("Trigger")) {
        for (TiXmlElement* output = trigger->FirstChildElement("Output"); output != nullptr;
             output = output->NextSiblingElement("Output")) {
            if (!Has(output, "Number") || !Has(output, "Time") || !Has(output, "Milliseconds") ||
                !Has(output, "Action") || !Has(output, "Alarm"))
                continue;
            const int32_t number = IntAttribute(output, "Number");
            RelayOutputRecord* relay = GetRelayOutput(number);
            if (relay == nullptr)
                continue;
            const int32_t action = IntAttribute(output, "Action");
            if (!HasRoomFor(relay->pulseEnds, action)) {
                ipPlugin::Log(LogWarning, "%s - Too many relay actions open on output %d; action %d is ignored",
                              GetLogName().c_str(), number, action);
                continue;
            }
            if (IntAttribute(output, "Alarm") == 0) {
                relay->pulseEnds[action] = TimeAttribute(output, "Time");
                continue;
            }
            relay->currentState = relay->normalState != 0 ? 0 : 1;
            relay->pulseEnds[action] = -1;
            GetInput(0, 0);
            if (m_protocol != nullptr)
                m_protocol->SetIOOutput(number, relay->currentState != 0);
            NotifyOutputAlarm(m_deviceNumber, number, 1, now, 0);
        }
    }

    TiXmlElement* context = device->FirstChildElement("Context");
    if (context != nullptr && Has(context, "Number")) {
        const int32_t stream = IntAttribute(context, "Number");
        TiXmlElement* video = context->FirstChildElement("Video");
        for (TiXmlElement* entry = video != nullptr ? video->FirstChildElement("Input") : nullptr; entry != nullptr;
             entry = entry->NextSiblingElement("Input")) {
            if (!Has(entry, "Number") || !Has(entry, "Action") || !Has(entry, "Record"))
                continue;
            CInput* input = CommandInput(*this, IntAttribute(entry, "Number"), stream);
            if (input != nullptr)
                input->HandleRecordCommand(entry);
        }
    }
}

void CDevice::HandlePtzCommand(CInput* input, int32_t opcode, int32_t parm)
{
    const PtzOpcodeRow* row = FindPtzOpcode(opcode);
    if (input == nullptr || row == nullptr)
        return;
    const int32_t value = PtzParm(opcode, double(parm));
    const int32_t number = int32_t(input->GetNumber());
    switch (row->action) {
    case PtzAction::Move:
        input->ptz.*(row->field) = row->sign == 0 ? row->fixed : row->sign * (value + row->offset);
        break;
    case PtzAction::SetPreset:
        if (m_protocol != nullptr)
            m_protocol->SetPreset(number, value);
        break;
    case PtzAction::ClearPreset:
        if (m_protocol != nullptr)
            m_protocol->ClearPreset(number, value);
        break;
    case PtzAction::GotoPreset:
        if (m_protocol != nullptr)
            m_protocol->GotoPreset(number, value);
        break;
    }
}
