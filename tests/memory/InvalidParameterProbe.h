// Watches the C runtime's invalid-parameter handler while it lives, where the
// runtime has one (Windows: InvalidParameterProbe_windows.cpp). Elsewhere
// there is no handler and nothing to see (InvalidParameterProbe_posix.cpp).
#pragma once

namespace ovk::test {

class InvalidParameterProbe {
public:
  /// Installs a handler that counts its calls and returns; the one before is
  /// put back by the destructor. One probe at a time, on one thread.
  InvalidParameterProbe();
  ~InvalidParameterProbe();
  InvalidParameterProbe(const InvalidParameterProbe&) = delete;
  InvalidParameterProbe& operator=(const InvalidParameterProbe&) = delete;

  static bool runtimeHasHandler();
  int calls() const;
  /// errno as the handler saw it on its last call.
  int errnoSeen() const;
};

} // namespace ovk::test
