// Text conversions of base/strings against the plain operations they build
// on, measured in the same run: memcpy of the same bytes for the UTF
// conversions, std::to_chars/std::from_chars for the number conversions.
#include <benchmark/benchmark.h>
#include <string.h>

#include <charconv>
#include <random>
#include <string>
#include <vector>

#include "base/strings/dtoa.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/utf_string_conversions.h"

namespace {

// Identifier-like ASCII text, and Cyrillic text (a short Russian greeting
// in UTF-8), of about the given size.
std::string AsciiText(size_t n) {
  static const char kWords[] = "Device.Channel_12.Value=42; ";
  std::string s;
  while (s.size() < n) s += kWords;
  // Cutting in the middle of a word is fine here: every character is one byte, so the text is
  // exactly n bytes of valid UTF-8.
  s.resize(n);
  return s;
}

std::string CyrillicText(size_t n) {
  static const char kWords[] =
      "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, "
      "\xD0\xBC\xD0\xB8\xD1\x80! ";
  std::string s;
  while (s.size() < n) s += kWords;
  // Not cut to n, as that could split a two-byte character. The phrase is 22 bytes, so 64 gives 66
  // bytes and 4096 gives 4114.
  return s;
}

void SetBytes(benchmark::State& state, size_t bytes) {
  // Call after the timed loop, with the bytes handled by one iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// Baseline: copying the input bytes into a fresh string of the same size.
void BM_MemcpyBaseline(benchmark::State& state, const std::string& text) {
  // Made once, outside the loop, so the timing holds the copy and no allocation.
  std::string out(text.size(), '\0');
  for (auto _ : state) {
    memcpy(out.data(), text.data(), text.size());
    benchmark::DoNotOptimize(out.data());
    // Makes the compiler assume the copied bytes are read, so it can't drop the memcpy as a dead
    // store.
    benchmark::ClobberMemory();
  }
  SetBytes(state, text.size());
}

void BM_StringCopyBaseline(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    // Builds a new string each time, as the conversions do, so their cost can be compared with a
    // copy that includes creating the result.
    std::string out(text.data(), text.size());
    benchmark::DoNotOptimize(out.data());
  }
  SetBytes(state, text.size());
}

void BM_UTF8ToUTF16(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    base::string16 out = base::UTF8ToUTF16(text);
    benchmark::DoNotOptimize(out.data());
  }
  SetBytes(state, text.size());
}

