#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "duration.h"
#include "error.h"

namespace ruxo {

/// A set of command-line flags with one fixed syntax: one or two dashes, values after
/// "=" or as the next word, boolean flags set by their bare name, "--" ends the flags,
/// and a flag given twice keeps its last value.
///
/// On failure `parse` itself writes the reason line and then the list of flags to its
/// output (standard error by default) and returns the error; a help request (-h,
/// -help, --h, --help) writes the list only and returns an error whose `isHelp` is set.
class FlagSet {
 public:
  explicit FlagSet(std::string name, std::FILE* out = stderr);
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  /// Each declaration stores `value` into the variable at once.
  void stringVar(std::string* target, std::string name, std::string value, std::string help);
  void boolVar(bool* target, std::string name, bool value, std::string help);
  void intVar(std::int64_t* target, std::string name, std::int64_t value, std::string help);
  void durationVar(Duration* target, std::string name, Duration value, std::string help);
  /// Makes the list of flags show `text` as the default of the flag `name` declared
  /// before, in place of its value (which may hold something not to be shown).
  void showDefaultAs(const std::string& name, std::string text);

  struct ParseError {
    std::string reason;  // the reason line without its line end; empty for help
    bool isHelp = false;
  };
  /// Parses `args` (without the program name). Stops at the first word that is not
  /// a flag, or after "--" which is consumed.
  std::expected<void, ParseError> parse(std::span<const std::string> args);

  /// The words left after the flags.
  const std::vector<std::string>& args() const { return rest_; }

  /// Writes "Usage of NAME:" and the list of flags in name order.
  void printUsage() const;

  const std::string& name() const { return name_; }

 private:
  struct Flag;
  std::string name_;
  std::FILE* out_;
  std::map<std::string, std::unique_ptr<Flag>> flags_;
  std::vector<std::string> rest_;
};

}  // namespace ruxo
