/*
 * Checks the builder that turns folded perf stacks into a speedscope JSON file, and the page that
 * embeds it. The tests make perf script text with record(), fold it and build a profile under a
 * byte budget. Many checks then read the JSON back and compare frame names and weights, not the
 * layout of the text, and search the notes for what was left out. The last test instead compares
 * digests of the whole output, and so depends on its generated script staying the same down to the
 * order of random draws.
 */
#include "report/SpeedscopeProfile.h"
#include "fold/StackFold.h"
#include "report/ProfilePage.h"

#include "PerfScriptRecords.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>

using namespace ovk::capture;
using namespace ovk::test;

namespace {

// A parse error fails the test but does not stop it: the caller then gets an empty object.
QJsonObject parsed(const std::string& json) {
  QJsonParseError error;
  const auto document = QJsonDocument::fromJson(QByteArray::fromStdString(json), &error);
  EXPECT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
  return document.object();
}

// A profile's weight per stack, each stack as its frames' names joined by ';'.
std::map<std::string, double> stacksOf(const QJsonObject& file, const QJsonObject& profile) {
  // A sample is a list of indexes into the frame table that the file's profiles share, outermost
  // frame first.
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
    // Adding up makes the result independent of how samples are laid out: a profile in time order
    // repeats a stack, and 50 samples of one stack end as a single entry of 50.
    out[stack] += weights[i].toDouble();
  }
  return out;
}

// Cpu-clock samples: 30 of demo, 10 of tool and 60 of the idle task swapper, so 100 in all and 40
// without idle. The tests below rely on these counts.
std::string machineScript() {
  std::string script;
  for (int i = 0; i < 30; ++i)
    script += record("demo", 10, 10, "1.0", "cpu-clock", {kHot, kMain});
  for (int i = 0; i < 10; ++i)
    script += record("tool", 20, 20, "1.0", "cpu-clock", {kWrite, kSyscall});
  for (int i = 0; i < 60; ++i)
    script += record("swapper", 0, 0, "1.0", "cpu-clock", {kHalt, kIdle});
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
  for (int pid = 100; pid < 104; ++pid)
    script += record("cc1plus", pid, pid, "1.0", "cpu-clock", {kHot});
  for (int pid = 200; pid < 203; ++pid)
    script += record(":" + std::to_string(pid), pid, pid, "1.0", "cpu-clock", {kMain});
  return script;
}

} // namespace

TEST(SpeedscopeProfile, ProfilesInThePagesOrderWithTheirWeights) {
  const StackFold fold = foldWhole(machineScript());
  const SpeedscopeProfile profile = buildSpeedscopeProfile(fold, pageOptions("capture", 1 << 20));
  const QJsonObject file = parsed(profile.json);
  EXPECT_EQ(file["$schema"].toString(), "https://www.speedscope.app/file-format-schema.json");
  EXPECT_EQ(file["name"].toString(), "capture: All processes except idle: 40 samples");

  // The views of the whole machine come first, then programs by falling weight, then the other
  // event. The idle task gets no program profile of its own, and the stackless sched_waking record
  // adds nothing.
  const std::vector<std::string> names{"All processes except idle: 40 samples", "All: 100 samples",
                                       "demo (pid 10): 30 samples", "tool (pid 20): 10 samples",
                                       "block:block_rq_issue, all processes: 1 events"};
  EXPECT_EQ(profile.profileNames, names);
  const QJsonArray profiles = file["profiles"].toArray();
  ASSERT_EQ(profiles.size(), 5);
  for (qsizetype i = 0; i < profiles.size(); ++i)
    EXPECT_EQ(profiles[i].toObject()["name"].toString().toStdString(), names[i]);

  using Stacks = std::map<std::string, double>;
  // record() takes the innermost frame first; the profile turns that round and puts the program's
  // name at the root, so kHot, kMain of demo reads demo;main;hot_function.
  EXPECT_EQ(stacksOf(file, profiles[0].toObject()),
            (Stacks{{"demo;main;hot_function", 30}, {"tool;do_syscall_64;ksys_write", 10}}));
  EXPECT_EQ(stacksOf(file, profiles[1].toObject()),
            (Stacks{{"demo;main;hot_function", 30},
                    {"swapper;do_idle;pv_native_safe_halt", 60},
                    {"tool;do_syscall_64;ksys_write", 10}}));
  EXPECT_EQ(stacksOf(file, profiles[3].toObject()),
            (Stacks{{"tool;do_syscall_64;ksys_write", 10}}));
  EXPECT_EQ(profiles[1].toObject()["endValue"].toInt(), 100);
}

