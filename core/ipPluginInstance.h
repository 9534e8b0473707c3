#pragma once
// The plug-in's identity, defaults and hooks. The process holds exactly one instance,
// reached through GetPluginInstance.

#include <sys/select.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

class ipDevice;

// A select time-out of timeoutMs, at most one second.
timeval SelectTimeout(uint32_t timeoutMs);

class ipPluginInstance {
public:
    virtual uint32_t GetId() const = 0;
    virtual const char* GetName() const = 0;
    virtual const char* GetDescription() const = 0;
    virtual const char* GetConfigFileName() const = 0;
    virtual uint32_t GetInfoWord1() const = 0;
    virtual uint32_t GetInfoWord2() const = 0;
    virtual uint32_t GetInfoWord3() const = 0;
    // A new device for number 1..256, owned by the caller; null when none can be made.
    virtual ipDevice* CreateDevice(int number) = 0;
    virtual int GetDefaultPort() const = 0;
    virtual const char* GetDefaultUsername() const = 0;
    virtual const char* GetDefaultPassword() const = 0;

    // Optional operations with neutral defaults.
    virtual int GetHttpConfigOption() const { return -1; }
    // select over descriptors 0..count-1, waiting at most timeoutMs (never more than a second);
    // the base sleeps 10 ms first.
    virtual int Select(int count, fd_set* readSet, fd_set* writeSet, fd_set* errorSet, uint32_t timeoutMs = 1000);
    virtual bool SupportsAnalytics() const { return false; }
    virtual bool SupportsMetadata() const { return false; }
    virtual int GetOemCount() const { return 0; }
    virtual const char* GetOemDescription(int index) const { return ""; }
    virtual const char* GetOemUsername(int index) const { return ""; }
    virtual const char* GetOemPassword(int index) const { return ""; }
    virtual bool SupportsSecondsPerConnect() const { return false; }
    virtual int FdSet(fd_set* readSet, fd_set* writeSet, fd_set* errorSet) { return -1; }
    virtual bool ProcessFds(fd_set* readSet, fd_set* writeSet, fd_set* errorSet) { return false; }
    virtual void OnOpen() { }
    virtual void OnClose() { }
    virtual void OnUnload() { }
    virtual void OnDeviceRemoved(int number) { }

    // Interval between connection attempts of a failed device or stream (seconds).
    int GetSecondsPerConnect() const { return secondsPerConnect.load(); }
    void SetSecondsPerConnect(int seconds) { secondsPerConnect.store(seconds); }

    // The host's IPCameraNTPAddress.
    std::string GetNtpServer() const;
    void SetNtpServer(const std::string& server);

protected:
    ipPluginInstance() = default;
    ~ipPluginInstance() = default;

private:
    std::atomic<int> secondsPerConnect{300};
    mutable std::mutex ntpLock;
    std::string ntpServer;
};

// The process-wide instance (a HikVisionInstance), made on first use.
ipPluginInstance* GetPluginInstance();
