/*
 * Reads whole numbers from the host's XML attributes and compares stored elements. Both readers
 * write the caller's value only on success, so a missing or unusable attribute keeps the current
 * setting; an unusable one is also logged.
 */
#include "device/HostAttributes.h"

#include "core/Utilities.h"
#include "core/ipPlugin.h"

#include <tinyxml.h>

bool ReadHostNumber(const TiXmlElement& element, const char* name, int32_t& value, const std::string& logName)
{
    const char* text = element.Attribute(name);
    if (text == nullptr)
        return false;
    long long number = 0;
    // Parsed in 64 bits first, so 3000000000 is refused instead of wrapping to a negative number.
    if (!TryConvert(number, text) || number < INT32_MIN || number > INT32_MAX) {
        // The element's own attributes hold no credentials; the text is cut by the log itself.
        ipPlugin::Log(LogWarning, "%s - Ignoring the host's %s attribute %s=\"%s\": not a number.", logName.c_str(),
                      element.Value(), name, text);
        return false;
    }
    value = int32_t(number);
    return true;
}

bool ReadHostNumberWithin(const TiXmlElement& element, const char* name, int32_t low, int32_t high, int32_t& value,
                          const std::string& logName)
{
    int32_t number = 0;
    if (!ReadHostNumber(element, name, number, logName))
        return false;
    // Both limits are themselves allowed.
    if (number < low || number > high) {
        ipPlugin::Log(LogWarning, "%s - Ignoring the host's %s attribute %s=\"%d\": out of range.", logName.c_str(),
                      element.Value(), name, number);
        return false;
    }
    value = number;
    return true;
}

bool SameElement(const TiXmlElement* a, const TiXmlElement* b)
{
    // Two nulls are equal; one null is not.
    if (a == nullptr || b == nullptr)
        return a == b;
    // Compares printed text, so attributes in a different order count as a difference.
    TiXmlPrinter left;
    TiXmlPrinter right;
    a->Accept(&left);
    b->Accept(&right);
    return std::string(left.CStr()) == right.CStr();
}