TEST(SpeedscopeProfile, AProgramsProcessesAreOneProfile) {
  const SpeedscopeProfile profile =
      buildSpeedscopeProfile(foldWhole(unnamedScript()), pageOptions("", 1 << 20));
  const std::vector<std::string> names{
      "All processes except idle: 7 samples", "All: 7 samples", "cc1plus (4 processes): 4 samples",
      "processes perf could not name (:PID) (3 processes): 3 samples"};
  EXPECT_EQ(profile.profileNames, names);
}

// A short budget costs detail, not the profiles that matter: the whole
// machine and the busiest programs stay, with their rarest stacks left out
// and said so; what is left goes.
TEST(SpeedscopeProfile, TheBudgetTrimsDetailAndKeepsTheBusiestPrograms) {
  const StackFold fold = foldWhole(machineScript());
  // Ten bytes is less than any profile takes, which shows what is kept regardless of the budget.
  const SpeedscopeProfile profile = buildSpeedscopeProfile(fold, pageOptions("", 10));
  const std::vector<std::string> names{"All processes except idle: 40 samples", "All: 100 samples",
                                       "demo (pid 10): 30 samples", "tool (pid 20): 10 samples"};
  EXPECT_EQ(profile.profileNames, names);
  const std::string notes = [&] {
    std::string all;
    for (const auto& note : profile.notes)
      all += note + "\n";
    return all;
  }();
  // The profile's name keeps the full count of 40, while the note tells that the stack of 10 is
  // not drawn.
  EXPECT_NE(notes.find("the rarest stacks left out of: All processes except idle: 40 samples: its "
                       "1 rarest stacks of 2 (10 samples)"),
            std::string::npos)
      << notes;
  EXPECT_NE(notes.find("Left out to keep the page small (1 profiles): block:block_rq_issue"),
            std::string::npos)
      << notes;
  const QJsonObject file = parsed(profile.json);
  using Stacks = std::map<std::string, double>;
  EXPECT_EQ(stacksOf(file, file["profiles"].toArray()[0].toObject()),
            (Stacks{{"demo;main;hot_function", 30}}))
      << "the heaviest stack stays";
}

namespace {

std::string at(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9f", seconds);
  return text;
}

// Only the root pid is listed. A child has to be found through the fork lines in the recording,
// unless a test sets pids itself.
CommandRecord commandOf(std::int64_t root, const std::string& name) {
  CommandRecord command;
  command.name = name;
  command.root = root;
  command.pids = {root};
  return command;
}

} // namespace

// A program that runs phase A and then phase B: the command's profile is
// first, holds its child too, and its samples keep their order in time.
TEST(SpeedscopeProfile, TheCommandsTimeViewShowsItsPhasesInOrder) {
  const std::string phaseA = "401300 phase_a (/opt/demo/bin/demo)";
  const std::string phaseB = "401400 phase_b (/opt/demo/bin/demo)";
  std::string script = "demo 10/10 0.9: PERF_RECORD_FORK(11:11):(10:10)\n";
  for (int i = 0; i < 50; ++i) {
    script += record("demo", 10, 10, at(1.0 + i * 0.01), "cpu-clock", {phaseA, kMain});
    // The other program runs at the same moments and in phase B's function, so a sample of it that
    // slipped in would break both the order and the totals checked below.
    script += record("other", 30, 30, at(1.0 + i * 0.01), "cpu-clock", {phaseB, kMain});
  }
  for (int i = 0; i < 50; ++i)
    script += record("demo", 11, 11, at(2.0 + i * 0.01), "cpu-clock", {phaseB, kMain});
  StackFold fold(10'000'000);
  fold.feed(script);
  fold.finish();
  SpeedscopeOptions options = pageOptions("", 1 << 20);
  options.command = commandOf(10, "demo --phases");
  const SpeedscopeProfile profile = buildSpeedscopeProfile(fold, options);
  ASSERT_FALSE(profile.profileNames.empty());
  EXPECT_EQ(profile.profileNames.front(),
            "The command and its children: demo --phases (2 processes): 100 samples, in time "
            "order");
  const QJsonObject file = parsed(profile.json);
  const QJsonArray frames = file["shared"].toObject()["frames"].toArray();
  const QJsonObject first = file["profiles"].toArray()[0].toObject();
  std::vector<std::string> leaves;
  for (const auto sample : first["samples"].toArray()) {
    const QJsonArray stack = sample.toArray();
    const std::string leaf =
        frames[stack.last().toInt()].toObject()["name"].toString().toStdString();
    // Runs of one leaf shrink to one entry, so 50 of phase_a and 50 of phase_b give two. A phase_b
    // sample among phase A's would give more.
    if (leaves.empty() || leaves.back() != leaf)
      leaves.push_back(leaf);
  }
  EXPECT_EQ(leaves, (std::vector<std::string>{"phase_a", "phase_b"}))
      << "phase A's samples all come before phase B's";
  using Stacks = std::map<std::string, double>;
  EXPECT_EQ(stacksOf(file, first), (Stacks{{"demo;main;phase_a", 50}, {"demo;main;phase_b", 50}}))
      << "the other program is not the command's";
}

