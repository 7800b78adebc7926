/*
 * Registers metrics under checked, unique names and renders them all as one text. The typed Add
 * methods build a family, keep a reference to it and hand ownership to add, which validates and
 * stores the entry; the unlabelled variants are families with an empty label list and a single
 * metric. Exposition walks the entries in order, picks the sample layout by the variant's
 * alternative and builds the lines with the append and format helpers. Registration and rendering
 * share mu_, while values change without it.
 */
#include "util/metrics_registry.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace fernmarch::util {
namespace {

// Tells whether c may stand in a name. Digits are refused in first place, so "a1" passes and "1a"
// does not; `colon` admits ':' and is set for metric names but not for label names.
bool NameChar(char c, bool first, bool colon) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  if (letter || (colon && c == ':')) return true;
  return !first && c >= '0' && c <= '9';
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "MetricsRegistry: %s\n", what.c_str());
  std::abort();
}

// HELP text: backslash and line feed escaped.
void AppendHelp(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

// A label value: backslash, double quote and line feed escaped.
void AppendLabelValue(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

// A sample value as the format writes floats: NaN, +Inf, -Inf, or the
// shortest text that reads back as the same double.
std::string FormatValue(double value) {
  // NaN and the infinities are handled first because fmt would write them as "nan" and "inf", not
  // in the spelling the format uses.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", value);
}

// `{a="x",b="y"}`, with `extraName="extraValue"` last when given; empty when
// there is no label at all.
std::string Labels(const std::vector<std::string>& names, const std::vector<std::string>& values,
                   std::string_view extraName = {}, std::string_view extraValue = {}) {
  // Without labels the braces are left out too, so a plain sample reads as name, blank, value.
  if (names.empty() && extraName.empty()) return {};
  std::string out = "{";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ',';
    out += names[i];
    out += "=\"";
    // Indexing values by the position of the name relies on WithLabels having refused a list of
    // another length.
    AppendLabelValue(out, values[i]);
    out += '"';
  }
  if (!extraName.empty()) {
    // The comma is needed only after a family label: a histogram without labels gives {le="0.5"},
    // one with label a gives {a="x",le="0.5"}.
    if (!names.empty()) out += ',';
    out += extraName;
    out += "=\"";
    AppendLabelValue(out, extraValue);
    out += '"';
  }
  out += '}';
  return out;
}

void AppendHeader(std::string& out, const std::string& name, const std::string& help,
                  std::string_view type) {
  out += "# HELP ";
  out += name;
  out += ' ';
  AppendHelp(out, help);
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

}  // namespace

bool MetricsRegistry::ValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (!NameChar(name[i], i == 0, true)) return false;
  }
  return true;
}

bool MetricsRegistry::ValidLabelName(std::string_view name) {
  // "le" is refused because Exposition adds that label itself to histogram buckets, and a family
  // label of the same name would appear twice in one sample.
  if (name.empty() || name == "le" || name.substr(0, 2) == "__") return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (!NameChar(name[i], i == 0, false)) return false;
  }
  return true;
}

MetricsRegistry::Entry& MetricsRegistry::add(Entry entry,
                                             const std::vector<std::string>& labelNames) {
  if (!ValidMetricName(entry.name)) Fail(fmt::format("invalid metric name \"{}\"", entry.name));
  for (size_t i = 0; i < labelNames.size(); ++i) {
    if (!ValidLabelName(labelNames[i])) {
      Fail(fmt::format("invalid label name \"{}\" of {}", labelNames[i], entry.name));
    }
    // Compares each label with the ones before it, which finds every repeated pair once; label
    // lists are short enough for the nested loop.
    for (size_t j = 0; j < i; ++j) {
      if (labelNames[j] == labelNames[i]) {
        Fail(fmt::format("label {} repeated in {}", labelNames[i], entry.name));
      }
    }
  }
  // The search for the name and the append happen under one lock, otherwise two threads could both
  // find a name free and register it twice.
  std::lock_guard lock(mu_);
  for (const Entry& existing : entries_) {
    if (existing.name == entry.name) Fail(fmt::format("metric {} registered twice", entry.name));
  }
  entries_.push_back(std::move(entry));
  // This reference points into the vector, so a later registration may invalidate it. The Add
  // methods ignore it and return the family, which does not move.
  return entries_.back();
}

CounterFamily& MetricsRegistry::AddCounterFamily(std::string name, std::string help,
                                                 std::vector<std::string> labelNames) {
  // labelNames is copied into the family, not moved, because add still has to check it below.
  auto family =
      std::make_unique<CounterFamily>(labelNames, [] { return std::make_unique<Counter>(); });
  // Taken before the pointer is moved into the entry. Moving a unique_ptr leaves the object where
  // it is, so the reference stays good.
  CounterFamily& ref = *family;
  add(Entry{std::move(name), std::move(help), std::move(family)}, labelNames);
  return ref;
}

