/*
 * Gives each section record its defaults on construction, through one shared loop over that
 * section's field table.
 */
#include "config/config.h"

#include "config/config_fields.h"

namespace bx::config {

namespace {

template <class S>
void ApplyDefaults(S& section) {
  // Runs after the member initializers in config.h, so the table's default replaces theirs.
  for (const Field<S>& field : FieldsOf<S>()) field.SetDefault(section);
}

}  // namespace

NodeConfig::NodeConfig() {
  ApplyDefaults(*this);
}
MasterConfig::MasterConfig() {
  ApplyDefaults(*this);
}
StorageConfig::StorageConfig() {
  ApplyDefaults(*this);
}
SecurityConfig::SecurityConfig() {
  ApplyDefaults(*this);
}
LogConfig::LogConfig() {
  ApplyDefaults(*this);
}

Config DefaultConfig() {
  return Config{};
}

}  // namespace bx::config
