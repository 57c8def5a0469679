/*
 * Turns command-line words into typed values in variables the caller owns. Each declaration writes
 * the default through the target pointer and files a `Flag` record under its name, so flags have
 * to be declared before `parse` runs. `parse` walks the words left to right, splits off the name,
 * looks up its record and lets `Flag::set` convert the text by the type of the target. Conversion
 * failures travel back as short causes, which `parse` builds into the full reason line. The
 * leftover words end up in `rest_`, on failure as well.
 */
#include "flags.h"

#include <limits>
#include <string_view>
#include <variant>

#include "quote.h"

namespace ruxo {
namespace {

constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRangeError = "value out of range";

// Setting bit 0x20 maps A-Z to a-z. Other characters may change too, but none of them becomes a
// letter, so comparing the result with letters is sound.
char lower(char c) { return static_cast<char>(c | 0x20); }

// Whether the underscores in `s` (a number with its optional sign and base prefix) each
// stand between two digits, a base prefix counting as a digit.
bool underscoresOk(std::string_view s) {
  // The state before the current character: "0x_1f" passes because the prefix counts as a digit,
  // while "_1", "1__0" and "1_" fail.
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  std::size_t i = 0;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// An unsigned number with an optional base prefix: 0x, 0o, 0b, or a bare leading 0 for
// octal. Too large a value is reported as soon as it shows, before any bad digit after it.
std::expected<std::uint64_t, std::string_view> parseUnsigned(std::string_view s) {
  if (s.empty()) return std::unexpected(kParseError);
  // Kept with its prefix, because `underscoresOk` has to see the "0x" to accept an underscore
  // right after it.
  const std::string_view whole = s;
  unsigned base = 10;
  if (s[0] == '0') {
    // At least three characters are needed for a prefix. A bare "0x" falls to the octal branch,
    // where 'x' is too large a digit and gives a parse error.
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // "010" is 8 and "08" is an error. A lone "0" leaves nothing to loop over and yields 0.
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t cutoff = max / base + 1;  // the least n for which n * base overflows
  bool underscores = false;
  std::uint64_t n = 0;
  for (const char c : s) {
    unsigned digit = 0;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      // All letters get a digit value, up to 35 for 'z'; the check against the base below rejects
      // those that don't fit.
      digit = static_cast<unsigned>(lower(c) - 'a') + 10;
    } else {
      return std::unexpected(kParseError);
    }
    if (digit >= base) return std::unexpected(kParseError);
    // Tested before multiplying, as the wrapped product could look valid. In base 10 the cutoff is
    // 1844674407370955162, and ten times that is just above the 64-bit maximum.
    if (n >= cutoff) return std::unexpected(kRangeError);
    n *= base;
    const std::uint64_t next = n + digit;
    // The product fits but the added digit may still wrap: 18446744073709551610 plus 6 becomes 0,
    // which is less than `n`.
    if (next < n) return std::unexpected(kRangeError);
    n = next;
  }
  if (underscores && !underscoresOk(whole)) return std::unexpected(kParseError);
  return n;
}

std::expected<std::int64_t, std::string_view> parseInteger(std::string_view s) {
  if (s.empty()) return std::unexpected(kParseError);
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  const auto magnitude = parseUnsigned(s);
  if (!magnitude) return std::unexpected(magnitude.error());
  constexpr std::uint64_t limit = std::uint64_t{1} << 63;
  // The negative range reaches one further: a magnitude of 2^63 is accepted with a minus sign and
  // out of range without one. The negation is done unsigned, so that this lowest value doesn't
  // overflow.
  if (negative ? *magnitude > limit : *magnitude >= limit) return std::unexpected(kRangeError);
  return static_cast<std::int64_t>(negative ? 0 - *magnitude : *magnitude);
}

std::expected<bool, std::string_view> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    return false;
  }
  return std::unexpected(kParseError);
}

}  // namespace

// One declared flag. The target is a borrowed pointer, so the variable must outlive any call of
// `parse`.
struct FlagSet::Flag {
  // `kind` switches on the position of these alternatives, so reordering them or inserting one
  // means changing its cases too.
  std::variant<std::string*, bool*, std::int64_t*, Duration*> target;
  std::string help;
  std::string defaultText;  // the default as the list shows it
  // Kept apart from the text, so `showDefaultAs` changes the wording but can't make a zero default
  // appear in the list.
  bool defaultIsZero = false;

  bool isBool() const { return std::holds_alternative<bool*>(target); }

  // The kind shown after the name in the list; empty for booleans.
  std::string_view kind() const {
    switch (target.index()) {
      case 0:
        return "string";
      case 2:
        return "int";
      case 3:
        return "duration";
      default:
        return "";
    }
  }

  // Stores `text` into the target; on failure the cause.
  std::expected<void, std::string_view> set(std::string_view text) const {
    // Each branch converts first and assigns after, so a rejected text leaves the variable as it
    // was.
    if (auto* s = std::get_if<std::string*>(&target)) {
      **s = std::string(text);
    } else if (auto* b = std::get_if<bool*>(&target)) {
      const auto value = parseBool(text);
      if (!value) return std::unexpected(value.error());
      **b = *value;
    } else if (auto* i = std::get_if<std::int64_t*>(&target)) {
      const auto value = parseInteger(text);
      if (!value) return std::unexpected(value.error());
      **i = *value;
    } else {
      const auto value = parseDuration(text);
      // The detailed message of `parseDuration` is replaced by the generic cause, since the cause
      // is a view and must point at text that outlives this call.
      if (!value) return std::unexpected(kParseError);
      *std::get<Duration*>(target) = *value;
    }
    return {};
  }
};

