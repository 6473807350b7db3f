#include "core/file_utils.h"

#include "vornak/build_info.h"

#include <boost/algorithm/string/erase.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/regex.hpp>

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <fstream>
#include <string_view>

extern char** environ;

namespace vornak {
namespace {

// The folder the compiler ran in, without a trailing "/"; relative source names in the binary are
// relative to it. Never destroyed, as diagnostic texts may be built while the process exits.
const std::string& kaltraBinaryDirString() {
  static const auto& dir = *new std::string(build::binaryDir);
  return dir;
}

// `fileName` resolved against the build folder; each ".." takes one folder off its end.
std::string makeFromKaltraBinaryDir(const std::string& fileName) {
  const auto& dir = kaltraBinaryDirString();
  auto cut = dir.size();
  std::string::size_type lastUp = 0;
  for (;;) {
    if (const auto slash = cut == 0 ? std::string::npos : dir.rfind('/', cut - 1);
        slash != std::string::npos) {
      cut = slash;
    }
    const auto next = fileName.find("..", lastUp + 1);
    if (next == std::string::npos) {
      break;
    }
    lastUp = next;
  }
  return dir.substr(0, cut) + fileName.substr(lastUp + 2);
}

// A name that would refer to the folder it is joined to, or to its parent, is no file name.
void replaceNameThatIsNoFile(std::string& fileName) {
  if (fileName.empty() || fileName == "." || fileName == "..") {
    fileName = "_";
  }
}

// Runs `program` (looked up on PATH) with the one argument `argument` and waits for it. False when
// it could not be started.
bool runAndWait(const char* program, const std::string& argument) {
  std::string programArg = program;
  std::string pathArg = argument;
  char* argv[] = {programArg.data(), pathArg.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, program, nullptr, nullptr, argv, environ) != 0) {
    return false;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
  }
  return true;
}

}  // namespace

bool canCreateFileForWriting(const boost::filesystem::path& path) {
  boost::system::error_code ignored;
  if (boost::filesystem::exists(path, ignored)) {
    std::ofstream existing(path.string(), std::ios::out | std::ios::app);
    return !existing.fail();
  }
  {
    std::ofstream created(path.string(), std::ios::out);
    if (created.fail()) {
      return false;
    }
  }
  boost::filesystem::remove(path);
  return true;
}

std::string makeCanonicalSourceFileName(const std::string& fileName) {
  if (!fileName.empty() && fileName.front() == '/') {
    return fileName;
  }
  if (fileName.size() >= 2 && fileName[1] == ':') {
    return fileName;
  }
  return makeFromKaltraBinaryDir(fileName);
}

bool browseTo(std::string path) {
  if (path.empty()) {
    return false;
  }
  namespace fs = boost::filesystem;
  fs::path target(std::move(path));
  while (target.has_parent_path() && !fs::exists(fs::status(target))) {
    target = target.parent_path();
  }
  const auto status = fs::status(target);
  if (!fs::exists(status)) {
    return false;
  }
  if (!fs::is_directory(status)) {
    target = target.parent_path();
    // A bare file name lies in the current folder.
    if (target.empty()) {
      target = ".";
    }
  }
  return runAndWait(build::browseCommand, target.string());
}

void sanitizeFilename(std::string& fileName) {
  static constexpr std::string_view removed[] = {"../", "/",  "..\\", "\\", ":", "*",
                                                 "?",   "\"", "|",    "<",  ">"};
  for (const auto token : removed) {
    boost::algorithm::erase_all(fileName, token);
  }
  replaceNameThatIsNoFile(fileName);
}

void sanitizeInvalidFilename(std::string& fileName) {
  static const boost::regex reservedName("COM[1-9]|PRN", boost::regex::icase);
  sanitizeFilename(fileName);
  const boost::filesystem::path name(fileName);
  if (boost::regex_match(name.stem().string(), reservedName)) {
    fileName = name.extension().string();
    replaceNameThatIsNoFile(fileName);
  }
}

bool hasMediaDevNode(const std::string& /*path*/) {
  return false;
}

bool isMountPoint(const std::string& /*path*/) {
  return false;
}

void initBoostFilesystemForUnicode() {}

void markFileHidden(const boost::filesystem::path& /*path*/) {}

}  // namespace vornak
