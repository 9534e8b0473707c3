/*
 * Answers the host interface's questions about this device family mostly with fixed values, which
 * ipManager copies into the description it sends and uses to decide which parts of a host document
 * to act on.
 */
#pragma once
// The plug-in instance of the Hikvision device family.

#include "core/ipPluginInstance.h"

class HikVisionInstance : public ipPluginInstance {
public:
    // IdMatches reads ID attributes as decimal, so a section for this plug-in carries "3473408",
    // not the hexadecimal form.
    uint32_t GetId() const override { return 0x350000; }
    const char* GetName() const override { return "Torvane"; }
    const char* GetDescription() const override { return "HikVision"; }
    const char* GetConfigFileName() const override { return "Torvane.xml"; }
    uint32_t GetInfoWord1() const override { return 0x1000068; }
    uint32_t GetInfoWord2() const override { return 0x3000080; }
    // Being non-zero, this makes ipManager::HandleWrite look at PTZ sections.
    uint32_t GetInfoWord3() const override { return 0x2000010; }
    ipDevice* CreateDevice(int number) override;
    int GetDefaultPort() const override { return 80; }
    const char* GetDefaultUsername() const override { return "admin"; }
    const char* GetDefaultPassword() const override;
    // HttpConfigOptionsText puts this value first, so the host is told "2,1,3".
    int GetHttpConfigOption() const override { return 2; }
    int Select(int count, fd_set* readSet, fd_set* writeSet, fd_set* errorSet, uint32_t timeoutMs = 1000) override;
    bool SupportsAnalytics() const override { return true; }
    int GetOemCount() const override;
    const char* GetOemDescription(int index) const override;
    const char* GetOemUsername(int index) const override;
    const char* GetOemPassword(int index) const override;
    // Chooses the certificate authorities HTTPS trusts for this opening (see LocateHttpsCaFile).
    void OnOpen() override;

    HikVisionInstance() = default;
    ~HikVisionInstance() = default;
};
