#pragma once

// Files and file names. The functions keep no state but one constant string and one compiled
// pattern, both built on first use (thread-safe) and kept until exit; all may run on any thread.

#include <boost/filesystem/path.hpp>

#include <string>

namespace vornak {

// Whether a file can be written at `path`. An existing file is opened for appending and left as it
// was; otherwise a new file is created and removed again. Never changes or removes a file that was
// there before. Raises Boost's filesystem error when the file it created cannot be removed.
bool canCreateFileForWriting(const boost::filesystem::path& path);

// A source-file name as the compiler recorded it, made absolute: absolute names (and names with a
// drive letter) are returned unchanged; a name relative to the build folder ("../core/x.cpp") is
// resolved against it, each ".." going one folder up. Raises `std::out_of_range` for a relative name
// shorter than two characters.
std::string makeCanonicalSourceFileName(const std::string& fileName);

// Shows the nearest existing folder of `path` in the desktop's file browser: walks up to the
// nearest existing path, takes its folder when it is not one, and runs the build's opener command
// with that folder as its one argument (no shell), waiting for it to end. True when the command
// could be started, whatever its exit status; false for an empty path or when nothing on the way up
// exists. Blocks the calling thread while the opener runs. Raises Boost's filesystem error when a
// path's status cannot be read for a reason other than its absence.
bool browseTo(std::string path);

// Removes, in this order: "../", "/", "..\", "\", ":", "*", "?", '"', "|", "<", ">". A name that
// would end up as "", "." or ".." becomes "_" instead, so the result always names a file inside the
// folder it is joined to.
void sanitizeFilename(std::string& fileName);

// `sanitizeFilename`, then a name whose stem is a reserved device name (COM1 to COM9 or PRN, any
// letter case) is reduced to its extension with its dot ("com1.txt" gives ".txt"); a reserved name
// without an extension becomes "_".
void sanitizeInvalidFilename(std::string& fileName);

// Hooks of platforms with removable-media nodes, Unicode path set-up and hidden-file attributes;
// they do nothing here.
bool hasMediaDevNode(const std::string& path);
bool isMountPoint(const std::string& path);
void initBoostFilesystemForUnicode();
void markFileHidden(const boost::filesystem::path& path);

}  // namespace vornak
