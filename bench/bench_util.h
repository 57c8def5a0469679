// Small pieces the benchmark programs share: the clock, the stamped line format, a
// streaming hash, percentiles and command-line options.
#pragma once

#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

/// CLOCK_MONOTONIC in nanoseconds: the clock every program of the benchmark stamps with.
inline std::int64_t nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

inline std::int64_t processCpuNs() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// A stamped line: 8 digits of sequence number, a space, 20 digits of send time in
// CLOCK_MONOTONIC nanoseconds, a space, padding, a line feed.
inline constexpr std::size_t kStampedMin = 30;

/// Writes a stamped line of `size` bytes (at least kStampedMin) into `out`.
inline void formatStamped(char* out, std::size_t size, std::uint64_t seq, std::int64_t sentNs) {
  std::snprintf(out, kStampedMin + 1, "%08llu %020lld ",
                static_cast<unsigned long long>(seq % 100'000'000), static_cast<long long>(sentNs));
  std::memset(out + kStampedMin, 'x', size - kStampedMin - 1);
  out[size - 1] = '\n';
}

/// The send time of a stamped line (without its line feed), or -1 if it is not one.
inline std::int64_t parseStamp(std::string_view line) {
  if (line.size() < kStampedMin - 1 || line[8] != ' ' || line[29] != ' ') return -1;
  std::int64_t sent = 0;
  auto [end, ec] = std::from_chars(line.data() + 9, line.data() + 29, sent);
  if (ec != std::errc() || end != line.data() + 29) return -1;
  return sent;
}

/// A fast 64-bit hash of a byte stream, the same whatever the stream's split into
/// pieces: four lanes of the xxHash64 round over 32-byte blocks.
class StreamHash {
 public:
  void update(const char* data, std::size_t n) {
    total_ += n;
    if (carried_) {
      std::size_t take = std::min(n, sizeof carry_ - carried_);
      std::memcpy(carry_ + carried_, data, take);
      carried_ += take;
      data += take;
      n -= take;
      if (carried_ < sizeof carry_) return;
      block(carry_);
      carried_ = 0;
    }
    while (n >= 32) {
      block(data);
      data += 32;
      n -= 32;
    }
    std::memcpy(carry_, data, n);
    carried_ = n;
  }
  std::uint64_t digest() const {
    std::uint64_t h = rotl(lanes_[0], 1) + rotl(lanes_[1], 7) + rotl(lanes_[2], 12) +
                      rotl(lanes_[3], 18) + total_;
    for (std::size_t i = 0; i < carried_; ++i) {
      h ^= static_cast<unsigned char>(carry_[i]) * kP5;
      h = rotl(h, 11) * kP1;
    }
    h ^= h >> 33;
    h *= kP2;
    h ^= h >> 29;
    h *= kP3;
    h ^= h >> 32;
    return h;
  }
  std::uint64_t total() const { return total_; }

 private:
  static constexpr std::uint64_t kP1 = 11400714785074694791ULL;
  static constexpr std::uint64_t kP2 = 14029467366897019727ULL;
  static constexpr std::uint64_t kP3 = 1609587929392839161ULL;
  static constexpr std::uint64_t kP5 = 2870177450012600261ULL;
  static std::uint64_t rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
  static std::uint64_t round(std::uint64_t lane, std::uint64_t word) {
    return rotl(lane + word * kP2, 31) * kP1;
  }
  void block(const char* p) {
    std::uint64_t w[4];
    std::memcpy(w, p, sizeof w);
    for (int i = 0; i < 4; ++i) lanes_[i] = round(lanes_[i], w[i]);
  }

  std::uint64_t lanes_[4] = {kP1 + kP2, kP2, 0, 0 - kP1};
  char carry_[32];
  std::size_t carried_ = 0;
  std::uint64_t total_ = 0;
};

inline std::string hex64(std::uint64_t v) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
  return text;
}

/// Nearest-rank percentile (p in 0..1) of `values`, which it sorts; 0 when empty.
inline std::int64_t percentile(std::vector<std::int64_t>& values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  std::size_t rank = static_cast<std::size_t>(p * static_cast<double>(values.size()) + 0.999999);
  rank = std::clamp<std::size_t>(rank, 1, values.size());
  return values[rank - 1];
}

/// `"lat_n":N,"lat_p50_us":…,"lat_p99_us":…,"lat_max_us":…` for a JSON object.
inline std::string latencyJson(std::vector<std::int64_t> latencies) {
  char text[200];
  double p50 = static_cast<double>(percentile(latencies, 0.50)) / 1000.0;
  double p99 = static_cast<double>(percentile(latencies, 0.99)) / 1000.0;
  double max = latencies.empty() ? 0.0 : static_cast<double>(latencies.back()) / 1000.0;
  std::snprintf(text, sizeof text,
                "\"lat_n\":%zu,\"lat_p50_us\":%.1f,\"lat_p99_us\":%.1f,\"lat_max_us\":%.1f",
                latencies.size(), p50, p99, max);
  return text;
}

/// Options as `--name value` or `--name=value`; a bare `--name` is "1".
class Options {
 public:
  Options(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
      std::string word = argv[i];
      if (!word.starts_with("--")) {
        std::fprintf(stderr, "%s: unexpected argument %s\n", argv[0], word.c_str());
        std::exit(2);
      }
      // Values are built whole and moved in: assigning a C string to a std::string
      // here trips a false -Wrestrict in g++ 12 at -O3.
      std::string name = word.substr(2);
      std::string value("1");
      std::size_t eq = name.find('=');
      if (eq != std::string::npos) {
        value = std::string(name.substr(eq + 1));
        name.resize(eq);
      } else if (i + 1 < argc && !std::string_view(argv[i + 1]).starts_with("--")) {
        value = std::string(argv[++i]);
      }
      values_.insert_or_assign(std::move(name), std::move(value));
    }
  }
  bool has(const std::string& name) const { return values_.count(name) != 0; }
  std::string text(const std::string& name, std::string fallback = "") const {
    auto it = values_.find(name);
    return it == values_.end() ? fallback : it->second;
  }
  /// A count with an optional K, M or G suffix (powers of 1024).
  std::int64_t number(const std::string& name, std::int64_t fallback) const {
    auto it = values_.find(name);
    if (it == values_.end()) return fallback;
    const std::string& v = it->second;
    char* end = nullptr;
    double n = std::strtod(v.c_str(), &end);
    switch (end && *end ? *end : ' ') {
      case 'K':
      case 'k':
        n *= 1024.0;
        break;
      case 'M':
      case 'm':
        n *= 1024.0 * 1024.0;
        break;
      case 'G':
      case 'g':
        n *= 1024.0 * 1024.0 * 1024.0;
        break;
      default:
        break;
    }
    return static_cast<std::int64_t>(n);
  }

 private:
  std::map<std::string, std::string> values_;
};

}  // namespace bench
