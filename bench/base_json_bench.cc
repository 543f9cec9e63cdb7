// JSON reader throughput on a parameters-like document of about 10 MB,
// against RapidJSON's DOM parser on the same text as the baseline.

#include <rapidjson/document.h>

#include <string>

#include "base/json/json_reader.h"
#include "benchmark/benchmark.h"

namespace {

// Nested sections of settings, device lists with names (some Cyrillic),
// addresses, numbers, booleans and small arrays: what a large parameters
// file holds.
const std::string& Document() {
  static const std::string text = [] {
    std::string json =
        "{\n  \"server\": {\"port\": 2000, \"name\": "
        "\"SCADA Server\", \"opcua\": {\"enabled\": true}},\n"
        "  \"devices\": [\n";
    int i = 0;
    while (json.size() < 10 * 1024 * 1024) {
      if (i > 0) json += ",\n";
      const std::string n = std::to_string(i);
      json += "    {\"id\": " + n + ", \"name\": \"Device " + n +
              " \xD0\xBF\xD0\xBE\xD0\xB4\xD1\x81\xD1\x82\xD0\xB0\xD0\xBD"
              "\xD1\x86\xD0\xB8\xD1\x8F\", \"address\": \"tcp://10.0." +
              std::to_string(i % 256) + "." + std::to_string(i % 200) +
              ":502\", \"enabled\": " + (i % 3 ? "true" : "false") +
              ", \"timeout\": " + std::to_string(i % 17) +
              ".25, \"scale\": -1.5e-3, \"path\": \"C:\\\\data\\\\" + n +
              "\", \"registers\": [1, 2, 3, " + n +
              "], \"options\": {\"retries\": 3, \"poll\": null}}";
      ++i;
    }
    json += "\n  ]\n}\n";
    return json;
  }();
  return text;
}

std::unique_ptr<base::Value> ParseWithReader(const std::string& text) {
  return base::JSONReader::ReadAndReturnError(
      text, base::JSON_ALLOW_TRAILING_COMMAS, nullptr, nullptr, nullptr,
      nullptr);
}

// Each benchmark parses once before timing: the first parse of a process
// pays for faulting in fresh heap pages, which on a virtual machine costs
// more than the parse itself and says nothing about the parser.
void BM_JSONReader(benchmark::State& state) {
  const std::string& text = Document();
  benchmark::DoNotOptimize(ParseWithReader(text));
  for (auto _ : state) {
    auto root = ParseWithReader(text);
    if (!root) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_JSONReader)->Unit(benchmark::kMillisecond);

void BM_RapidJSONBaseline(benchmark::State& state) {
  const std::string& text = Document();
  {
    rapidjson::Document warm_up;
    warm_up.Parse(text.data(), text.size());
  }
  for (auto _ : state) {
    rapidjson::Document document;
    document.Parse(text.data(), text.size());
    if (document.HasParseError()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_RapidJSONBaseline)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