void BM_UTF16ToUTF8(benchmark::State& state, const std::string& text) {
  // The UTF-16 input is prepared before timing; only the way back is measured.
  base::string16 wide = base::UTF8ToUTF16(text);
  for (auto _ : state) {
    std::string out = base::UTF16ToUTF8(wide);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts the UTF-8 bytes, not the size of the UTF-16 input, so the rates of both directions and
  // the baselines share one unit.
  SetBytes(state, text.size());
}

// `kind` is pasted into both the benchmark name and the generator name: (Ascii, 64) registers
// Ascii_64 with the text of AsciiText(64). So `size` must be a plain literal.
#define UTF_BENCHMARKS(kind, size)                                           \
  BENCHMARK_CAPTURE(BM_MemcpyBaseline, kind##_##size, kind##Text(size));     \
  BENCHMARK_CAPTURE(BM_StringCopyBaseline, kind##_##size, kind##Text(size)); \
  BENCHMARK_CAPTURE(BM_UTF8ToUTF16, kind##_##size, kind##Text(size));        \
  BENCHMARK_CAPTURE(BM_UTF16ToUTF8, kind##_##size, kind##Text(size))

UTF_BENCHMARKS(Ascii, 64);
UTF_BENCHMARKS(Ascii, 4096);
UTF_BENCHMARKS(Cyrillic, 64);
UTF_BENCHMARKS(Cyrillic, 4096);

// Numbers: a fixed spread of values, cycled.
std::vector<int> Ints() {
  // The fixed seed gives every benchmark that calls Ints the same values, so paired results are
  // comparable.
  std::mt19937 rng(1);
  // A power of two, so that the loops can wrap their index with `& 1023`: after 1023 comes 0
  // again.
  std::vector<int> v(1024);
  // The random shift of 0 to 30 bits varies the number of digits and keeps the sign; a shift of 30
  // leaves only -2 to 1.
  for (int& x : v) x = static_cast<int>(rng()) >> (rng() % 31);
  return v;
}

std::vector<double> Doubles() {
  std::mt19937_64 rng(2);
  std::uniform_real_distribution<double> mantissa(-1000, 1000);
  std::vector<double> v(1024);
  // Cycles through three magnitudes: below about 1e-4, up to 1000, and up to 1e15, so that small,
  // ordinary and large values are mixed.
  for (size_t i = 0; i < v.size(); ++i)
    v[i] = mantissa(rng) * (i % 3 == 0 ? 1e-7 : i % 3 == 1 ? 1 : 1e12);
  return v;
}

template <typename T, typename F>
std::vector<std::string> Texts(const std::vector<T>& values, F to_text) {
  // Keeps the order of the values. The texts are made before timing, so the parsing benchmarks
  // measure parsing alone.
  std::vector<std::string> out;
  for (T x : values) out.push_back(to_text(x));
  return out;
}

void BM_ToCharsInt(benchmark::State& state) {
  auto values = Ints();
  size_t i = 0;
  for (auto _ : state) {
    // Enough for the longest int, -2147483648, with its 11 characters.
    char buf[16];
    auto r = std::to_chars(buf, buf + sizeof(buf), values[i++ & 1023]);
    // to_chars writes no terminator, so r.ptr marks the end. Building the string matches
    // IntToString, which returns one.
    std::string out(buf, r.ptr);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ToCharsInt);

void BM_IntToString(benchmark::State& state) {
  auto values = Ints();
  size_t i = 0;
  for (auto _ : state) {
    std::string out = base::IntToString(values[i++ & 1023]);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_IntToString);

void BM_FromCharsInt(benchmark::State& state) {
  auto texts = Texts(Ints(), [](int x) { return std::to_string(x); });
  size_t i = 0;
  for (auto _ : state) {
    const std::string& t = texts[i++ & 1023];
    int out = 0;
    // Both the result and the parsed value are kept alive, or the compiler could remove the parse.
    benchmark::DoNotOptimize(
        std::from_chars(t.data(), t.data() + t.size(), out));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_FromCharsInt);

void BM_StringToInt(benchmark::State& state) {
  // Same texts as in BM_FromCharsInt, as Ints always starts from the same seed.
  auto texts = Texts(Ints(), [](int x) { return std::to_string(x); });
  size_t i = 0;
  for (auto _ : state) {
    int out = 0;
    benchmark::DoNotOptimize(base::StringToInt(texts[i++ & 1023], &out));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_StringToInt);

void BM_ToCharsDouble(benchmark::State& state) {
  auto values = Doubles();
  size_t i = 0;
  for (auto _ : state) {
    // The shortest form of a double needs at most 24 characters, such as -2.2250738585072014e-308.
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof(buf), values[i++ & 1023]);
    std::string out(buf, r.ptr);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ToCharsDouble);

void BM_DoubleToString(benchmark::State& state) {
  auto values = Doubles();
  size_t i = 0;
  for (auto _ : state) {
    std::string out = base::NumberToString(values[i++ & 1023]);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_DoubleToString);

std::string ShortestText(double x) {
  char buf[32];
  // Without a precision, to_chars gives the shortest text that reads back as the same double, so
  // the parsers get up to 17 significant digits.
  auto r = std::to_chars(buf, buf + sizeof(buf), x);
  return std::string(buf, r.ptr);
}

void BM_FromCharsDouble(benchmark::State& state) {
  auto texts = Texts(Doubles(), ShortestText);
  size_t i = 0;
  for (auto _ : state) {
    const std::string& t = texts[i++ & 1023];
    double out = 0;
    benchmark::DoNotOptimize(
        std::from_chars(t.data(), t.data() + t.size(), out));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_FromCharsDouble);

void BM_StringToDouble(benchmark::State& state) {
  auto texts = Texts(Doubles(), ShortestText);
  size_t i = 0;
  for (auto _ : state) {
    double out = 0;
    benchmark::DoNotOptimize(base::StringToDouble(texts[i++ & 1023], &out));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_StringToDouble);

}  // namespace

BENCHMARK_MAIN();
