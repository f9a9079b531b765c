// The pprof writer's mapping of the fold: frames to functions and locations,
// objects to mappings with their build ids, samples to values and labels.
// Each case folds a few perf script records and reads the message back.
#include "bundle/PprofProfile.h"
#include "fold/StackFold.h"

#include "PerfScriptRecords.h"

#include "profile.pb.h"

#include <gtest/gtest.h>

#include <google/protobuf/io/gzip_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <algorithm>
#include <map>

using namespace ovk::capture;
using namespace ovk::test;
namespace pb = perftools::profiles;

namespace {

// The symbol is unknown but the object is not, so the function is expected as [libplug.so] and the
// mapping keeps the full path.
const std::string kUnknown = "7f0000001234 [unknown] (/opt/demo/lib/libplug.so)";
const std::string kWait = "ffffffff81000100 schedule ([kernel.kallsyms])";

// Thread 11 leaves the CPU here as prev_pid and returns in kSwitchIn as next_pid; the times of the
// two records bound one wait.
const std::string kSwitchOut = "prev_comm=demo prev_pid=11 prev_prio=120 prev_state=S ==> "
                               "next_comm=swapper/0 next_pid=0 next_prio=120";
const std::string kSwitchIn = "prev_comm=swapper/0 prev_pid=0 prev_prio=120 prev_state=R ==> "
                              "next_comm=demo next_pid=11 next_prio=120";

// A sample as the test reads it: stack leaf first, by function name.
struct ReadSample {
  std::vector<std::string> stack;
  // One value for each sample type, in the order of Read's types.
  std::vector<std::int64_t> values;
  std::map<std::string, std::string> labels;
  std::vector<std::string> objects; ///< each location's mapping file, leaf first
  // Labels break ties between equal stacks; values and objects take no part. Expected samples have
  // to be listed in this order, such as hot_function before main.
  bool operator<(const ReadSample& o) const {
    return stack < o.stack || (stack == o.stack && labels < o.labels);
  }
};

struct Read {
  std::vector<std::string> types;
  std::map<std::string, std::string> buildIds; ///< mapping file -> build id
  std::vector<ReadSample> samples;
  std::string error;
};

// Turns the message's ids and string indexes back into text. Mappings, functions and locations go
// into tables first, because samples reach them by id. An id that leads nowhere makes at() throw,
// which fails the test.
Read readBack(const pb::Profile& profile) {
  Read read;
  const auto text = [&](std::int64_t index) {
    return profile.string_table(static_cast<int>(index));
  };
  // The format reserves index 0 for the empty string. The label code below relies on that to tell
  // a text label from a number.
  if (profile.string_table_size() == 0 || !profile.string_table(0).empty())
    read.error = "string table must start with the empty string";
  for (const auto& type : profile.sample_type())
    read.types.push_back(text(type.type()) + "/" + text(type.unit()));
  std::map<std::uint64_t, std::string> mappings, functions;
  for (const auto& mapping : profile.mapping()) {
    mappings[mapping.id()] = text(mapping.filename());
    read.buildIds[text(mapping.filename())] = text(mapping.build_id());
  }
  for (const auto& function : profile.function())
    functions[function.id()] = text(function.name());
  // These point into the profile, which outlives them; the result holds copies of the strings.
  std::map<std::uint64_t, const pb::Location*> locations;
  for (const auto& location : profile.location())
    locations[location.id()] = &location;
  for (const auto& sample : profile.sample()) {
    ReadSample got;
    for (const auto id : sample.location_id()) {
      const auto* location = locations.at(id);
      // Reads a location's first line entry. Inlined functions would add more entries, which this
      // reader does not look at.
      got.stack.push_back(functions.at(location->line(0).function_id()));
      // Mapping id 0 means that the location has no mapping, and it reads as an empty file name.
      got.objects.push_back(location->mapping_id() == 0 ? "" : mappings.at(location->mapping_id()));
    }
    got.values.assign(sample.value().begin(), sample.value().end());
    // Numbers become text so that one map can hold both kinds of label: a numeric pid of 11 reads
    // as "11".
    for (const auto& label : sample.label())
      got.labels[text(label.key())] =
          label.str() != 0 ? text(label.str()) : std::to_string(label.num());
    read.samples.push_back(std::move(got));
  }
  // Sorting keeps the order in which the writer puts out samples from mattering.
  std::sort(read.samples.begin(), read.samples.end());
  return read;
}

// The nanoseconds that one CPU sample stands for, rounded down by the integer division; a rate of
// 1000 a second would give 1000000.
constexpr std::int64_t kPeriod = 1000000000 / kCpuSampleRate;

} // namespace

