/*
 * Tests the path from perf report's text to a short summary: the arguments perf is run with, the
 * reading of its rows, the adding up of counts and the printed result. parsePerfReport turns text
 * into rows, summarise groups them by process and by function, and renderSummary prints the two
 * lists. Rows are written by hand or padded by a helper, so perf itself is not run.
 */
#include "PerfSummary.h"

#include <gtest/gtest.h>

using namespace ovk::capture;

namespace {

// perf report's rows as perf 6.1 printed them here: padded fields between
// the separators, a share, a sample count, process, binary, symbol.
std::string row(const std::string& share, const std::string& samples, const std::string& process,
                const std::string& binary, const std::string& symbol) {
  const std::string s(1, kPerfFieldSeparator);
  // The parser has to trim the blanks around a field, since the names are compared exactly, yet
  // keep the blank inside "Web Content".
  return " " + share + "  " + s + " " + samples + "       " + s + process + "        " + s +
         binary + "                  " + s + symbol + "\n";
}

} // namespace

TEST(PerfSummary, AsksPerfForOneRowPerProcessBinaryAndSymbol) {
  const auto args = perfReportArguments("/out/Report.etl");
  const auto has = [&args](const std::string& item) {
    return std::find(args.begin(), args.end(), item) != args.end();
  };
  EXPECT_EQ(args.front(), "report");
  EXPECT_TRUE(has("/out/Report.etl"));
  EXPECT_TRUE(has("comm,dso,sym"));
  EXPECT_TRUE(has("--show-nr-samples"));
  EXPECT_TRUE(has("--force")) << "the report may belong to the user already";
}

TEST(PerfSummary, RowsAreReadAndOtherLinesSkipped) {
  const std::string text =
      "# a comment\n"
      "Warning: some kernel samples were lost\n" +
      row("64.52%", "9548", "swapper", "[kernel.kallsyms]", "[k] pv_native_safe_halt") +
      row("3.46%", "512", "Web Content", "/usr/lib/libxul.so", "[.] js::Run") +
      row("bad", "1", "x", "y", "z") + row("1.0%", "12x", "x", "y", "z") + "\n";
  // Of the four rows two are dropped whole: "bad" is no share, and "12x" has a letter after its
  // digits and must not be read as 12.
  const auto rows = parsePerfReport(text);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].process, "swapper");
  EXPECT_EQ(rows[0].binary, "[kernel.kallsyms]");
  EXPECT_EQ(rows[0].symbol, "[k] pv_native_safe_halt");
  EXPECT_EQ(rows[0].samples, 9548u);
  EXPECT_EQ(rows[1].process, "Web Content") << "names with blanks stay whole";
}

TEST(PerfSummary, CountsAreAddedUpByProcessAndByFunction) {
  const std::vector<SampleRow> rows = {
      {"ld", "libbfd.so", "[.] bfd_hash_lookup", 200},
      {"cc1plus", "/usr/lib/gcc/cc1plus", "[.] ggc_internal_alloc", 150},
      {"ld", "[kernel.kallsyms]", "[k] clear_page_rep", 100},
      {"cc1plus", "[kernel.kallsyms]", "[k] clear_page_rep", 150},
      {"bzip2", "libbz2.so", "[.] BZ2_compressBlock", 150},
      {"swapper", "[kernel.kallsyms]", "[k] pv_native_safe_halt", 300},
  };
  // The limit of 3 holds for processes and functions separately. The total is taken before the
  // cut: 200 + 150 + 100 + 150 + 150 + 300 = 1050, bzip2 included.
  const auto summary = summarise(rows, 3);
  EXPECT_EQ(summary.totalSamples, 1050u);
  ASSERT_EQ(summary.processes.size(), 3u);
  // Equal counts come in name order; bzip2 is fourth and left out.
  EXPECT_EQ(summary.processes[0].name, "cc1plus");
  // 150 in its own binary and 150 in the kernel. ld has 200 + 100 and swapper 300, so the three
  // tie.
  EXPECT_EQ(summary.processes[0].samples, 300u);
  EXPECT_EQ(summary.processes[1].name, "ld");
  EXPECT_EQ(summary.processes[2].name, "swapper");
  ASSERT_EQ(summary.functions.size(), 3u);
  EXPECT_EQ(summary.functions[0].name, "pv_native_safe_halt  ([kernel.kallsyms])");
  EXPECT_EQ(summary.functions[1].name, "clear_page_rep  ([kernel.kallsyms])")
      << "one function, summed over the processes that ran it";
  EXPECT_EQ(summary.functions[1].samples, 250u);
  EXPECT_EQ(summary.functions[2].name, "bfd_hash_lookup  (libbfd.so)")
      << "the binary's path is shortened to its name";

  const std::string text = renderSummary(summary);
  EXPECT_NE(text.find("of 1050"), std::string::npos) << text;
  // 300 of 1050 is 28.57 %, rounded to one decimal.
  EXPECT_NE(text.find(" 28.6%       300  swapper (idle)"), std::string::npos) << text;
  EXPECT_EQ(text.find("bzip2"), std::string::npos) << text;
  EXPECT_EQ(text.find("ggc_internal_alloc"), std::string::npos) << text;
}

TEST(PerfSummary, AnEmptyReportSaysSo) {
  EXPECT_EQ(renderSummary(summarise(parsePerfReport(""))), "The report holds no samples.\n");
}
