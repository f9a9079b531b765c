/*
 * Turns a fold into pprof's protocol buffer message, and optionally into a gzip file of it. The
 * sample types are declared first, then the samples are added, and these create the functions,
 * locations and mappings they need on first use. Text goes through one string table and is
 * referred to by index. The string table and the location table both append to the same profile,
 * so ids come from the sizes of its lists, and nothing else may add to those lists.
 */
#include "bundle/PprofProfile.h"

#include "profile.pb.h"

#include <google/protobuf/io/gzip_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <map>
#include <unordered_map>

namespace ovk::capture {
namespace {

namespace pb = perftools::profiles;

// Integer division gives 1001001 ns, so 999 samples add up to 999999999 ns, one short of a second.
constexpr std::int64_t kPeriodNs = 1000000000 / kCpuSampleRate;

// pprof's string table: index 0 is the empty string, every other string once.
class Strings {
public:
  // Adding the empty string here gives it index 0, provided that the table is made before anything
  // else adds a string to the profile.
  explicit Strings(pb::Profile& profile) : profile_(profile) { id(""); }
  std::int64_t id(const std::string& text) {
    const auto found = ids_.find(text);
    if (found != ids_.end())
      return found->second;
    // The size before the addition is the index that the new string gets.
    const auto next = static_cast<std::int64_t>(profile_.string_table_size());
    profile_.add_string_table(text);
    ids_.emplace(text, next);
    return next;
  }

private:
  pb::Profile& profile_;
  std::unordered_map<std::string, std::int64_t> ids_;
};

void addValueType(pb::ValueType* type, Strings& strings, const char* name, const char* unit) {
  type->set_type(strings.id(name));
  type->set_unit(strings.id(unit));
}

void addLabel(pb::Sample* sample, Strings& strings, const char* key, std::int64_t number) {
  auto* label = sample->add_label();
  label->set_key(strings.id(key));
  label->set_num(number);
}

void addLabel(pb::Sample* sample, Strings& strings, const char* key, const std::string& text) {
  auto* label = sample->add_label();
  label->set_key(strings.id(key));
  label->set_str(strings.id(text));
}

// The sample types (CPU samples and their time, and the time switched out
// where the recording has it), the period and what the recording was.
void describeProfile(pb::Profile& profile, Strings& strings, const PprofOptions& options,
                     bool offCpu) {
  // The order here fixes the meaning of each sample's values: 0 is the count, 1 the CPU time, 2
  // the time off the CPU. addSamples fills its values by these positions, so the two must change
  // together.
  addValueType(profile.add_sample_type(), strings, "samples", "count");
  addValueType(profile.add_sample_type(), strings, "cpu", "nanoseconds");
  if (offCpu)
    addValueType(profile.add_sample_type(), strings, "off-cpu", "nanoseconds");
  profile.set_default_sample_type(strings.id("cpu"));
  addValueType(profile.mutable_period_type(), strings, "cpu", "nanoseconds");
  profile.set_period(kPeriodNs);
  profile.set_time_nanos(options.startUnixNs);
  profile.set_duration_nanos(options.durationNs);
  profile.add_comment(strings.id("Recorded by ovk-capture with Linux perf"));
}

// One mapping per object, one function and one location per frame, made
// when a sample first names them; ids start at 1 (0 means none).
class Locations {
public:
  Locations(pb::Profile& profile, Strings& strings, const StackFold& fold,
            const PprofOptions& options)
      : profile_(profile), strings_(strings), fold_(fold), locations_(fold.frameCount(), 0) {
    // If a path is listed more than once, emplace keeps the first build id.
    for (const auto& entry : options.buildIds)
      buildIds_.emplace(entry.path, entry.id);
  }

  // locations_ is indexed by the fold's frame id, and 0 there means that the location has not been
  // made yet. Ids are the list's size after the addition, which makes the first one 1 and keeps 0
  // free for that use.
  std::uint64_t of(std::uint32_t frameId) {
    if (locations_[frameId] != 0)
      return locations_[frameId];
    const FoldFrame& frame = fold_.frame(frameId);
    auto* function = profile_.add_function();
    const auto functionId = static_cast<std::uint64_t>(profile_.function_size());
    function->set_id(functionId);
    function->set_name(strings_.id(frame.name));
    function->set_system_name(strings_.id(frame.name));
    auto* location = profile_.add_location();
    const auto locationId = static_cast<std::uint64_t>(profile_.location_size());
    location->set_id(locationId);
    location->set_mapping_id(mappingOf(frame.file));
    location->add_line()->set_function_id(functionId);
    locations_[frameId] = locationId;
    return locationId;
  }

private:
  // A frame without an object gets mapping id 0 and no mapping entry. An object whose build id is
  // not known still gets a mapping, with its file name alone.
  std::uint64_t mappingOf(const std::string& file) {
    if (file.empty())
      return 0;
    const auto found = mappings_.find(file);
    if (found != mappings_.end())
      return found->second;
    auto* mapping = profile_.add_mapping();
    const auto id = static_cast<std::uint64_t>(profile_.mapping_size());
    mapping->set_id(id);
    mapping->set_filename(strings_.id(file));
    if (const auto known = buildIds_.find(file); known != buildIds_.end())
      mapping->set_build_id(strings_.id(known->second));
    // Tells pprof that the function names are already resolved for this mapping.
    mapping->set_has_functions(true);
    mappings_.emplace(file, id);
    return id;
  }