TEST(PprofProfile, FramesLocationsAndLabelsFollowTheFold) {
  using Labels = std::map<std::string, std::string>;
  // Values line up with types: one stack sampled twice has count 2 and 2 * kPeriod of CPU time.
  // The off-CPU column is expected in the case with switches, where 2.005 s - 2.000 s gives
  // 5000000 ns and the two CPU values stay 0. Thread 12 of process 11 is labelled thread worker
  // but program demo, although worker's record comes first.
  const struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> types;
    std::vector<ReadSample> samples;
  } cases[] = {
      {"one CPU stack twice: one sample, its objects' mappings",
       record("demo", 11, 11, "1.000000001", "cpu-clock", {kWrite, kHot, kMain}) +
           record("demo", 11, 11, "1.000000002", "cpu-clock", {kWrite, kHot, kMain}),
       {"samples/count", "cpu/nanoseconds"},
       {{{"ksys_write", "hot_function", "main"},
         {2, 2 * kPeriod},
         Labels{{"pid", "11"}, {"tid", "11"}, {"program", "demo"}, {"thread", "demo"}},
         {"[kernel.kallsyms]", "/opt/demo/bin/demo", "/opt/demo/bin/demo"}}}},
      {"two threads: their own tids, the program is the main thread's name",
       record("worker", 11, 12, "1.1", "cpu-clock", {kHot}) +
           record("demo", 11, 11, "1.2", "cpu-clock", {kMain}),
       {"samples/count", "cpu/nanoseconds"},
       {{{"hot_function"},
         {1, kPeriod},
         Labels{{"pid", "11"}, {"tid", "12"}, {"program", "demo"}, {"thread", "worker"}},
         {"/opt/demo/bin/demo"}},
        {{"main"},
         {1, kPeriod},
         Labels{{"pid", "11"}, {"tid", "11"}, {"program", "demo"}, {"thread", "demo"}},
         {"/opt/demo/bin/demo"}}}},
      {"a frame perf could not name is known by its object",
       record("demo", 11, 11, "1.0", "cpu-clock", {kUnknown, kMain}),
       {"samples/count", "cpu/nanoseconds"},
       {{{"[libplug.so]", "main"},
         {1, kPeriod},
         Labels{{"pid", "11"}, {"tid", "11"}, {"program", "demo"}, {"thread", "demo"}},
         {"/opt/demo/lib/libplug.so", "/opt/demo/bin/demo"}}}},
      {"switched out for 5 ms: off-CPU time, no CPU sample; other events are left out",
       record("demo", 11, 11, "2.000000000", "sched:sched_switch", {kWait, kMain}, kSwitchOut) +
           record("swapper", 0, 0, "2.005000000", "sched:sched_switch", {}, kSwitchIn) +
           record("demo", 11, 11, "2.006", "block:block_rq_issue", {kMain}),
       {"samples/count", "cpu/nanoseconds", "off-cpu/nanoseconds"},
       {{{"schedule", "main"},
         {0, 0, 5000000},
         Labels{{"pid", "11"}, {"tid", "11"}, {"program", "demo"}, {"thread", "demo"}},
         {"[kernel.kallsyms]", "/opt/demo/bin/demo"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StackFold fold;
    fold.feed(c.script);
    fold.finish();
    PprofOptions options;
    options.startUnixNs = 1700000000000000000;
    options.durationNs = 5000000000;
    // Pairs of build id and object path. libplug.so has no pair, so its mapping must come with an
    // empty id.
    options.buildIds = {{"abcdef12", "/opt/demo/bin/demo"}, {"0123beef", "[kernel.kallsyms]"}};
    pb::Profile profile;
    ASSERT_TRUE(profile.ParseFromString(pprofMessage(fold, options)));
    const Read read = readBack(profile);
    EXPECT_EQ(read.error, "");
    EXPECT_EQ(read.types, c.types);
    // Stops at a different count, because the loop below indexes both lists.
    ASSERT_EQ(read.samples.size(), c.samples.size());
    for (std::size_t i = 0; i < c.samples.size(); ++i) {
      EXPECT_EQ(read.samples[i].stack, c.samples[i].stack);
      EXPECT_EQ(read.samples[i].values, c.samples[i].values);
      EXPECT_EQ(read.samples[i].labels, c.samples[i].labels);
      EXPECT_EQ(read.samples[i].objects, c.samples[i].objects);
    }
    // This covers the mappings that the message holds; one that is absent shows up in the
    // comparison of objects above.
    for (const auto& [file, id] : read.buildIds)
      EXPECT_EQ(id, file == "/opt/demo/bin/demo"  ? "abcdef12"
                    : file == "[kernel.kallsyms]" ? "0123beef"
                                                  : "")
          << file;
    EXPECT_EQ(profile.time_nanos(), options.startUnixNs);
    EXPECT_EQ(profile.duration_nanos(), options.durationNs);
    EXPECT_EQ(profile.period(), kPeriod);
    // The default type is given as an index into the string table, not as a position among the
    // sample types.
    EXPECT_EQ(profile.string_table(static_cast<int>(profile.default_sample_type())), "cpu");
  }
}

// The file is the message, gzip-compressed, as pprof reads it.
TEST(PprofProfile, TheFileIsTheMessageGzipped) {
  StackFold fold;
  fold.feed(record("demo", 11, 11, "1.0", "cpu-clock", {kHot, kMain}));
  fold.finish();
  const std::string file = pprofFile(fold, {});
  ASSERT_GE(file.size(), 2u);
  // A gzip stream begins with the bytes 1f 8b. The size is asserted first so that both can be
  // read.
  EXPECT_EQ(static_cast<unsigned char>(file[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(file[1]), 0x8b);
  // The stream reads from the string's memory without copying it, so file has to outlive both
  // streams.
  google::protobuf::io::ArrayInputStream raw(file.data(), static_cast<int>(file.size()));
  google::protobuf::io::GzipInputStream gunzip(&raw);
  pb::Profile profile;
  ASSERT_TRUE(profile.ParseFromZeroCopyStream(&gunzip));
  // This needs pprofMessage to give the same bytes again for the same fold and options; anything
  // that changed between two calls would fail here.
  EXPECT_EQ(profile.SerializeAsString(), pprofMessage(fold, {}));
}
