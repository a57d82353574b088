// What a line-list reply costs before the application can tell whether it
// takes it: measuring it (regions, lines, longest text) in one pass over the
// text, against decoding it into a tree as every other reply is. Lists of
// 1,100 lines (a large real catalogue), 5,000 (the most taken) and 90,000
// (about 25 MB). bench_line_list_start has the cost of the largest list the
// bounds allow at a user's start.

#include <benchmark/benchmark.h>

#include <string>

#include "connection/lines_manager.h"
#include "core/service_json.h"
#include "platform/json.h"

namespace {

std::string lineList(int lines) {
  std::string body = R"({"status":"ok","code":0,"regions":[)";
  const int perRegion = 1000;
  for (int r = 0; r * perRegion < lines; ++r) {
    if (r > 0) body += ",";
    body += R"({"code":"z)" + std::to_string(r) + R"(","name":"Region","icon":"z.png","lines":[)";
    for (int i = r * perRegion; i < lines && i < (r + 1) * perRegion; ++i) {
      if (i > r * perRegion) body += ",";
      body += R"({"id":)" + std::to_string(i + 1) +
              R"(,"name":"Line","location":"Somewhere far away","category":"standard",)"
              R"("mode":"fast","ipaddr":"10.1.2.3","iPAddr":"10.200.0.1","proto":"tcp",)"
              R"("server":"server.example.invalid","port":443,"detectPort":9000,"load":42,)"
              R"("isFree":false,"method":"aes-128-cfb","password":"x","domain":"example.invalid"})";
    }
    body += "]}";
  }
  return body + "]}";
}

void measureList(benchmark::State& state) {
  const std::string body = lineList(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(vandrel::connection::catalogueSize(body));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void decodeReply(benchmark::State& state) {
  const std::string body = lineList(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto parsed = vandrel::platform::parseJson(body);
    benchmark::DoNotOptimize(vandrel::core::service_json::toDictionary(parsed.value()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

BENCHMARK(measureList)->Arg(1100)->Arg(5000)->Arg(90000)->Unit(benchmark::kMillisecond);
BENCHMARK(decodeReply)->Arg(1100)->Arg(5000)->Arg(90000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
