#pragma once

// What goes into the archive: the named files and, with -r, everything below the named
// directories, in the byte order of the names stored.

#include <cstdint>
#include <ctime>
#include <string>
#include <sys/types.h>
#include <vector>

struct ZipEntry
{
    // The name stored: relative, "/"-separated, directories ending in "/".
    std::string name;
    // Where the file is read from, relative to the working directory or absolute.
    std::string path;
    bool directory = false;
    // A symbolic link stored as such (-y): its target is the entry's content.
    bool link = false;
    std::string linkTarget;
    // st_mode of the file (of a link's target: links are followed).
    mode_t mode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
};

struct ZipListing
{
    std::vector<ZipEntry> entries;
    // Input names that named nothing.
    std::vector<std::string> unmatched;
    // Special files (FIFOs, sockets, devices) that were left out.
    std::vector<std::string> skipped;
};

// Throws ZipError (exit code 18) when a directory cannot be read or a link cannot be followed.
// Links are followed unless `storeLinks`. `exclude` is the archive that is being replaced,
// never stored.
ZipListing listEntries(const std::vector<std::string> &inputs, bool recurse, bool storeLinks,
                       const std::string &exclude);

// The name an input is stored under: without leading "/", "./" and "../" parts.
std::string storedName(const std::string &input);
