/*
 * Lays environment variables over a Config by splitting each listed name into section and key and
 * passing the value to setConfigValue, the same route that file assignments take.
 */
#include "config/environment.h"

#include <cstdlib>
#include <string>

#include "config/loader.h"
#include "config/text.h"

namespace bx::config {

void applyEnvironmentOverrides(Config& cfg, std::vector<RejectedValue>* rejected) {
  for (std::string_view name : kEnvironmentVariables) {
    const char* value = std::getenv(std::string(name).c_str());
    // An empty variable counts as unset, so it cannot blank a value from the file.
    if (value == nullptr || *value == '\0') continue;
    // "bx_node_listen_host" -> section "node", key "listen_host".
    std::string lower = LowerForMatch(name);
    // Only the first two underscores split the name: in bx_node_listen_host they are at 2 and 7,
    // and the key keeps its own underscore.
    size_t first = lower.find('_');
    size_t second = lower.find('_', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    std::string_view section = std::string_view(lower).substr(first + 1, second - first - 1);
    std::string_view key = std::string_view(lower).substr(second + 1);
    if (!setConfigValue(cfg, section, key, value) && rejected != nullptr) {
      rejected->push_back({std::string(name), value});
    }
  }
}

}  // namespace bx::config
