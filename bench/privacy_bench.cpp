// Rendering the privacy statement, which the /privacy page does on every request.
// Baseline: cmark-gfm alone (table extension, same options) on the same text; the difference is
// the cost of the attribute lists and the HTML-style pass.
//   build/bench/privacy_bench
#include <benchmark/benchmark.h>
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <cstdlib>
#include <filesystem>

#include "web/policy.h"

namespace {

std::string statement() {
  auto dir = std::filesystem::path(TESSARY_EXE).parent_path() / "resources";
  std::string text = web::policy::read_statement({dir});
  if (text.empty()) std::abort();
  return text;
}

void BM_CmarkGfmBaseline(benchmark::State& state) {
  std::string text = statement();
  cmark_gfm_core_extensions_ensure_registered();
  const int options = CMARK_OPT_VALIDATE_UTF8 | CMARK_OPT_TABLE_PREFER_STYLE_ATTRIBUTES;
  for (auto _ : state) {
    cmark_parser* parser = cmark_parser_new(options);
    cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension("table"));
    cmark_parser_feed(parser, text.data(), text.size());
    cmark_node* doc = cmark_parser_finish(parser);
    char* html = cmark_render_html(doc, options, cmark_parser_get_syntax_extensions(parser));
    benchmark::DoNotOptimize(html);
    std::free(html);
    cmark_node_free(doc);
    cmark_parser_free(parser);
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_CmarkGfmBaseline);

void BM_PrivacyToHtml(benchmark::State& state) {
  std::string text = statement();
  for (auto _ : state) benchmark::DoNotOptimize(web::policy::to_html(text));
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_PrivacyToHtml);

// Finding and reading the file as well, as the page does.
void BM_PrivacyReadAndRender(benchmark::State& state) {
  auto dir = std::filesystem::path(TESSARY_EXE).parent_path() / "resources";
  for (auto _ : state) benchmark::DoNotOptimize(web::policy::to_html(web::policy::read_statement({"", dir})));
}
BENCHMARK(BM_PrivacyReadAndRender);

}  // namespace

BENCHMARK_MAIN();
