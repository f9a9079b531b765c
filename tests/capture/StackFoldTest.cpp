/*
 * Tests how perf script's text becomes call stacks with weights, and how those become speedscope
 * profiles and a web page. Helpers build records as text, which a StackFold takes in through feed
 * and completes with finish before its results are read. The fold is then checked as folded lines,
 * as weights per series, or through buildSpeedscopeProfile, whose JSON is parsed back with Qt so
 * that stacks can be compared by name. The last test puts a profile whose names contain markup
 * into a page and reads it out again.
 */
#include "StackFold.h"
#include "ProfilePage.h"
#include "SpeedscopeProfile.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <sstream>

using namespace ovk::capture;

namespace {

// perf script's records as perf 6.1 prints them with perfScriptArguments'
// fields: "comm pid/tid time: event: trace", then one frame a line, leaf
// first, then an empty line.
std::string record(const std::string& comm, int pid, int tid, const std::string& time,
                   const std::string& event, const std::vector<std::string>& frames,
                   const std::string& trace = "") {
  std::string text = comm + "  " + std::to_string(pid) + "/" + std::to_string(tid) + "     " +
                     time + ":    " + event + ": " + trace + "\n";
  for (const auto& frame : frames)
    text += "\t    " + frame + "\n";
  // The empty line closes the record. Without frames it follows the header directly, and the stack
  // is then the process name alone.
  return text + "\n";
}

std::string folded(const StackFold& fold) {
  std::ostringstream out;
  fold.writeFolded(out);
  return out.str();
}

StackFold foldWhole(const std::string& text) {
  StackFold fold;
  fold.feed(text);
  // finish takes in what feed still holds back, such as a last line without its newline; without
  // this call that record would be missing from the result.
  fold.finish();
  return fold;
}

StackFold foldByteByByte(const std::string& text) {
  StackFold fold;
  // The view covers a loop variable that is gone by the next turn, so a fold that kept views, not
  // its own copy of an unfinished line, would fail here.
  for (const char c : text)
    fold.feed(std::string_view(&c, 1));
  fold.finish();
  return fold;
}

// Frames as perf prints them: address, symbol, then the object in parentheses. The address does
// not appear in a folded line.
const std::string kHot = "4011d6 hot_function (/opt/demo/bin/demo)";
const std::string kMain = "401200 main (/opt/demo/bin/demo)";
const std::string kStart = "2724a __libc_start_call_main (/usr/lib/x86_64-linux-gnu/libc.so.6)";
const std::string kWrite = "ffffffff8231a000 ksys_write ([kernel.kallsyms])";
const std::string kSyscall = "ffffffff823040f1 do_syscall_64 ([kernel.kallsyms])";
const std::string kHalt = "ffffffff823ff000 pv_native_safe_halt ([kernel.kallsyms])";
const std::string kIdle = "ffffffff81400000 do_idle ([kernel.kallsyms])";

// The script goes in, folded is the exact text expected from it, and the name labels a failure.
struct FoldCase {
  const char* name;
  std::string script;
  std::string folded;
};

// Stacks come out in name order and a parent before its children, whatever the order of the
// records: swapper is recorded before demo but printed after it. Semicolons separate frames, so
// one in a process name becomes a colon: "my proc; x" gives "my proc: x". An [unknown] symbol is
// replaced by the last part of its object's path in brackets, as /usr/bin/helper tool gives
// [helper tool], and stays [unknown] when the object is unknown too.
std::vector<FoldCase> foldCases() {
  return {
      {"user frames, root first",
       record("demo", 10, 10, "1.000000001", "cpu-clock", {kHot, kMain, kStart}) +
           record("demo", 10, 11, "1.000000002", "cpu-clock", {kHot, kMain, kStart}),
       "demo;__libc_start_call_main;main;hot_function 2\n"},
      {"kernel frames above user frames",
       record("demo", 10, 10, "1.0", "cpu-clock", {kWrite, kSyscall, kMain}),
       "demo;main;do_syscall_64;ksys_write 1\n"},
      {"unknown frames are named by their object where perf knows it",
       record("demo", 10, 10, "1.0", "cpu-clock",
              {"7f00deadbeef [unknown] ([unknown])", "146f7c [unknown] (/usr/bin/helper tool)"}),
       "demo;[helper tool];[unknown] 1\n"},
      {"an object whose name ends in parentheses",
       record("demo", 10, 10, "1.0", "cpu-clock",
              {"7f00dead [unknown] (/memfd:sealed-a9 (deleted))",
               "401100 operator()(int) const (/opt/x (old)/demo (deleted))"}),
       "demo;operator()(int) const;[memfd:sealed-a9 (deleted)] 1\n"},
      {"idle is its own stack",
       record("swapper", 0, 0, "1.0", "cpu-clock", {kHalt, kIdle}) +
           record("demo", 10, 10, "1.1", "cpu-clock", {kMain}),
       "demo;main 1\nswapper;do_idle;pv_native_safe_halt 1\n"},
      {"only the CPU's samples are folded, not other events",
       record("demo", 10, 10, "1.0", "cycles/freq=999/", {kMain}) +
           record("demo", 10, 10, "1.1", "block:block_rq_issue", {kWrite},
                  "259,0 WS 4096 () 8 + 8"),
       "demo;main 1\n"},
      {"a name with spaces and semicolons",
       record(
           "my proc; x", 20, 20, "1.0", "cpu-clock",
           {"401000 (anonymous namespace)::run(int, char const*) (/opt/a b/c)",
            "401100 std::vector<int, std::allocator<int> >::push_back(int const&) (/opt/a b/c)"}),
       "my proc: x;std::vector<int, std::allocator<int> >::push_back(int const&);"
       "(anonymous namespace)::run(int, char const*) 1\n"},
      {"a record without frames, and lines of another shape",
       "Warning: something perf says\n" + record("demo", 10, 10, "1.0", "cpu-clock", {}) +
           record("demo", 10, 10, "1.2", "cpu-clock", {kMain}),
       "demo 1\ndemo;main 1\n"},
      {"a last record without its newline", "demo 10/10 1.0: cpu-clock:\n\t 401200 main (/x)",
       "demo;main 1\n"},
  };
}

} // namespace

