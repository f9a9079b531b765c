// Makes the capture's stack files from perf script text saved in a file, the
// way the capture makes them from perf's output: for tests that need a page
// of known stacks without recording.
//   ovk_capture_page_maker SCRIPT_TEXT PAGE_PARTS_FOLDER OUTPUT_FOLDER
#include "fold/FoldReport.h"
#include "io/UniqueFd.h"
#include "report/CaptureStacks.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char** argv) {
  using namespace ovk::capture;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s SCRIPT_TEXT PAGE_PARTS_FOLDER OUTPUT_FOLDER\n", argv[0]);
    return 2;
  }
  const ovk::io::UniqueFd fd(::open(argv[1], O_RDONLY | O_CLOEXEC));
  if (!fd) {
    std::fprintf(stderr, "cannot open %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  StackFold fold;
  const FoldRead folded =
      foldStream(fd.get(), fold, -1, std::chrono::steady_clock::now() + std::chrono::minutes(1));
  if (!folded.complete()) {
    std::fprintf(stderr, "%s\n", folded.error.c_str());
    return 1;
  }
  StacksRequest request;
  request.folder = argv[3];
  request.label = "fixture";
  const StacksOutcome outcome = writeStackFiles(fold, request, argv[2]);
  for (const auto& line : outcome.lines)
    std::printf("%s\n", line.c_str());
  return outcome.written.size() == 3 ? 0 : 1;
}
