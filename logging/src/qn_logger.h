#pragma once
// The one global logger through which every log record of the system is opened.

#include "logging/src/severity.h"

#include <boost/log/sources/global_logger_storage.hpp>
#include <boost/log/sources/severity_logger.hpp>

namespace vornak::logging {

// Created on first use and shared by all threads (the `_mt` logger locks around opening and
// pushing records). Records are always opened with an explicit severity, which becomes their
// "Severity" attribute.
BOOST_LOG_GLOBAL_LOGGER(QnLogger, boost::log::sources::severity_logger_mt<Severity>)

}  // namespace vornak::logging
