#pragma once
// How many descriptors the test process holds open, counted in /proc/self/fd, and how many of them
// are UDP sockets.

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>

namespace testsupport {

// -1 when the folder cannot be read.
inline int OpenDescriptors()
{
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr)
        return -1;
    int count = 0;
    while (dirent* entry = readdir(folder))
        count += entry->d_name[0] != '.';
    closedir(folder);
    return count - 1; // the listing's own descriptor
}

// The socket inodes of a /proc/net table (one socket a line after the heading, the inode in the
// tenth column).
inline void AddSocketInodes(const char* table, std::set<unsigned long>& inodes)
{
    FILE* file = fopen(table, "r");
    if (file == nullptr)
        return;
    char line[512];
    bool heading = true;
    while (fgets(line, sizeof line, file) != nullptr) {
        if (heading) {
            heading = false;
            continue;
        }
        unsigned long inode = 0;
        if (sscanf(line, "%*s %*s %*s %*s %*s %*s %*s %*s %*s %lu", &inode) == 1)
            inodes.insert(inode);
    }
    fclose(file);
}

// The process's descriptors that are UDP sockets (IPv4 or IPv6); -1 when the folder cannot be read.
inline int OpenUdpSockets()
{
    std::set<unsigned long> udp;
    AddSocketInodes("/proc/self/net/udp", udp);
    AddSocketInodes("/proc/self/net/udp6", udp);
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr)
        return -1;
    int count = 0;
    while (dirent* entry = readdir(folder)) {
        if (entry->d_name[0] == '.')
            continue;
        char target[64] = {0};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) <= 0)
            continue;
        unsigned long inode = 0;
        if (sscanf(target, "socket:[%lu]", &inode) == 1)
            count += udp.count(inode) != 0;
    }
    closedir(folder);
    return count;
}

} // namespace testsupport
