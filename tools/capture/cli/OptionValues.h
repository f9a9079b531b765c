// What the values of ovk-capture's options may be: checks of text alone,
// for the option table (CaptureOptions.cpp). parseDuration and
// parseProfiles, which the tests call too, are in CaptureOptions.h.
#pragma once

#include <optional>
#include <string>

namespace ovk::capture {

/// A --pid value: a decimal process id without a leading zero, from 1 to
/// the highest pid Linux hands out.
std::optional<long> parsePid(const std::string& text);

/// A --keep value: a decimal count of bundles from 1 to 999999.
std::optional<unsigned> parseKeep(const std::string& text);

/// A --call-graph value, as the recorder's -callgraph takes it: fp, dwarf,
/// dwarf,BYTES (a multiple of 8 from 8 to 65528) or lbr.
bool isCallGraph(const std::string& text);

/// A variable's name for --env: letters, digits and '_', at least one.
bool isVariableName(const std::string& name);

} // namespace ovk::capture