TEST(StackFold, FoldsPerfScriptRecordsIntoStacks) {
  for (const auto& c : foldCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(folded(foldWhole(c.script)), c.folded);
    // The text arrives from a pipe in pieces of any size.
    EXPECT_EQ(folded(foldByteByByte(c.script)), c.folded);
  }
}

TEST(StackFold, MemoryGrowsWithDistinctStacksNotSamples) {
  std::string one = record("demo", 10, 10, "1.0", "cpu-clock", {kHot, kMain, kStart});
  StackFold fold;
  for (int i = 0; i < 20000; ++i)
    fold.feed(one);
  fold.finish();
  EXPECT_EQ(fold.records(), 20000u);
  // The process name is a node as well: demo and its three frames make 4. The repeated samples add
  // to a count and create no nodes.
  EXPECT_EQ(fold.nodeCount(), 4u) << "one node per frame of the one stack";
  EXPECT_EQ(folded(fold), "demo;__libc_start_call_main;main;hot_function 20000\n");
}

// A switch record starts a wait for the thread in prev_pid, and a later one that has the same
// thread in next_pid ends it. The wait is booked to the process that was switched out, although
// the record that ends it comes from the idle task.
TEST(StackFold, OffCpuTimeRunsFromSwitchOutToSwitchIn) {
  const std::string wait = "ffffffff82310dd3 schedule ([kernel.kallsyms])";
  const std::string script =
      // Thread 11 blocks at 1.0 s and comes back at 1.25 s: 250 ms.
      record("demo", 10, 11, "1.000000000", "sched:sched_switch", {wait, kMain},
             "prev_comm=demo prev_pid=11 prev_prio=120 prev_state=S ==> next_comm=swapper/0 "
             "next_pid=0 next_prio=120") +
      // The idle task leaving the CPU is not time anyone waited.
      record("swapper", 0, 0, "1.250000000", "sched:sched_switch", {kIdle},
             "prev_comm=swapper/0 prev_pid=0 prev_prio=120 prev_state=R ==> next_comm=demo "
             "next_pid=11 next_prio=120") +
      // A name that holds the arrow and a field does not mislead the reader.
      record("we ==> ird", 30, 30, "1.300000000", "sched:sched_switch", {wait},
             "prev_comm=we ==> ird next_pid=11 prev_pid=30 prev_prio=120 prev_state=D ==> "
             "next_comm=swapper/0 next_pid=0 next_prio=120") +
      record("demo", 10, 10, "1.4", "cpu-clock", {kMain});
  const StackFold fold = foldWhole(script);
  EXPECT_EQ(folded(fold), "demo;main 1\n") << "switches are not CPU samples";
  std::uint64_t offCpu = 0;
  // CPU samples and waiting times share this one list. A weight's series index tells what it
  // measures, so the series has to be looked up before weights are added together.
  for (const auto& w : fold.weights()) {
    if (fold.series()[w.series].measure != Measure::OffCpuNanoseconds)
      continue;
    // This is the process id from the record's header, not the id 11 of the thread that waited.
    EXPECT_EQ(w.pid, 10);
    // 1.25 s - 1.0 s = 0.25 s, or 250000000 ns. Summing also catches a wait that was booked twice.
    offCpu += w.weight;
  }
  // Thread 30 is still switched out at the end: not counted.
  EXPECT_EQ(offCpu, 250000000u);

  // The options are a title and a budget; 1 << 20 is large enough here that no profile is left
  // out.
  const SpeedscopeProfile profile = buildSpeedscopeProfile(fold, {"", 1 << 20});
  // The idle task has no cpu-clock sample in this script, so the counts with and without idle are
  // both 1.
  const std::vector<std::string> names{"All processes except idle: 1 samples", "All: 1 samples",
                                       "demo (pid 10): 1 samples",
                                       "Off-CPU time, all processes: 0.250 s switched out",
                                       "Off-CPU time of demo (pid 10): 0.250 s switched out"};
  EXPECT_EQ(profile.profileNames, names);
}