// A long recording of a busy machine: many programs, many distinct stacks,
// a command among them. The page keeps the command's profile first and the
// busiest programs, trims their rarest stacks and stays in its budget.
TEST(SpeedscopeProfile, ALongRecordingsPageKeepsTheCommandAndTheBusiestPrograms) {
  StackFold fold(10'000'000);
  std::string chunk;
  for (int second = 0; second < 200; ++second) {
    // One second of text at a time: 40 programs by 40 stacks is 1600 records, plus 20 of the
    // command. The buffer is reused rather than growing to 324,000 records.
    chunk.clear();
    for (int program = 0; program < 40; ++program) {
      for (int stack = 0; stack < 40; ++stack) {
        // Names repeat after 400 variants, so a program has at most 400 distinct stacks spread
        // over its 8000 samples. Second 100, stack 0, program 0 gives 700 % 400 = 300, called from
        // caller_4 (300 % 37).
        const int variant = (second * 7 + stack * 13 + program) % 400;
        chunk += record("prog" + std::to_string(program), 1000 + program, 1000 + program,
                        at(second + stack * 0.02), "cpu-clock",
                        {"4" + std::to_string(variant) + " function_" + std::to_string(variant) +
                             "_with_a_long_name_of_program_" + std::to_string(program) +
                             " (/usr/lib/libbusy.so)",
                         "40100 caller_" + std::to_string(variant % 37) + " (/usr/lib/libbusy.so)",
                         kMain});
      }
    }
    for (int i = 0; i < 20; ++i)
      chunk +=
          record("mine", 10, 10, at(second + i * 0.05), "cpu-clock",
                 {"4" + std::to_string(second) + " step_" + std::to_string(second) + " (/opt/mine)",
                  kMain});
    fold.feed(chunk);
  }
  fold.finish();
  SpeedscopeOptions options = pageOptions("", 600 * 1000);
  options.command = commandOf(10, "mine");
  const SpeedscopeProfile profile = buildSpeedscopeProfile(fold, options);
  // Twelve is the command, the machine view without idle and the ten programs asked for below. The
  // assertion also guards the indexes that follow.
  ASSERT_GE(profile.profileNames.size(), 12u);
  // rfind from position 0 can match only at the start, so this tests a prefix and lets the name go
  // on after it.
  EXPECT_EQ(profile.profileNames[0].rfind("The command and its children: mine (pid 10): 4000 "
                                          "samples, in time order",
                                          0),
            0u)
      << profile.profileNames[0];
  EXPECT_EQ(profile.profileNames[1].rfind("All processes except idle", 0), 0u);
  std::size_t programs = 0;
  for (const auto& name : profile.profileNames)
    programs += name.rfind("prog", 0) == 0 ? 1 : 0;
  EXPECT_GE(programs, 10u) << "the busiest programs are kept, trimmed";
  // The budget steers the trimming and is not an exact limit: 64 KiB more is allowed, 665,536
  // bytes in all.
  EXPECT_LE(profile.json.size(), 600u * 1000u + 64u * 1024u);
  std::string notes;
  for (const auto& note : profile.notes)
    notes += note + "\n";
  EXPECT_NE(notes.find("rarest stacks left out of: "), std::string::npos) << notes;
}

TEST(ProfilePage, NamesFromTheRecordingCannotEndTheirElement) {
  // The text goes in as program name, function name, label and the page's own argument. The file
  // path adds quotes and a backslash, which JSON has to escape.
  const std::string hostile = "</script><script>alert(1)</script>";
  const StackFold fold = foldWhole(
      record(hostile, 10, 10, "1.0", "cpu-clock", {"401200 " + hostile + " (/opt/\"x\"\\)"}));
  const SpeedscopeProfile profile = buildSpeedscopeProfile(fold, pageOptions(hostile, 1 << 20));
  PageAssets assets;
  assets.viewerScript = "var a = '</div>';";
  assets.startScript = "/* start */";
  const std::string page = renderProfilePage(assets, profile, hostile);
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
  EXPECT_EQ(page.find("'</div>'"), std::string::npos);
  // The profile survives as it was.
  const auto begin = page.find("id=\"ovk-profile\">") + 17;
  // The 17 skipped characters are the id text itself. The JSON is taken up to the next closing
  // script tag, so one left unescaped in a name would cut it short and fail the parse.
  const QJsonObject file = parsed(page.substr(begin, page.find("</script>", begin) - begin));
  const QJsonArray frames = file["shared"].toObject()["frames"].toArray();
  ASSERT_EQ(frames.size(), 2);
  EXPECT_EQ(frames[0].toObject()["name"].toString().toStdString(), hostile);
  EXPECT_EQ(frames[1].toObject()["file"].toString().toStdString(), "/opt/\"x\"\\");
}

