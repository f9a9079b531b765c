// Where root looks for the programs it runs: the rule as a table.
#include "process/TrustedSearchPath.h"

#include <gtest/gtest.h>

#include <map>

namespace {

// Root searches only absolute folders that root owns and nobody else may
// write (sudo's secure path); everything else is skipped, in order.
TEST(TrustedSearchPath, RootSkipsFoldersOthersControl) {
  using ovk::process::PathFacts;
  // Each value reads folder, file, owner, mode. /opt/sticky and /tmp both carry the sticky bit but
  // differ in who may write, so the pair shows that the bit neither rules a folder out nor makes
  // up for write access by others.
  const std::map<std::string, PathFacts> folders = {
      {"/usr/bin", {true, false, 0, 0755}},     {"/bin", {true, false, 0, 0755}},
      {"/opt/sticky", {true, false, 0, 01755}}, {"/home/u/bin", {true, false, 1000, 0755}},
      {"/srv/shared", {true, false, 0, 0775}},  {"/tmp", {true, false, 0, 01777}},
      {"/etc/passwd", {false, true, 0, 0644}},
  };
  // A path not in the table yields nullopt, which is how "/missing" plays a path that does not
  // exist. No real folder is looked at, so the outcome does not depend on the machine.
  const auto factsOf = [&](const std::string& entry) -> std::optional<PathFacts> {
    const auto found = folders.find(entry);
    return found == folders.end() ? std::nullopt : std::optional<PathFacts>(found->second);
  };
  // An empty entry means the current folder, so ":/usr/bin" splits into "" and "/usr/bin" and
  // keeps the second. In "/srv/shared:/tmp:/bin" the modes 0775 and 01777 grant write to group or
  // others, which leaves "/bin".
  const struct {
    const char* path;
    const char* trusted;
  } rows[] = {
      {"/usr/bin:/bin", "/usr/bin:/bin"},
      {"/usr/bin:/opt/sticky", "/usr/bin:/opt/sticky"},
      {"", ""},
      {":/usr/bin", "/usr/bin"},
      {"/usr/bin::/bin", "/usr/bin:/bin"},
      {"/usr/bin:", "/usr/bin"},
      {".:bin:./x:/usr/bin", "/usr/bin"},
      {"/home/u/bin:/usr/bin", "/usr/bin"},
      {"/srv/shared:/tmp:/bin", "/bin"},
      {"/missing:/etc/passwd:/bin", "/bin"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(ovk::process::trustedSearchPath(row.path, factsOf), row.trusted) << row.path;

  EXPECT_NE(ovk::process::untrustedSearchFolderReason("", std::nullopt).find("current folder"),
            std::string::npos);
  EXPECT_NE(ovk::process::untrustedSearchFolderReason("/home/u/bin", folders.at("/home/u/bin"))
                .find("user 1000"),
            std::string::npos);
}

// An empty reason means the program may run. The folder counts as much as the file, because
// whoever can write the folder can put another file in its place.
TEST(TrustedSearchPath, RootRunsAProgramByPathOnlyWhereOnlyRootWrites) {
  using ovk::process::PathFacts;
  const PathFacts rootFile{false, true, 0, 0755};
  const PathFacts rootFolder{true, false, 0, 0755};
  // Modes 0775 and 0757 each add a single write bit to 0755, group's and others', so both bits are
  // tested apart.
  const struct {
    std::optional<PathFacts> file, folder;
    bool trusted;
  } rows[] = {
      {rootFile, rootFolder, true},
      {PathFacts{false, true, 0, 0775}, rootFolder, false},
      {PathFacts{false, true, 0, 0757}, rootFolder, false},
      {PathFacts{false, true, 1000, 0755}, rootFolder, false},
      {rootFile, PathFacts{true, false, 1000, 0755}, false},
      {rootFile, PathFacts{true, false, 0, 01777}, false},
      {rootFile, PathFacts{true, false, 0, 0770}, false},
      {std::nullopt, rootFolder, false},
      {PathFacts{true, false, 0, 0755}, rootFolder, false},
  };
  int n = 0;
  for (const auto& row : rows)
    EXPECT_EQ(ovk::process::untrustedProgramReason(row.file, row.folder).empty(), row.trusted)
        << "row " << n++;
}

} // namespace
