// Reads the text exposition of a registry back into samples, so that the
// tests look figures up by family, name and labels, whatever order the
// serializer writes them in.
#pragma once

#include <gtest/gtest.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bx::metrics::metricstest {

using Labels = std::map<std::string, std::string>;

struct Sample {
  std::string name;
  Labels labels;
  double value = 0;
};

struct Exposition {
  std::vector<Sample> samples;
  std::map<std::string, std::string> types;  // family name to its "# TYPE"
  std::map<std::string, std::string> help;   // family name to its "# HELP"

  // The value of the one sample with exactly these labels; nullopt when
  // there is none.
  std::optional<double> Value(const std::string& name, const Labels& labels = {}) const {
    for (const Sample& s : samples) {
      if (s.name == name && s.labels == labels) return s.value;
    }
    return std::nullopt;
  }
  // The label sets of every sample called `name`, in order.
  std::vector<Labels> SeriesOf(const std::string& name) const {
    std::vector<Labels> out;
    for (const Sample& s : samples) {
      if (s.name == name) out.push_back(s.labels);
    }
    return out;
  }
};

// One `name{k="v",...} value` line; false when it is not one.
inline bool ParseSample(const std::string& line, Sample& out) {
  size_t pos = line.find_first_of("{ ");
  if (pos == std::string::npos || pos == 0) return false;
  out.name = line.substr(0, pos);
  out.labels.clear();
  if (line[pos] == '{') {
    ++pos;
    while (pos < line.size() && line[pos] != '}') {
      const size_t eq = line.find("=\"", pos);
      if (eq == std::string::npos) return false;
      const std::string key = line.substr(pos, eq - pos);
      std::string value;
      pos = eq + 2;
      for (; pos < line.size() && line[pos] != '"'; ++pos) {
        if (line[pos] == '\\' && pos + 1 < line.size()) {
          ++pos;
          value += line[pos] == 'n' ? '\n' : line[pos];
        } else {
          value += line[pos];
        }
      }
      if (pos >= line.size()) return false;
      ++pos;  // the closing quote
      if (pos < line.size() && line[pos] == ',') ++pos;
      if (!out.labels.emplace(key, value).second) return false;  // a label twice
    }
    if (pos >= line.size()) return false;
    ++pos;  // the closing brace
  }
  if (pos >= line.size() || line[pos] != ' ') return false;
  const std::string rest = line.substr(pos + 1);
  size_t used = 0;
  try {
    out.value = std::stod(rest, &used);
  } catch (const std::exception&) {
    return false;
  }
  // An optional timestamp may follow; nothing else.
  return used == rest.size() || rest[used] == ' ';
}

// Every line must be a comment, a sample or empty; anything else fails the
// calling test.
inline Exposition ParseExposition(const std::string& text) {
  Exposition e;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty()) continue;
    for (const auto& [prefix, into] : {std::pair{std::string("# TYPE "), &e.types},
                                       std::pair{std::string("# HELP "), &e.help}}) {
      if (line.starts_with(prefix)) {
        const size_t space = line.find(' ', prefix.size());
        const std::string family = line.substr(prefix.size(), space - prefix.size());
        const std::string what = space == std::string::npos ? "" : line.substr(space + 1);
        EXPECT_TRUE(into->emplace(family, what).second) << "declared twice: " << line;
      }
    }
    if (line[0] == '#') continue;
    Sample s;
    if (ParseSample(line, s)) {
      e.samples.push_back(std::move(s));
    } else {
      ADD_FAILURE() << "not a sample line: " << line;
    }
  }
  return e;
}

// What a scrape of `registry` would serve.
inline std::string Render(prometheus::Registry& registry) {
  return prometheus::TextSerializer().Serialize(registry.Collect());
}

}  // namespace bx::metrics::metricstest