namespace {

// A recording with every kind of profile the page makes: a command with a
// forked child and phases in time, busy and waiting programs, a kernel
// thread and perf (left out of the off-CPU views), an event with stacks and
// one without. Made from a fixed seed, so the same every run.
std::string everyKindScript() {
  // The script hangs on the sequence of draws. Each one moves the seed, so adding, dropping or
  // moving a call to next shifts the later draws and with them the digests.
  std::uint32_t seed = 7;
  const auto next = [&](std::uint32_t below) {
    // Unsigned overflow wraps at 2^32 by definition. The low 8 bits are dropped because they
    // repeat after short cycles. From seed 7 the first state is 3429651764, shifted 13397077, and
    // % 6 gives 1: the first sample is in make_step_1.
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % below;
  };
  const std::string wait = "ffffffff82310dd3 schedule ([kernel.kallsyms])";
  // Pid 11 is forked from the command's 10; pid 40, the kworker, from kthreadd, the parent of
  // kernel threads.
  std::string script = "make 10/10 0.5: PERF_RECORD_FORK(11:11):(10:10)\n"
                       "kthreadd 2/2 0.5: PERF_RECORD_FORK(40:40):(2:2)\n";
  const auto leaf = [&](const std::string& program, std::uint32_t variant) {
    return "4" + std::to_string(variant) + " " + program + "_step_" + std::to_string(variant) +
           " (/opt/" + program + ")";
  };
  // Two sched_switch records: the task gives way to swapper at time, with its waiting stack, and
  // swapper gives way to it at back. The distance is its time off the CPU, 2 ms for make below
  // (0.004 to 0.006).
  const auto switchOut = [&](const std::string& comm, int pid, double time, double back) {
    const std::string out = "prev_comm=" + comm + " prev_pid=" + std::to_string(pid) +
                            " prev_prio=120 prev_state=S ==> next_comm=swapper/0 next_pid=0 "
                            "next_prio=120";
    const std::string in = "prev_comm=swapper/0 prev_pid=0 prev_prio=120 prev_state=R ==> "
                           "next_comm=" +
                           comm + " next_pid=" + std::to_string(pid) + " next_prio=120";
    return record(comm, pid, pid, at(time), "sched:sched_switch", {wait, kMain}, out) +
           record("swapper", 0, 0, at(back), "sched:sched_switch", {kIdle}, in);
  };
  // 400 ticks of 10 ms, from 1.00 to 4.99 s. The offsets added below stay under 0.010, so ticks do
  // not overlap.
  for (int tick = 0; tick < 400; ++tick) {
    const double now = 1.0 + tick * 0.01;
    // The command: phase one in the parent, phase two in its child.
    script += tick < 200 ? record("make", 10, 10, at(now), "cpu-clock",
                                  {leaf("make", next(6)), kMain, kStart})
                         : record("cc", 11, 11, at(now), "cpu-clock",
                                  {leaf("cc", next(40)), leaf("cc", 100 + next(4)), kMain});
    for (int program = 0; program < 14; ++program) {
      // Higher numbers run less often: programs 0 and 1 in every tick, since a draw is at most 13,
      // and program 13 only on a draw of 0 or 1, 2 values in 14. A skipped program has still used
      // up one draw.
      if (next(14) > static_cast<std::uint32_t>(14 - program))
        continue;
      const std::string name = "prog" + std::to_string(program);
      // Rarer programs get more variants, from 3 for prog0 to 68 for prog13, which gives trimming
      // a long tail of rare stacks.
      script += record(name, 100 + program, 100 + program, at(now + 0.001), "cpu-clock",
                       {leaf(name, next(3 + program * 5)), kMain});
    }
    script += record("swapper", 0, 0, at(now + 0.002), "cpu-clock", {kHalt, kIdle});
    if (tick % 7 == 0)
      script += record("kworker/0:1", 40, 40, at(now + 0.003), "cpu-clock", {kWrite, kSyscall});
    if (tick % 5 == 0) {
      script += switchOut("make", 10, now + 0.004, now + 0.006);
      script += switchOut("prog" + std::to_string(next(5)), 100 + static_cast<int>(next(5)),
                          now + 0.004, now + 0.008);
      script += switchOut("kworker/0:1", 40, now + 0.005, now + 0.009);
      script += switchOut("perf", 50, now + 0.005, now + 0.007);
    }
    if (tick % 11 == 0)
      script += record("prog1", 101, 101, at(now + 0.005), "block:block_rq_issue",
                       {kWrite, kSyscall, leaf("prog1", next(3))}, "259,0 WS 4096 () 8 + 8");
    if (tick % 13 == 0)
      script += record("make", 10, 10, at(now + 0.005), "sched:sched_waking", {},
                       "comm=cc pid=11 prio=120 target_cpu=003");
  }
  return script;
}

// A digest of all the builder says: the JSON, the profiles' names, the notes.
std::string digestOf(const SpeedscopeProfile& profile) {
  QCryptographicHash hash(QCryptographicHash::Sha256);
  hash.addData(QByteArray::fromStdString(profile.json));
  // Each line is hashed with a newline before it, so moving text from one line to the next changes
  // the digest.
  for (const auto* list : {&profile.profileNames, &profile.notes})
    for (const auto& line : *list)
      hash.addData(QByteArray::fromStdString("\n" + line));
  return hash.result().toHex().toStdString();
}

} // namespace