  pb::Profile& profile_;
  Strings& strings_;
  const StackFold& fold_;
  std::map<std::string, std::string> buildIds_;
  std::unordered_map<std::string, std::uint64_t> mappings_;
  std::vector<std::uint64_t> locations_;
};

// One sample per thread and stack, of the CPU samples and the time switched
// out (other events have no value here), labelled with its process, thread
// and program.
void addSamples(pb::Profile& profile, Strings& strings, const StackFold& fold, bool offCpu,
                Locations& locations) {
  std::unordered_map<std::int64_t, std::string> programs;
  for (const auto& process : fold.processes())
    programs.emplace(process.pid, process.name);
  // Must equal the number of sample types that describeProfile declared, as pprof expects one
  // value per type in each sample.
  const std::size_t values = offCpu ? 3 : 2;
  for (const auto& weight : fold.threadWeights()) {
    const Measure measure = fold.series()[weight.series].measure;
    if (measure == Measure::Events)
      continue;
    const auto path = fold.path(weight.node);
    if (path.empty())
      continue;
    // A path of thread name, main, work gives the locations of work, then main. A path with only
    // the thread name gives a sample with labels and no locations.
    auto* sample = profile.add_sample();
    // pprof lists a stack from the running frame out; the path's first
    // frame is the thread's name, a label here.
    for (std::size_t i = path.size(); i-- > 1;)
      sample->add_location_id(locations.of(path[i]));
    // The slots that do not apply stay 0. A weight of 5 CPU samples gives 5 and 5005005, then 0 if
    // time off the CPU is recorded too.
    std::vector<std::int64_t> value(values, 0);
    const auto amount = static_cast<std::int64_t>(weight.weight);
    if (measure == Measure::CpuSamples) {
      value[0] = amount;
      value[1] = amount * kPeriodNs;
    } else {
      // This slot exists because buildProfile looked for off-CPU series in the same list and so
      // asked for three values.
      value[2] = amount;
    }
    for (const auto v : value)
      sample->add_value(v);
    addLabel(sample, strings, "pid", weight.pid);
    addLabel(sample, strings, "tid", weight.tid);
    // A process id that the fold's process list does not hold leaves the sample without a program
    // label.
    const auto program = programs.find(weight.pid);
    if (program != programs.end())
      addLabel(sample, strings, "program", program->second);
    addLabel(sample, strings, "thread", fold.frame(path[0]).name);
  }
}

pb::Profile buildProfile(const StackFold& fold, const PprofOptions& options) {
  pb::Profile profile;
  Strings strings(profile);
  // Settled before anything is described, since it decides the number of sample types and with it
  // the length of each sample's values.
  bool offCpu = false;
  for (const auto& series : fold.series())
    offCpu = offCpu || series.measure == Measure::OffCpuNanoseconds;
  describeProfile(profile, strings, options, offCpu);
  Locations locations(profile, strings, fold, options);
  addSamples(profile, strings, fold, offCpu, locations);
  return profile;
}

} // namespace

std::string pprofMessage(const StackFold& fold, const PprofOptions& options) {
  return buildProfile(fold, options).SerializeAsString();
}

std::string pprofFile(const StackFold& fold, const PprofOptions& options) {
  const pb::Profile profile = buildProfile(fold, options);
  std::string compressed;
  {
    // The gzip stream writes into the sink, which writes into the string. Close finishes the
    // compressed data, so its result counts as much as the serialising. The block destroys both
    // streams before the string is returned, and a failure of either step gives an empty string.
    google::protobuf::io::StringOutputStream sink(&compressed);
    google::protobuf::io::GzipOutputStream::Options gzip;
    gzip.format = google::protobuf::io::GzipOutputStream::GZIP;
    google::protobuf::io::GzipOutputStream stream(&sink, gzip);
    if (!profile.SerializeToZeroCopyStream(&stream) || !stream.Close())
      return {};
  }
  return compressed;
}

} // namespace ovk::capture
