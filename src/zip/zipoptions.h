#pragma once

// The command line of the zip program: Info-ZIP's options that it shares, with their meaning,
// plus its own long options.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct ZipOptions
{
    std::string archive;
    std::vector<std::string> inputs;
    bool recurse = false;
    // Symbolic links stored as links (-y) instead of followed.
    bool storeLinks = false;
    bool quiet = false;
    // 0 stores every file; 1 to 9 are deflate levels.
    int level = 6;
    // No extra fields (no extended timestamps).
    bool noExtras = false;
    // Info-ZIP's progress dots: one for every dotSize bytes read (-dd, -ds).
    bool dots = false;
    std::uint64_t dotSize = 10u * 1024 * 1024;
    // Names ending in one of these (letter case ignored) are stored, on top of the built-in list.
    std::vector<std::string> storedSuffixes;
    // Compressing threads; 0 means one per core.
    unsigned threads = 0;
    // "progress <done> <total>" lines on standard output.
    bool progress = false;
    // Files larger than this are compressed as a stream by the writer instead of in memory.
    std::uint64_t streamThreshold = 8u * 1024 * 1024;
    // From SOURCE_DATE_EPOCH: no time later than this is stored, and no extra time fields.
    std::optional<std::int64_t> sourceDateEpoch;
};

// Reads the arguments (without the program name) and SOURCE_DATE_EPOCH (null when unset).
// Throws ZipError with exit code 16 for a bad option or value.
ZipOptions parseZipOptions(const std::vector<std::string> &arguments, const char *sourceDateEpoch);
