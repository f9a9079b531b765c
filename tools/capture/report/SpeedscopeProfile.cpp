/*
 * Turns a folded recording into one speedscope JSON document plus notes for its reader. Samples
 * are summed into views, put in time order where wanted, listed as candidates and fitted to the
 * byte budget; the profiles that remain are joined with the shared frame table they index. The
 * notes are then drawn from the same sums, list and budget outcome, so they describe what the
 * document really shows and what was cut.
 */
#include "report/SpeedscopeProfile.h"

#include "report/SpeedscopeBudget.h"
#include "report/SpeedscopeCandidates.h"
#include "report/SpeedscopeFrames.h"

#include <algorithm>
#include <cstdio>

namespace ovk::capture {
namespace {

using namespace speedscope;

constexpr const char* kSchema = "https://www.speedscope.app/file-format-schema.json";
// The profiles a note names before it says how many more there are.
constexpr std::size_t kMostNamed = 20;

// speedscope's file: the shared frames, then the profiles in the page's
// order; the file's name is the first profile's.
void writeFile(const SpeedscopeOptions& options, BudgetOutcome& budget, const FrameNumbers& numbers,
               SpeedscopeProfile& out) {
  // The budget takes candidates by priority, so the page's order is restored here. Moving a
  // profile is harmless to its frame numbers, which index the shared table and not the profile
  // list. Equal orders stay as the budget took them.
  std::stable_sort(budget.kept.begin(), budget.kept.end(),
                   [](const KeptProfile& a, const KeptProfile& b) { return a.order < b.order; });
  std::string profilesJson;
  for (const auto& profile : budget.kept) {
    profilesJson += (profilesJson.empty() ? "" : ",") + profile.json;
    out.profileNames.push_back(profile.name);
  }
  // With the label "build" and a first profile "All: 12 samples" the name is "build: All: 12
  // samples". If no profile was kept, only the label part remains.
  const std::string groupName =
      (options.label.empty() ? "" : options.label + ": ") +
      (out.profileNames.empty() ? std::string() : out.profileNames.front());
  out.json = std::string("{\"$schema\":\"") + kSchema + "\",\"name\":" + jsonString(groupName) +
             ",\"exporter\":\"ovk-capture\",\"activeProfileIndex\":0,\"shared\":{\"frames\":" +
             numbers.framesJson() + "},\"profiles\":[" + profilesJson + "]}";
}

// What the views show of the command and of time, and of time off the CPU.
void noteViews(const StackFold& fold, const SpeedscopeOptions& options, const SampleSums& sums,
               const CandidateList& list, std::vector<std::string>& notes) {
  // This is the uncoarsened stretch. The budget may take several together, so a slice of 0.25 s
  // can become 1.00 s in a profile; hence "or more" in the note.
  char slice[32];
  std::snprintf(slice, sizeof slice, "%.2f s", static_cast<double>(fold.timeSlice()) / 1e9);
  if (list.commandIdle)
    notes.push_back("The report holds no CPU samples of " + list.commandName + ".");
  if (options.command)
    notes.push_back("\"" + list.commandTitle +
                    "\" holds every process the capture saw the command "
                    "make, and those the report's fork records name; its Time Order view "
                    "shows its samples in the order they ran, in stretches of " +
                    std::string(slice) + " or more, so its phases show left to right.");
  notes.push_back("The profiles of the programs ending in \"in time order\" or \"(stretches of "
                  "...)\" keep the samples' order; the others add samples up per distinct "
                  "stack, so their Time Order view shows the stacks sorted by name, not in "
                  "the order they ran.");
  // Both ends are tested before they are dereferenced; a recording without them gets no note of
  // its span.
  if (fold.firstTime() && fold.lastTime())
    notes.push_back("The recording's samples span " +
                    seconds(*fold.lastTime() - *fold.firstTime()) + ".");
  // The notes after this return all concern off-CPU time, so new notes on other matters belong
  // above it.
  if (!sums.offCpu) {
    notes.push_back("The recording has no context switches, so the page has no off-CPU time.");
    return;
  }
  notes.push_back("Off-CPU time runs from a thread's switch-out to its next switch-in; a "
                  "thread still switched out when the recording ended is not counted.");
  if (!sums.offAside.empty())
    notes.push_back("Left out of the off-CPU views of all processes and of the programs: " +
                    std::to_string(sums.offAside.size()) +
                    " kernel threads and processes of the capture (perf, the recorder, "
                    "ovk-capture), " +
                    seconds(sums.offAsideNs) +
                    " switched out; Report.folded.txt has no "
                    "off-CPU time, perf script on the report has all of it.");
}

// What the budget cost: the programs without a profile, the stacks and the
// profiles left out.
void noteCuts(const CandidateList& list, const BudgetOutcome& budget,
              std::vector<std::string>& notes) {
  if (list.skippedPrograms > 0)
    notes.push_back(std::to_string(list.skippedPrograms) +
                    " programs with few samples have no profile of their own; they are in "
                    "\"All processes except idle\".");
  if (!budget.trimmed.empty()) {
    std::string named;
    for (const auto& entry : budget.trimmed)
      named += (named.empty() ? "" : "; ") + entry;
    notes.push_back("Trimmed to keep the page small, the rarest stacks left out of: " + named +
                    ". Report.folded.txt beside the page holds every CPU stack.");
  }
  if (!budget.leftOut.empty()) {
    std::string named;
    // With 25 profiles left out, the note names the first 20 and ends in "and 5 more".
    for (std::size_t i = 0; i < budget.leftOut.size() && i < kMostNamed; ++i)
      named += (named.empty() ? "" : "; ") + budget.leftOut[i];
    if (budget.leftOut.size() > kMostNamed)
      named += "; and " + std::to_string(budget.leftOut.size() - kMostNamed) + " more";
    notes.push_back("Left out to keep the page small (" + std::to_string(budget.leftOut.size()) +
                    " profiles): " + named +
                    ". Report.folded.txt beside the page holds every CPU stack.");
  }
}

} // namespace

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test for control
    // characters below; the cast prevents that.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || c == '<') {
      // An escape is six characters and a terminator, which fits in eight.
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The order of the steps matters. addTimeOrder() needs the program totals and command pids from
// sumSamples(), and fills the command's total that listCandidates() tests. listCandidates() moves
// candidates out of the sums, so later steps may read only what stays behind, such as the off-CPU
// series and the processes set aside. The frame table is complete only after fitToBudget() has
// committed the last kept profile, so writeFile() follows it.
SpeedscopeProfile buildSpeedscopeProfile(const StackFold& fold, const SpeedscopeOptions& options) {
  SampleSums sums = sumSamples(fold, options);
  addTimeOrder(fold, sums);
  CandidateList list = listCandidates(fold, options, sums);
  FrameNumbers numbers(fold);
  BudgetOutcome budget =
      fitToBudget(fold, orderStacks(fold), list.candidates, options.budgetBytes, numbers);
  SpeedscopeProfile out;
  writeFile(options, budget, numbers, out);
  noteViews(fold, options, sums, list, out.notes);
  noteCuts(list, budget, out.notes);
  return out;
}

} // namespace ovk::capture
