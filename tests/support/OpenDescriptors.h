#pragma once
// How many descriptors the test process holds open, counted in /proc/self/fd.

#include <dirent.h>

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

} // namespace testsupport