namespace {

// Malformed text fails the expectation but does not stop the test: the caller goes on with an
// empty object.
QJsonObject parsed(const std::string& json) {
  QJsonParseError error;
  const auto document = QJsonDocument::fromJson(QByteArray::fromStdString(json), &error);
  EXPECT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
  return document.object();
}

// A profile's weight per stack, each stack as its frames' names joined by ';'.
std::map<std::string, double> stacksOf(const QJsonObject& file, const QJsonObject& profile) {
  // The profiles of a file share one frame table, and a sample is a list of indexes into it, root
  // first. With demo at 0 and main at 1, the sample [0, 1] reads as "demo;main".
  const QJsonArray frames = file["shared"].toObject()["frames"].toArray();
  const QJsonArray samples = profile["samples"].toArray();
  const QJsonArray weights = profile["weights"].toArray();
  std::map<std::string, double> out;
  EXPECT_EQ(samples.size(), weights.size());
  for (qsizetype i = 0; i < samples.size(); ++i) {
    std::string stack;
    for (const auto frame : samples[i].toArray())
      stack += (stack.empty() ? "" : ";") +
               frames[frame.toInt()].toObject()["name"].toString().toStdString();
    // Adding lets a profile list one stack several times: weights of 10 and 20 read as 30. The map
    // also makes the order of the samples irrelevant to a comparison.
    out[stack] += weights[i].toDouble();
  }
  return out;
}

// The counts differ so that a total shows what went into it: 30 + 10 = 40 without idle, and 60
// idle samples more make 100.
std::string machineScript() {
  std::string script;
  for (int i = 0; i < 30; ++i)
    script += record("demo", 10, 10, "1.0", "cpu-clock", {kHot, kMain});
  for (int i = 0; i < 10; ++i)
    script += record("tool", 20, 20, "1.0", "cpu-clock", {kWrite, kSyscall});
  for (int i = 0; i < 60; ++i)
    script += record("swapper", 0, 0, "1.0", "cpu-clock", {kHalt, kIdle});
  // This record must get a profile of its own and leave the CPU totals as they are.
  script += record("demo", 10, 10, "1.0", "block:block_rq_issue", {kWrite});
  // Recorded without a stack: nothing to draw, so no profile.
  script += record("demo", 10, 10, "1.0", "sched:sched_waking", {},
                   "comm=tool pid=20 prio=120 target_cpu=003");
  return script;
}

std::string unnamedScript() {
  // A build's compilers are one program; threads the report has no name for
  // (":PID") are one entry, not one per pid.
  std::string script;
  // Each pid gives one sample, so the samples of a merged entry equal its processes: 4 here, 3 in
  // the loop below.
  for (int pid = 100; pid < 104; ++pid)
    script += record("cc1plus", pid, pid, "1.0", "cpu-clock", {kHot});
  for (int pid = 200; pid < 203; ++pid)
    script += record(":" + std::to_string(pid), pid, pid, "1.0", "cpu-clock", {kMain});
  return script;
}

} // namespace