FlagSet::FlagSet(std::string name, std::FILE* out) : name_(std::move(name)), out_(out) {}

// Defined here, where `Flag` is complete: destroying the map's `unique_ptr`s needs the full type,
// which the header only declares.
FlagSet::~FlagSet() = default;

void FlagSet::stringVar(std::string* target, std::string name, std::string value,
                        std::string help) {
  *target = value;
  // Read before `value` is moved from below. Declaring a name again replaces its earlier record.
  const bool zero = value.empty();
  flags_[std::move(name)] =
      std::make_unique<Flag>(Flag{target, std::move(help), std::move(value), zero});
}

void FlagSet::boolVar(bool* target, std::string name, bool value, std::string help) {
  *target = value;
  flags_[std::move(name)] =
      std::make_unique<Flag>(Flag{target, std::move(help), value ? "true" : "false", !value});
}

void FlagSet::intVar(std::int64_t* target, std::string name, std::int64_t value, std::string help) {
  *target = value;
  flags_[std::move(name)] =
      std::make_unique<Flag>(Flag{target, std::move(help), std::to_string(value), value == 0});
}

void FlagSet::durationVar(Duration* target, std::string name, Duration value, std::string help) {
  *target = value;
  flags_[std::move(name)] = std::make_unique<Flag>(
      Flag{target, std::move(help), formatDuration(value), value == Duration::zero()});
}

void FlagSet::showDefaultAs(const std::string& name, std::string text) {
  if (auto found = flags_.find(name); found != flags_.end()) {
    found->second->defaultText = std::move(text);
  }
}

void FlagSet::printUsage() const {
  std::string text = name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    // The indent and dash count towards the length tested below: "  -v" is exactly 4, while a
    // longer name or a kind word moves the help to its own line.
    std::string entry = "  -" + name;
    if (!flag->kind().empty()) {
      entry += ' ';
      entry += flag->kind();
    }
    // A one-letter boolean keeps its help on the same line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    for (const char c : flag->help) {
      if (c == '\n') {
        entry += "\n    \t";  // a help text of several lines stays indented
      } else {
        entry += c;
      }
    }
    if (!flag->defaultIsZero) {
      entry += " (default ";
      entry += std::holds_alternative<std::string*>(flag->target) ? quote(flag->defaultText)
                                                                  : flag->defaultText;
      entry += ')';
    }
    text += entry;
    text += '\n';
  }
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
}

std::expected<void, FlagSet::ParseError> FlagSet::parse(std::span<const std::string> args) {
  const auto failure = [this](std::string reason) {
    const std::string line = reason + "\n";
    std::fwrite(line.data(), 1, line.size(), out_);
    printUsage();
    return std::unexpected(ParseError{std::move(reason), false});
  };

  std::size_t next = 0;
  // Runs before `failure` on the error paths, so `args()` holds what was not consumed. With bad
  // syntax that includes the offending word; in the later failures it is already passed.
  const auto stop = [&](std::size_t from) { rest_.assign(args.begin() + from, args.end()); };
  while (next < args.size()) {
    const std::string& word = args[next];
    // An empty word or a lone "-" is an ordinary argument and ends the flags, staying in the rest.
    if (word.size() < 2 || word[0] != '-') break;
    std::size_t dashes = 1;
    if (word[1] == '-') {
      dashes = 2;
      if (word.size() == 2) {  // "--" ends the flags and is dropped
        ++next;
        break;
      }
    }
    std::string_view name = std::string_view(word).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      stop(next);
      return failure("bad flag syntax: " + word);
    }
    ++next;

    bool hasValue = false;
    std::string_view value;
    // Only the first "=" splits: "-a=b=c" gives "a" the value "b=c", and "-a=" gives it an empty
    // value rather than taking the next word.
    if (const std::size_t equals = name.find('=', 1); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
      hasValue = true;
    }

    const auto found = flags_.find(std::string(name));
    if (found == flags_.end()) {
      stop(next);
      // Reached only when the name isn't declared, so a program can define its own "h" or "help".
      if (name == "help" || name == "h") {
        printUsage();
        return std::unexpected(ParseError{"", true});
      }
      return failure("flag provided but not defined: -" + std::string(name));
    }
    const Flag& flag = *found->second;

    if (flag.isBool()) {
      // A boolean doesn't look at the next word: "-v false" sets true and leaves "false" as the
      // first remaining argument. Turning it off takes "-v=false".
      if (!hasValue) value = "true";
      // Flags are applied as they are met, so those before a failing one keep their new values.
      if (const auto set = flag.set(value); !set) {
        stop(next);
        return failure("invalid boolean value " + quote(value) + " for -" + std::string(name) +
                       ": " + std::string(set.error()));
      }
      continue;
    }
    // A flag with a value takes the next word, whatever it is.
    if (!hasValue && next < args.size()) {
      // This is how "-n -5" passes a negative number; even "--" is taken as a value here.
      value = args[next++];
      hasValue = true;
    }
    if (!hasValue) {
      stop(next);
      return failure("flag needs an argument: -" + std::string(name));
    }
    if (const auto set = flag.set(value); !set) {
      stop(next);
      return failure("invalid value " + quote(value) + " for flag -" + std::string(name) + ": " +
                     std::string(set.error()));
    }
  }
  stop(next);
  return {};
}

}  // namespace ruxo
