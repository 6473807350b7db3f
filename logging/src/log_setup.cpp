#include "logging/src/log_setup.h"

#include "core/exception_reporting.h"
#include "core/file_utils.h"
#include "logging/src/log_file_sink.h"
#include "logging/src/log_state.h"
#include "logging/src/logger.h"
#include "logging/src/syslog_sink.h"

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <limits>
#include <mutex>

namespace vornak::logging {

namespace detail {

InstallationState& installationState() {
  static auto* state = new InstallationState;
  return *state;
}

void removeInstalledSink(const boost::weak_ptr<boost::log::sinks::sink>& installed) {
  if (const auto sink = installed.lock()) {
    getLogger()->remove_sink(sink);
  }
}

}  // namespace detail

namespace {

namespace fs = boost::filesystem;

// "/tmp/<app>Log_<user>" (or "/tmp/<app>Log" without USER). The user name loses its path
// separators, so it cannot lead outside /tmp.
fs::path defaultLogDirectory(const std::string& appName) {
  const char* user = std::getenv("USER");
  if (user == nullptr) {
    return fs::path("/tmp") / (appName + "Log");
  }
  std::string name = user;
  sanitizeFilename(name);
  return fs::path("/tmp") / (appName + "Log_" + name);
}

// The default directory has a predictable name in a directory everyone may write to: it is created
// private to the user, one of the user's own with wider rights is made private (which hides the
// files of earlier runs in it too), and one that someone else prepared (another owner, or a
// symbolic link to elsewhere) is refused like a directory that cannot be created. The checks and
// the change go through one descriptor, so that both apply to the directory that was checked.
void createPrivateDirectory(const fs::path& directory) {
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    throw fs::filesystem_error("Cannot create the log directory", directory,
                               boost::system::error_code(errno, boost::system::system_category()));
  }
  const int descriptor = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) {
    const bool linkOrFile = errno == ELOOP || errno == ENOTDIR;
    throw fs::filesystem_error(linkOrFile ? "The log directory is a symbolic link or not a directory"
                                          : "Cannot open the log directory",
                               directory,
                               boost::system::error_code(linkOrFile ? ENOTDIR : errno,
                                                         boost::system::system_category()));
  }
  struct stat status{};
  const char* failure = nullptr;
  int error = 0;
  if (::fstat(descriptor, &status) != 0) {
    failure = "Cannot inspect the log directory";
    error = errno;
  } else if (status.st_uid != ::geteuid()) {
    failure = "The log directory belongs to another user";
    error = EACCES;
  } else if ((status.st_mode & 077) != 0 && ::fchmod(descriptor, 0700) != 0) {
    failure = "Cannot make the log directory private";
    error = errno;
  }
  ::close(descriptor);
  if (failure != nullptr) {
    throw fs::filesystem_error(failure, directory,
                               boost::system::error_code(error, boost::system::system_category()));
  }
}

// Steps of the file phase; returns without a sink when the directory is unusable (after a warning).
void installFileSink(const std::string& appName, const LogConfig::FileSink& settings) {
  auto& state = detail::installationState();
  const fs::path defaultDirectory = defaultLogDirectory(appName);
  fs::path directory = settings.path.empty() ? defaultDirectory : fs::path(settings.path);
  state.logPathApplication = directory;

  try {
    if (directory == defaultDirectory) {
      createPrivateDirectory(directory);
    } else {
      fs::create_directories(directory);
    }
  } catch (const fs::filesystem_error&) {
    std::cerr << "Warning: Could not create directory '" + directory.string() +
                     "'. Will try to log into the local directory.\n";
    directory = fs::initial_path() / (appName + "Log");
    state.logPathApplication = directory;
    try {
      fs::create_directory(directory);
    } catch (const fs::filesystem_error&) {
      std::cerr << "Warning: Could not get create directory '" + directory.string() +
                       "'. Will not be able to create the log file.\n";
      state.logPathApplication.clear();
      return;
    }
  }

  if (!canCreateFileForWriting(directory / (appName + "Log.log"))) {
    std::cerr << "Warning: Could not access directory '" + directory.string() +
                     "'. Will not be able to create the log file.\n";
    state.logPathApplication.clear();
    return;
  }

  auto backend = boost::make_shared<detail::RotatingFileBackend>(detail::RotatingFileBackend::Settings{
      directory, appName, settings.rotationSize, settings.maxFiles, settings.maxSize, settings.minFreeSpace});
  // At the start only the count applies; the size and free space apply each time a file ends.
  detail::collectLogFiles(directory, appName, settings.maxFiles, std::numeric_limits<std::uint64_t>::max(),
                          0);
  backend->scanForFiles();

  auto sink = boost::make_shared<boost::log::sinks::synchronous_sink<detail::RotatingFileBackend>>(backend);
  // A line that the file cannot take (no descriptor left to open the next file, a full disk) is
  // reported on std::clog, and the other sinks still write it: the console never goes silent with
  // the file, least of all while the process is out of descriptors.
  sink->set_exception_handler(
      [] { vornak::detail::logExceptionToClog(std::current_exception(), "log file sink", false); });
  LogFormatConfig format = settings.format;
  format.colored = false;
  detail::configureSink(*sink, &getLogLevelFile, format);
  getLogger()->add_sink(sink);
  state.fileSink = sink;
  std::cout << "Will log to directory '" + directory.string() + "'." << '\n' << std::flush;
}

