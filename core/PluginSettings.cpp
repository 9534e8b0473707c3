#include "core/PluginSettings.h"

const PluginSettings& GetPluginSettings()
{
    static const PluginSettings settings{
        "80613", // devices' factory default password
        "Tv3nk", // cipher passphrase: must stay the same for existing configuration files
    };
    return settings;
}
