// The cost of turning a fetched page into text.

#include <benchmark/benchmark.h>

#include <string>

#include "tool/builtin/html_text.h"

// htmlToText of a 1 MiB page of paragraphs, links, a table and code (aim:
// at most 20 ms).

namespace {

void BM_HtmlToText1MiB(benchmark::State& state) {
  std::string page = "<!DOCTYPE html><html><head><title>Bench</title><style>p{}</style></head><body>";
  const std::string chunk =
      "<h2>Section &amp; more</h2><p>Some <b>bold</b> text with a <a href=\"/docs?a=1&amp;b=2\">link</a> and "
      "&nbsp;spaces.</p><ul><li>one</li><li>two</li></ul><table><tr><td>a</td><td>b</td></tr></table>"
      "<pre><span>int</span> x = 1;\n  return x;</pre><script>var s = '<p>';</script>\n";
  while (page.size() < (1 << 20)) page += chunk;
  page += "</body></html>";
  for (auto _ : state) benchmark::DoNotOptimize(tw::tool::builtin::htmlToText(page));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(page.size()));
}
BENCHMARK(BM_HtmlToText1MiB)->Unit(benchmark::kMillisecond);

}  // namespace
