// Validation of a loaded configuration.
#pragma once

#include "common/error.h"
#include "config/config.h"

namespace bx::config {

// Checks, in order, stopping at the first failure: the node type (master or
// storage, any case; stored lower-cased when valid), the listen port, the
// master section when the type is master (API port, replication factor,
// chunk size), the storage node's health port (listen port + 1) and scan
// settings when the type is storage, and the log level. A failure is a BX0001 application error
// with operation "validateConfig" whose detail is the message.
Error validateConfig(Config& cfg);

}  // namespace bx::config