TEST(SpeedscopeProfile, ProfilesInThePagesOrderWithTheirWeights) {
  const StackFold fold = foldWhole(machineScript());
  const SpeedscopeProfile profile = buildSpeedscopeProfile(fold, {"capture", 1 << 20});
  const QJsonObject file = parsed(profile.json);
  EXPECT_EQ(file["$schema"].toString(), "https://www.speedscope.app/file-format-schema.json");
  // The file's name is the given title, a colon and the name of the first profile.
  EXPECT_EQ(file["name"].toString(), "capture: All processes except idle: 40 samples");

  // The two profiles of the whole machine come first, then the processes, demo's 30 before tool's
  // 10, then the other event. swapper has the most samples but gets no entry of its own.
  const std::vector<std::string> names{"All processes except idle: 40 samples", "All: 100 samples",
                                       "demo (pid 10): 30 samples", "tool (pid 20): 10 samples",
                                       "block:block_rq_issue, all processes: 1 events"};
  EXPECT_EQ(profile.profileNames, names);
  const QJsonArray profiles = file["profiles"].toArray();
  ASSERT_EQ(profiles.size(), 5);
  // The names returned beside the JSON must match its profiles index by index.
  for (qsizetype i = 0; i < profiles.size(); ++i)
    EXPECT_EQ(profiles[i].toObject()["name"].toString().toStdString(), names[i]);

  using Stacks = std::map<std::string, double>;
  // Idle's 60 samples must be missing here and present in the next profile.
  EXPECT_EQ(stacksOf(file, profiles[0].toObject()),
            (Stacks{{"demo;main;hot_function", 30}, {"tool;do_syscall_64;ksys_write", 10}}));
  EXPECT_EQ(stacksOf(file, profiles[1].toObject()),
            (Stacks{{"demo;main;hot_function", 30},
                    {"swapper;do_idle;pv_native_safe_halt", 60},
                    {"tool;do_syscall_64;ksys_write", 10}}));
  EXPECT_EQ(stacksOf(file, profiles[3].toObject()),
            (Stacks{{"tool;do_syscall_64;ksys_write", 10}}));
  // The end value is the sum of the weights: 30 + 60 + 10.
  EXPECT_EQ(profiles[1].toObject()["endValue"].toInt(), 100);
}

TEST(SpeedscopeProfile, AProgramsProcessesAreOneProfile) {
  const SpeedscopeProfile profile =
      buildSpeedscopeProfile(foldWhole(unnamedScript()), {"", 1 << 20});
  // Nothing in this script is idle, so the first two profiles both hold 4 + 3 = 7 samples.
  const std::vector<std::string> names{
      "All processes except idle: 7 samples", "All: 7 samples", "cc1plus (4 processes): 4 samples",
      "processes perf could not name (:PID) (3 processes): 3 samples"};
  EXPECT_EQ(profile.profileNames, names);
}

TEST(SpeedscopeProfile, TheBudgetLeavesOutProcessesAndSaysSo) {
  const StackFold fold = foldWhole(machineScript());
  // A budget of 10 leaves no room beyond the first two profiles. The fold gives five, so demo,
  // tool and the block event go, which are the 3 that the note counts.
  const SpeedscopeProfile profile = buildSpeedscopeProfile(fold, {"", 10});
  const std::vector<std::string> names{"All processes except idle: 40 samples", "All: 100 samples"};
  EXPECT_EQ(profile.profileNames, names) << "the whole machine is kept whatever the budget";
  // The notes are joined so that the checks do not depend on which note holds a text.
  const std::string notes = [&] {
    std::string all;
    for (const auto& note : profile.notes)
      all += note + "\n";
    return all;
  }();
  EXPECT_NE(notes.find("Left out to keep the page small (3 profiles): "), std::string::npos)
      << notes;
  EXPECT_NE(notes.find("demo (pid 10): 30 samples"), std::string::npos) << notes;
  // Equal stacks are added together, which loses their order in time, so a note has to tell the
  // reader.
  EXPECT_NE(notes.find("not in the order they ran"), std::string::npos) << notes;
}

TEST(ProfilePage, NamesFromTheRecordingCannotEndTheirElement) {
  // An HTML parser ends a script element at the closing tag even inside a JSON string, so this
  // name, written as it is, would close the data and start a script.
  const std::string hostile = "</script><script>alert(1)</script>";
  // The name serves as process and symbol here and as title below. The object's path adds quotes
  // and a backslash, which JSON has to escape.
  const StackFold fold = foldWhole(
      record(hostile, 10, 10, "1.0", "cpu-clock", {"401200 " + hostile + " (/opt/\"x\"\\)"}));
  const SpeedscopeProfile profile = buildSpeedscopeProfile(fold, {hostile, 1 << 20});
  PageAssets assets;
  // A closing tag in the viewer's own code must not reach the page unchanged either.
  assets.viewerScript = "var a = '</div>';";
  assets.startScript = "/* start */";
  const std::string page = renderProfilePage(assets, profile, hostile);
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
  EXPECT_EQ(page.find("'</div>'"), std::string::npos);
  // The profile survives as it was.
  const auto begin = page.find("id=\"ovk-profile\">") + 17;
  // begin lies just past the 17 characters of the marker. The text is cut at the next closing
  // script tag, so a name left unescaped would shorten the JSON and fail the parse.
  const QJsonObject file = parsed(page.substr(begin, page.find("</script>", begin) - begin));
  const QJsonArray frames = file["shared"].toObject()["frames"].toArray();
  // The process and its function have the same name here but stay two frames, and the second
  // carries the object's path.
  ASSERT_EQ(frames.size(), 2);
  EXPECT_EQ(frames[0].toObject()["name"].toString().toStdString(), hostile);
  EXPECT_EQ(frames[1].toObject()["file"].toString().toStdString(), "/opt/\"x\"\\");
}
