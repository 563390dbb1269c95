/*
 * Turns the paths given on the command line into a sorted list of archive entries without
 * duplicate names. listEntries() notes the identity of an existing archive, then sends each input
 * through Walk::visit(), which classifies the path and calls directory() for a tree; directory()
 * calls visit() again for each child. Both fill one shared ZipListing. Inputs that don't exist and
 * special files are collected in it for the caller, while a path that can't be read ends the walk
 * with a ZipError.
 */
#include "ziplisting.h"

#include "ziperror.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

struct Walk
{
    ZipListing listing;
    dev_t excludeDevice = 0;
    ino_t excludeInode = 0;
    bool haveExclude = false;
    bool storeLinks = false;
    // The directories being listed, to stop at a link that leads back into one of them.
    std::vector<std::pair<dev_t, ino_t>> open;

    bool excluded(const struct stat &info) const
    {
        return haveExclude && info.st_dev == excludeDevice && info.st_ino == excludeInode;
    }

    void add(const std::string &name, const std::string &path, const struct stat &info)
    {
        ZipEntry entry;
        entry.directory = S_ISDIR(info.st_mode);
        // The trailing slash also makes a directory sort ahead of its contents: "a/" comes before
        // "a/x".
        entry.name = entry.directory ? name + "/" : name;
        entry.path = path;
        entry.mode = info.st_mode;
        entry.size = entry.directory ? 0 : std::uint64_t(info.st_size);
        entry.mtime = info.st_mtime;
        listing.entries.push_back(std::move(entry));
    }

    void directory(const std::string &name, const std::string &path, const struct stat &info)
    {
        // Compares with the ancestors only, so a directory reached through two sibling links is
        // listed under both names, while a link back to a parent is an error.
        for (const auto &ancestor : open) {
            if (ancestor.first == info.st_dev && ancestor.second == info.st_ino)
                throw ZipError(ZipExit::CannotRead,
                               "directory link loop: " + path + " leads back into itself");
        }
        // The name is empty for an input such as ".", which gets no entry of its own; its children
        // are stored without a prefix.
        if (!name.empty())
            add(name, path, info);
        DIR *dir = ::opendir(path.c_str());
        if (!dir)
            throw ZipError(ZipExit::CannotRead,
                           "could not open directory: " + systemReason(path, errno));
        // The names are read in full before descending, so only one directory handle is open at a
        // time, however deep the tree.
        std::vector<std::string> children;
        errno = 0;
        while (const dirent *child = ::readdir(dir)) {
            const std::string childName = child->d_name;
            if (childName != "." && childName != "..")
                children.push_back(childName);
            // readdir() returns null both at the end and on failure, and only errno tells them
            // apart. It is cleared before each call because the string work in between may change
            // it.
            errno = 0;
        }
        const int readError = errno;
        ::closedir(dir);
        if (readError)
            throw ZipError(ZipExit::CannotRead,
                           "could not read directory: " + systemReason(path, readError));
        open.emplace_back(info.st_dev, info.st_ino);
        const std::string prefix = name.empty() ? std::string() : name + "/";
        const std::string pathPrefix = path == "." ? std::string() : path + "/";
        for (const std::string &child : children)
            visit(prefix + child, pathPrefix + child, true);
        open.pop_back();
    }

    // Returns false when the path does not exist.
    bool visit(const std::string &name, const std::string &path, bool recurse)
    {
        struct stat info;
        if (storeLinks && ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
            // readlink() adds no terminating zero and returns the length it wrote, so the buffer
            // is cut to that length afterwards.
            std::string target(std::size_t(info.st_size) + 1, '\0');
            const ssize_t length = ::readlink(path.c_str(), &target[0], target.size());
            if (length < 0)
                throw ZipError(ZipExit::CannotRead,
                               "could not read link: " + systemReason(path, errno));
            target.resize(std::size_t(length));
            add(name, path, info);
            listing.entries.back().link = true;
            listing.entries.back().size = target.size();
            listing.entries.back().linkTarget = std::move(target);
            return true;
        }
        if (::stat(path.c_str(), &info) != 0) {
            const int error = errno;
            struct stat linkInfo;
            // Only a path with nothing at it counts as not found. A dangling link fails stat()
            // with ENOENT too, but lstat() finds it, so it is reported as unreadable.
            if (error == ENOENT && ::lstat(path.c_str(), &linkInfo) != 0)
                return false;
            throw ZipError(ZipExit::CannotRead,
                           "could not open for reading: " + systemReason(path, error));
        }
        // Matched by device and inode, so an archive inside the tree is left out under whatever
        // path it is reached. True keeps it from being reported as unmatched.
        if (excluded(info))
            return true;
        if (S_ISDIR(info.st_mode)) {
            if (recurse)
                directory(name, path, info);
            else if (!name.empty())
                add(name, path, info);
        } else if (S_ISREG(info.st_mode)) {
            add(name, path, info);
        } else {
            listing.skipped.push_back(path);
        }
        return true;
    }
};

} // namespace

std::string storedName(const std::string &input)
{
    std::string name;
    std::string::size_type start = 0;
    bool leading = true;
    while (start <= input.size()) {
        auto end = input.find('/', start);
        if (end == std::string::npos)
            end = input.size();
        const std::string part = input.substr(start, end - start);
        start = end + 1;
        // Leading ".." parts are dropped but later ones are kept: "../../a/./b//c" becomes
        // "a/b/c", "/etc/x" becomes "etc/x", and "a/../b" stays as it is.
        if (part.empty() || part == "." || (leading && part == ".."))
            continue;
        leading = false;
        if (!name.empty())
            name += '/';
        name += part;
    }
    return name;
}

ZipListing listEntries(const std::vector<std::string> &inputs, bool recurse, bool storeLinks,
                       const std::string &exclude)
{
    Walk walk;
    walk.storeLinks = storeLinks;
    struct stat excludeInfo;
    // An archive that does not exist yet leaves haveExclude false, and nothing is excluded.
    if (::stat(exclude.c_str(), &excludeInfo) == 0 && S_ISREG(excludeInfo.st_mode)) {
        walk.haveExclude = true;
        walk.excludeDevice = excludeInfo.st_dev;
        walk.excludeInode = excludeInfo.st_ino;
    }
    for (const std::string &input : inputs) {
        if (!walk.visit(storedName(input), input, recurse))
            walk.listing.unmatched.push_back(input);
    }
    auto &entries = walk.listing.entries;
    // Sorting brings equal names together for std::unique, which keeps the first of each run.
    // Because the sort is stable, that is the entry found first in input order.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const ZipEntry &a, const ZipEntry &b) { return a.name < b.name; });
    // A name given twice (or inside a directory also given) is stored once.
    entries.erase(std::unique(entries.begin(), entries.end(),
                              [](const ZipEntry &a, const ZipEntry &b) { return a.name == b.name; }),
                  entries.end());
    // A member of a local object is not moved implicitly on return, so without std::move the whole
    // listing would be copied.
    return std::move(walk.listing);
}
