// stop: the core stops the recording and places the report in the held
// output folder, or, when that folder cannot take it, in a rescue folder it
// makes and hands over to the user.
#include "run/CaptureRun.h"

#include "channel/ChannelMessage.h"

#include <ctime>

namespace ovk::capture {

int stopRecording(CaptureRun& run, std::optional<ResultFolder>& folder) {
  ChannelMessage answer;
  std::string error;
  Heard heard = Heard::Message;
  if (run.coreStopping) {
    // The core stops by itself and hears no more: only its answer is left.
    run.cancellation->enter(Stage::Stopping);
    heard = awaitAnswer(run, answer, error);
  } else {
    if (!run.cancellation->enter(Stage::Stopping, [&] {
          ProgressState state;
          state.step = Step::Stopping;
          run.progress.show(state);
          tell(run, "stop");
        })) {
      awaitAnswer(run, answer, error);
      return run.cancelled("the recording was discarded");
    }
    heard = awaitAnswer(run, answer, error);
  }
  if (heard != Heard::Message)
    return coreGone(run, error, "during the stop");
  if (answer.verb == "placed") {
    folder.emplace(*run.output, run.user);
  } else if (answer.verb == "rescued") {
    // The core made the folder and handed it over whole before saying so.
    folder = ResultFolder::rescued(answer.text, run.user, error);
    if (!folder)
      return run.fail(error + "; the report is in " + answer.text);
  } else if (answer.verb == "discarded") {
    return run.cancelled("the recording was discarded");
  } else if (answer.verb == "failed") {
    return run.fail(answer.text);
  } else {
    return coreGone(run, "'" + answer.verb + "'", "during the stop");
  }
  run.info.stopped = std::time(nullptr);
  return 0;
}

} // namespace ovk::capture
