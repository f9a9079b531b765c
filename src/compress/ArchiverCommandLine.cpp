#include "compress/ArchiverCommandLine.h"

namespace ovk::compress {

std::wstring archiverCommandLine(const std::wstring& archiverFolder, const std::wstring& sources,
                                 const std::wstring& archive) {
  // "a" adds to the archive, -tzip writes a ZIP, -mx3 is compression level 3.
  std::wstring line = archiverFolder;
  line += L"7za.exe a -tzip -mx3 ";
  line += archive;
  line += L' ';
  line += sources;
  return line;
}

} // namespace ovk::compress