// The page's bytes as they were when the builder was last changed on
// purpose, for budgets from roomy to starved, with and without a command. A
// change meant to alter the page updates the digests; a rework of the
// builder must leave them alone. On a difference, the profile is written
// beside the test for a look.
TEST(SpeedscopeProfile, ThePageIsByteForByteAsBefore) {
  StackFold everyKind(20'000'000);
  everyKind.feed(everyKindScript());
  everyKind.finish();
  const StackFold noSwitches = foldWhole(machineScript());
  enum class Command { None, Make, AttachedIdle };
  struct Golden {
    const char* name;
    // A reference, so both folds above must outlive the table.
    const StackFold& fold;
    std::size_t budget;
    Command command;
    const char* digest;
  };
  const Golden cases[] = {
      {"roomy", everyKind, 1 << 22, Command::Make,
       "08c42d58b94662b30f95047c40f8069618c7053aa267c15b55e5e4a111458512"},
      {"roomy-no-command", everyKind, 1 << 22, Command::None,
       "a6135c1050bca4d691ad60d267789fea825bcae2a2339fd64ee8fba52cdc123a"},
      {"middling", everyKind, 60000, Command::Make,
       "32226651f65603c9838791bdab84d05cacd88703af92fb96fac7193dbd058b14"},
      {"tight", everyKind, 12000, Command::Make,
       "6f1bff20bac484287a39ca229480a0756b3e4918c8c8c17f5b4383bf871614f9"},
      {"starved", everyKind, 600, Command::Make,
       "290cab55a9e393421af8a29df7724701606a1ca182b8fe3d759ba9ca45596ccd"},
      {"idle-attached", noSwitches, 1 << 22, Command::AttachedIdle,
       "1b1ee6d0ed237f39084c97569c31b548e6880753aab3ab3085de567d2f462b01"},
  };
  for (const auto& c : cases) {
    SpeedscopeOptions options = pageOptions("golden", c.budget);
    if (c.command == Command::Make) {
      options.command = commandOf(10, "make -j2");
      options.command->pids = {10, 11};
    } else if (c.command == Command::AttachedIdle) {
      // Pid 999 occurs nowhere in machineScript, so this command has no samples of its own.
      options.command = commandOf(999, "sleeper");
      options.command->attached = true;
    }
    const SpeedscopeProfile profile = buildSpeedscopeProfile(c.fold, options);
    const std::string digest = digestOf(profile);
    EXPECT_EQ(digest, c.digest) << c.name;
    if (digest != c.digest) {
      // Goes to the working directory, as golden-roomy.json for the first case. The parts follow
      // the order and newlines used by digestOf, so without NUL bytes in the text the file's
      // SHA-256 is the digest found.
      std::FILE* out = std::fopen((std::string("golden-") + c.name + ".json").c_str(), "w");
      if (out != nullptr) {
        std::fputs(profile.json.c_str(), out);
        for (const auto* list : {&profile.profileNames, &profile.notes})
          for (const auto& line : *list)
            std::fprintf(out, "\n%s", line.c_str());
        std::fclose(out);
      }
    }
  }
}
