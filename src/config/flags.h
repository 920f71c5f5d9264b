// The node's command line: six flags, parsed without side effects so that
// the caller decides what to print and how to exit.
//
// Each flag takes one or two leading dashes. Text and integer flags take
// their value as -flag=value or -flag value; the switch is -version,
// -version=true or -version=false (1 t T TRUE true True / 0 f F FALSE false
// False). The last occurrence wins. Parsing stops at the first argument that
// is not a flag ("-" alone included) and after "--". -h and -help ask for the
// usage listing. -port takes an optional sign and decimal digits only.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace bx::config {

struct Flags {
  std::string Config;    // -config: path of the configuration file; "" = search
  std::string LogLevel;  // -log-level: replaces log.level when not empty
  std::string DataDir;   // -data-dir: replaces node.data_dir when not empty
  int64_t Port = 0;      // -port: replaces node.listen_port when > 0
  std::string Master;    // -master: replaces storage.master_host when not empty
  bool Version = false;  // -version: print the version line and end
};

enum class FlagsOutcome {
  kOk,     // Flags holds the values
  kHelp,   // -h or -help: print the usage listing, exit 0
  kError,  // Error holds the message: print it and the usage listing, exit 2
};

struct ParsedFlags {
  FlagsOutcome Outcome = FlagsOutcome::kOk;
  config::Flags Flags;
  std::string Error;              // e.g. "flag provided but not defined: -x"
  std::vector<std::string> Rest;  // the arguments after parsing stopped
};

// Lays the flags over `cfg`, the last layer, after validation: each flag
// replaces its key as its comment above says; flags not given change nothing.
void ApplyFlags(const Flags& flags, Config& cfg);

// Parses the arguments that follow the program name.
ParsedFlags ParseFlags(std::span<const std::string> args);

// The usage listing: "Usage of <program>:" and each flag in alphabetical
// order with its value kind and help text, ending with a line feed.
std::string FlagUsage(std::string_view program);

}  // namespace bx::config
