#!/usr/bin/env bash
# The whole Linux suite again under AddressSanitizer and UndefinedBehaviorSanitizer,
# halting on the first report (the asan test preset sets the options).
#
# LeakSanitizer is on. The one deliberate leak, the process object of every
# successful launch, is marked by the library itself (LeakedByDesign.h), so any
# other lost allocation fails the run.
#
# Qt starts children with clone(CLONE_VM | CLONE_VFORK), which ThreadSanitizer
# cannot follow (TsanCloneShim.cpp). AddressSanitizer can: the only instrumented
# code the child runs is the library's child-process modifier, which returns
# before the exec and so leaves the parent's shadow and fake stacks as it found
# them, and the interceptors it passes through keep no state. No shim here.
set -euo pipefail
cd "$(dirname "$0")/../.."
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}
cmake --workflow --preset asan