GaugeFamily& MetricsRegistry::AddGaugeFamily(std::string name, std::string help,
                                             std::vector<std::string> labelNames) {
  auto family = std::make_unique<GaugeFamily>(labelNames, [] { return std::make_unique<Gauge>(); });
  GaugeFamily& ref = *family;
  add(Entry{std::move(name), std::move(help), std::move(family)}, labelNames);
  return ref;
}

HistogramFamily& MetricsRegistry::AddHistogramFamily(std::string name, std::string help,
                                                     std::vector<std::string> labelNames,
                                                     std::vector<double> bounds) {
  // Checks the bounds once, now, rather than at the first observation.
  Histogram check(bounds);
  // The factory runs later, whenever a new set of label values is first used, so it holds its own
  // copy of the bounds.
  auto family = std::make_unique<HistogramFamily>(
      labelNames, [bounds] { return std::make_unique<Histogram>(bounds); });
  HistogramFamily& ref = *family;
  add(Entry{std::move(name), std::move(help), std::move(family)}, labelNames);
  return ref;
}

Counter& MetricsRegistry::AddCounter(std::string name, std::string help) {
  // Asking for the empty label set right away creates the one metric, so it shows up in the text
  // before its first update.
  return AddCounterFamily(std::move(name), std::move(help), {}).WithLabels({});
}

Gauge& MetricsRegistry::AddGauge(std::string name, std::string help) {
  return AddGaugeFamily(std::move(name), std::move(help), {}).WithLabels({});
}

Histogram& MetricsRegistry::AddHistogram(std::string name, std::string help,
                                         std::vector<double> bounds) {
  return AddHistogramFamily(std::move(name), std::move(help), {}, std::move(bounds)).WithLabels({});
}

// Stores the function in place of a family. It has no labels, and its value is fetched anew by
// each Exposition.
void MetricsRegistry::AddCallback(std::string name, std::string help, CallbackType type,
                                  std::function<double()> read) {
  add(Entry{std::move(name), std::move(help), Callback{type, std::move(read)}}, {});
}

std::string MetricsRegistry::Exposition() const {
  std::string out;
  // Held for the whole text. ForEach takes the family's lock inside this one; registration
  // releases mu_ before it calls WithLabels, so the two locks are not taken in the opposite order.
  std::lock_guard lock(mu_);
  for (const Entry& entry : entries_) {
    if (const auto* counters = std::get_if<std::unique_ptr<CounterFamily>>(&entry.metric)) {
      // The header comes before the samples, so a family that has no metrics yet still shows its
      // HELP and TYPE lines.
      AppendHeader(out, entry.name, entry.help, "counter");
      const auto& names = (*counters)->labelNames();
      (*counters)->ForEach([&](const std::vector<std::string>& values, const Counter& counter) {
        out += fmt::format("{}{} {}\n", entry.name, Labels(names, values), counter.Value());
      });
    } else if (const auto* gauges = std::get_if<std::unique_ptr<GaugeFamily>>(&entry.metric)) {
      AppendHeader(out, entry.name, entry.help, "gauge");
      const auto& names = (*gauges)->labelNames();
      (*gauges)->ForEach([&](const std::vector<std::string>& values, const Gauge& gauge) {
        out +=
            fmt::format("{}{} {}\n", entry.name, Labels(names, values), FormatValue(gauge.Value()));
      });
    } else if (const auto* histograms =
                   std::get_if<std::unique_ptr<HistogramFamily>>(&entry.metric)) {
      AppendHeader(out, entry.name, entry.help, "histogram");
      const auto& names = (*histograms)->labelNames();
      (*histograms)
          ->ForEach([&](const std::vector<std::string>& values, const Histogram& histogram) {
            // One snapshot feeds the buckets, the sum and the count, rather than a fresh read for
            // each line.
            const Histogram::Snapshot snapshot = histogram.Read();
            // Runs one step past the bounds for the "+Inf" bucket: bounds 0.5 and 2.5 give three
            // lines, with le "0.5", "2.5" and "+Inf". The snapshot's cumulative list must
            // therefore hold one more item than its bounds.
            for (size_t i = 0; i <= snapshot.bounds.size(); ++i) {
              const std::string le =
                  i < snapshot.bounds.size() ? FormatValue(snapshot.bounds[i]) : "+Inf";
              out += fmt::format("{}_bucket{} {}\n", entry.name, Labels(names, values, "le", le),
                                 snapshot.cumulative[i]);
            }
            const std::string labels = Labels(names, values);
            out += fmt::format("{}_sum{} {}\n", entry.name, labels, FormatValue(snapshot.sum));
            out += fmt::format("{}_count{} {}\n", entry.name, labels, snapshot.count);
          });
    } else {
      // Callback is the only alternative left here, so std::get cannot throw. A new alternative in
      // the variant needs its own branch above.
      const auto& callback = std::get<Callback>(entry.metric);
      AppendHeader(out, entry.name, entry.help,
                   callback.type == CallbackType::kCounter ? "counter" : "gauge");
      out += fmt::format("{} {}\n", entry.name, FormatValue(callback.read()));
    }
  }
  return out;
}

}  // namespace fernmarch::util