LogConfig shortFormConfig(const std::string& appName) {
  const auto& state = detail::installationState();
  LogConfig config;
  config.appName = appName;
  config.file = LogConfig::FileSink{};
  config.file->path = state.logPathApplication.string();
  config.console = LogConfig::ConsoleSink{};
  config.syslog = state.lastSyslogSink;
  return config;
}

}  // namespace

bool initLogs(const LogConfig& config) {
  const detail::ForkFence fence;
  auto& state = detail::installationState();
  auto core = getLogger();
  state.lastAppName = config.appName;

  try {
    if (core->get_global_attributes().empty()) {
      detail::addLoggerAttributes();
      detail::addThreadLoggerAttributes("main");
    }
    // The sinks of an earlier call are replaced, so that no record is written twice.
    auto statistics = boost::make_shared<detail::StatisticsSink>();
    detail::removeInstalledSink(state.statisticsSink);
    state.statisticsSink = statistics;
    core->add_sink(statistics);

    const auto& console = config.console.value();
    auto consoleSink = detail::makeOstreamSink(std::clog);
    detail::configureSink(*consoleSink, &getLogLevelConsole, console.format);
    detail::removeInstalledSink(state.consoleSink);
    core->add_sink(consoleSink);
    state.consoleSink = consoleSink;

    core->set_logging_enabled(true);
  } catch (const std::exception& e) {
    std::cerr << "Error: Caught exception '" << e.what() << "' during console logging start.\n";
    return false;
  }

  if (config.syslog) {
    try {
      detail::initSyslogLogging(config.appName, *config.syslog);
    } catch (const std::exception& e) {
      std::cerr << "Warning: Caught exception '" << e.what()
                << "' during Syslog logging start. Will not log to Syslog.\n";
    }
  }

  // The previous file sink goes first, so that two sinks never count files in one directory.
  detail::removeInstalledSink(state.fileSink);
  if (config.file) {
    try {
      installFileSink(config.appName, *config.file);
    } catch (const std::exception& e) {
      std::cerr << "Warning: Caught exception '" << e.what()
                << "' during file logging start. Will not log to file.\n";
    }
  }

  static std::once_flag closeAtExit;
  std::call_once(closeAtExit, [] {
    std::atexit([] {
      try {
        closeLogs();
      } catch (...) {
      }
    });
  });
  return true;
}

bool initLogs(const std::string& appName) {
  return initLogs(shortFormConfig(appName));
}

bool initLogs() {
  return initLogs(std::string("qnServer"));
}

bool initLogs(const std::string& appName, const std::string& path, bool withFile,
              const LogFormatConfig& format) {
  LogConfig config;
  config.appName = appName;
  if (withFile) {
    config.file = LogConfig::FileSink{};
    config.file->path = path;
    config.file->format = format;
  }
  config.console = LogConfig::ConsoleSink{format};
  return initLogs(config);
}

void closeLogs() {
  const detail::ForkFence fence;
  auto core = getLogger();
  core->flush();
  core->remove_all_sinks();
  core->set_logging_enabled(false);
}

bool isLoggingEnabled() {
  return getLogger()->get_logging_enabled();
}

void setLogPathApplication(const std::string& path) {
  auto& state = detail::installationState();
  state.logPathApplication = path;
  if (isLoggingEnabled()) {
    closeLogs();
    initLogs(state.lastAppName);
  }
}

std::string getLogPathApplication() {
  return detail::installationState().logPathApplication.string();
}

}  // namespace vornak::logging
